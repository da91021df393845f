// One administration exchange made with the client verbs alone, the way the
// package makes it: connect, open the command queue and a dynamic reply
// queue, put the escape request, get replies until the last, close, end.
// Used by the end-to-end tests and the command benchmark; one thread per call.
#ifndef TESTS_SUPPORT_RAW_EXCHANGE_H
#define TESTS_SUPPORT_RAW_EXCHANGE_H

#include <chrono>
#include <string>
#include <vector>

#include "admin_bytes.h"
#include "kzic.h"
#include "records.h"

namespace kztest {

struct ExchangeResult {
  std::string failed;   // the verb that failed, empty when all went well
  KZLONG cc = 0, reason = 0;
  KZLONG reply_cc = 0, reply_reason = 0;  // from the last reply's header
  std::vector<std::string> lines;         // reply texts, padding kept
  bool well_formed = true;                // every reply had the documented layout
  double first_reply_s = 0;               // from the put to the first reply
};

// wait_ms 0 waits without limit. With reply_count the replies are only
// counted there (lines stays empty), for the benchmark's get loop. A reply
// that is not well formed ends the loop.
inline ExchangeResult run_exchange(const std::string& qm, const std::string& text,
                                   KZLONG wait_ms = 5000, size_t* reply_count = nullptr) {
  ExchangeResult r;
  KZCHAR48 qmname;
  set_name(qmname, qm);
  KZHCONN hc = -1;
  KZHOBJ cq = -1, rq = -1;
  KZLONG cc = 0, rc = 0;
  auto fail = [&](const char* verb) {
    if (r.failed.empty()) {
      r.failed = verb;
      r.cc = cc;
      r.reason = rc;
    }
  };

  KZCONN(qmname, &hc, &cc, &rc);
  if (rc != KZRC_NONE) {
    fail("KZCONN");
    return r;
  }
  KZOD od = od_for(KZADMIN_COMMAND_QUEUE);
  KZOPEN(hc, &od, KZOO_OUTPUT | KZOO_FAIL_IF_QUIESCING, &cq, &cc, &rc);
  if (rc != KZRC_NONE) fail("KZOPEN command queue");

  KZOD rod = od_for(KZADMIN_REPLY_MODEL, KZADMIN_REPLY_PATTERN);
  if (r.failed.empty()) {
    KZOPEN(hc, &rod, KZOO_INPUT_EXCLUSIVE | KZOO_SAVE_ALL_CONTEXT | KZOO_FAIL_IF_QUIESCING, &rq,
           &cc, &rc);
    if (rc != KZRC_NONE) fail("KZOPEN reply queue");
  }

  if (r.failed.empty()) {
    std::string req = admin_bytes::request_body(text);
    KZMD md = admin_request_md(
        std::string_view(reinterpret_cast<const char*>(rod.ObjectName), sizeof rod.ObjectName));
    KZPMO pmo = pmo_with(KZPMO_NO_SYNCPOINT | KZPMO_DEFAULT_CONTEXT | KZPMO_FAIL_IF_QUIESCING);
    KZPUT(hc, cq, &md, &pmo, static_cast<KZLONG>(req.size()), req.data(), &cc, &rc);
    if (rc != KZRC_NONE) fail("KZPUT");
  }
  const auto put_at = std::chrono::steady_clock::now();

  static thread_local char buf[10000];
  for (size_t n = 1; r.failed.empty(); ++n) {
    KZMD md = md_fresh();
    KZGMO gmo = gmo_with(
        KZGMO_WAIT | KZGMO_NO_SYNCPOINT | KZGMO_ACCEPT_TRUNCATED_MSG | KZGMO_FAIL_IF_QUIESCING,
        wait_ms ? wait_ms : KZWI_UNLIMITED);
    KZLONG len = 0;
    KZGET(hc, rq, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
    if (rc != KZRC_NONE) {
      fail("KZGET");
      break;
    }
    if (reply_count) *reply_count = n;
    if (n == 1)
      r.first_reply_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - put_at).count();
    admin_bytes::Reply reply;
    std::string why;
    if (!admin_bytes::read_reply(std::string_view(buf, static_cast<size_t>(len)), reply, why) ||
        reply.seq != static_cast<KZLONG>(n) || md.MsgType != KZMT_REPLY) {
      r.well_formed = false;  // nothing after it can be trusted to say where the end is
      break;
    }
    r.reply_cc = reply.cc;
    r.reply_reason = reply.reason;
    if (!reply_count) r.lines.push_back(std::move(reply.line));
    if (reply.control == KZCFC_LAST) break;
  }
  KZLONG ccc = 0, crc = 0;
  if (rq != -1) KZCLOSE(hc, &rq, KZCO_NONE, &ccc, &crc);
  if (cq != -1) KZCLOSE(hc, &cq, KZCO_NONE, &ccc, &crc);
  KZDISC(&hc, &ccc, &crc);
  return r;
}

// Puts n small datagrams on a queue, for tests that need a depth.
inline bool put_messages(const std::string& qm, const std::string& queue, int n) {
  KZCHAR48 qmname;
  set_name(qmname, qm);
  KZHCONN hc = -1;
  KZHOBJ h = -1;
  KZLONG cc = 0, rc = 0;
  KZCONN(qmname, &hc, &cc, &rc);
  if (rc) return false;
  KZOD od = od_for(queue);
  KZOPEN(hc, &od, KZOO_OUTPUT, &h, &cc, &rc);
  bool ok = rc == 0;
  for (int i = 0; ok && i < n; ++i) {
    KZMD md = md_fresh();
    md.MsgType = KZMT_DATAGRAM;
    md.Expiry = KZEI_UNLIMITED;
    md.Priority = KZPRI_AS_Q_DEF;
    md.Persistence = KZPER_AS_Q_DEF;
    KZPMO pmo = pmo_with(KZPMO_NO_SYNCPOINT);
    KZPUT(hc, h, &md, &pmo, 5, const_cast<char*>("hello"), &cc, &rc);
    ok = rc == 0;
  }
  KZLONG c2, r2;
  if (h != -1) KZCLOSE(hc, &h, KZCO_NONE, &c2, &r2);
  KZDISC(&hc, &c2, &r2);
  return ok;
}

}  // namespace kztest

#endif
