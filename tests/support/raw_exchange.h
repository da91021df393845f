// One administration exchange made with the client verbs alone, the way the
// package makes it: connect, open the command queue and a dynamic reply
// queue, put the escape request, get replies until the last, close, end.
// Used by the end-to-end tests and the command benchmark; one thread per call.
#ifndef TESTS_SUPPORT_RAW_EXCHANGE_H
#define TESTS_SUPPORT_RAW_EXCHANGE_H

#include <cstring>
#include <string>
#include <vector>

#include "kzic.h"
#include "records.h"

namespace e2e {

struct ExchangeResult {
  std::string failed;   // the verb that failed, empty when all went well
  KZLONG cc = 0, reason = 0;
  KZLONG reply_cc = 0, reply_reason = 0;  // from the last reply's header
  std::vector<std::string> lines;         // reply texts, padding kept
  bool well_formed = true;                // every reply had the documented layout
};

inline void copy_name(KZCHAR* dst, const std::string& s, size_t width) {
  std::memset(dst, 0, width);
  std::memcpy(dst, s.data(), s.size() < width ? s.size() : width);
}

inline std::string escape_request(std::string text) {
  while (text.size() % 4) text += ' ';
  std::string b;
  auto put = [&](KZLONG v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  for (KZLONG v : {1, 36, 1, 38, 1, 1, 0, 0, 2}) put(v);
  for (KZLONG v : {3, 16, 1017, 1}) put(v);
  for (KZLONG v : {4, static_cast<KZLONG>(20 + text.size()), 3014, 0,
                   static_cast<KZLONG>(text.size())})
    put(v);
  return b + text;
}

inline KZLONG field(const char* p, size_t at) {
  KZLONG v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// wait_ms 0 waits without limit. keep_lines false only counts the replies
// (lines stays empty, count in reply_count) for the benchmark's get loop.
inline ExchangeResult run_exchange(const std::string& qm, const std::string& text,
                               KZLONG wait_ms = 5000, size_t* reply_count = nullptr) {
  ExchangeResult r;
  KZCHAR qmname[49];
  copy_name(qmname, qm, 49);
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
  KZOD od = kztest::od_for("SYSTEM.ADMIN.COMMAND.QUEUE");
  KZOPEN(hc, &od, KZOO_OUTPUT | KZOO_FAIL_IF_QUIESCING, &cq, &cc, &rc);
  if (rc != KZRC_NONE) fail("KZOPEN command queue");

  KZOD rod = kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*");
  if (r.failed.empty()) {
    KZOPEN(hc, &rod, KZOO_INPUT_EXCLUSIVE | KZOO_SAVE_ALL_CONTEXT | KZOO_FAIL_IF_QUIESCING, &rq,
           &cc, &rc);
    if (rc != KZRC_NONE) fail("KZOPEN reply queue");
  }

  if (r.failed.empty()) {
    std::string req = escape_request(text);
    KZMD md = kztest::md_fresh();
    md.MsgType = KZMT_REQUEST;
    md.Expiry = KZEI_UNLIMITED;
    md.Encoding = KZENC_NATIVE;
    std::memcpy(md.Format, "KZADMIN ", 8);
    md.Priority = KZPRI_AS_Q_DEF;
    std::memcpy(md.ReplyToQ, rod.ObjectName, 48);
    KZPMO pmo =
        kztest::pmo_with(KZPMO_NO_SYNCPOINT | KZPMO_DEFAULT_CONTEXT | KZPMO_FAIL_IF_QUIESCING);
    KZPUT(hc, cq, &md, &pmo, static_cast<KZLONG>(req.size()), req.data(), &cc, &rc);
    if (rc != KZRC_NONE) fail("KZPUT");
  }

  static thread_local char buf[10000];
  for (size_t n = 1; r.failed.empty(); ++n) {
    KZMD md = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(
        KZGMO_WAIT | KZGMO_NO_SYNCPOINT | KZGMO_ACCEPT_TRUNCATED_MSG | KZGMO_FAIL_IF_QUIESCING,
        wait_ms ? wait_ms : KZWI_UNLIMITED);
    KZLONG len = 0;
    KZGET(hc, rq, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
    if (rc != KZRC_NONE) {
      fail("KZGET");
      break;
    }
    if (reply_count) *reply_count = n;
    if (len < 72 || field(buf, 0) != 2 || field(buf, 12) != 38 || field(buf, 16) != KZLONG(n) ||
        field(buf, 36) != 3 || field(buf, 52) != 4 || field(buf, 68) % 4 != 0 ||
        72 + field(buf, 68) != len || md.MsgType != KZMT_REPLY)
      r.well_formed = false;
    r.reply_cc = field(buf, 24);
    r.reply_reason = field(buf, 28);
    if (!reply_count && len >= 72) r.lines.emplace_back(buf + 72, static_cast<size_t>(len - 72));
    if (field(buf, 20) == 1) break;
  }
  KZLONG ccc = 0, crc = 0;
  if (rq != -1) KZCLOSE(hc, &rq, KZCO_NONE, &ccc, &crc);
  if (cq != -1) KZCLOSE(hc, &cq, KZCO_NONE, &ccc, &crc);
  KZDISC(&hc, &ccc, &crc);
  return r;
}

// Puts n small datagrams on a queue, for tests that need a depth.
inline bool put_messages(const std::string& qm, const std::string& queue, int n) {
  KZCHAR qmname[49];
  copy_name(qmname, qm, 49);
  KZHCONN hc = -1;
  KZHOBJ h = -1;
  KZLONG cc = 0, rc = 0;
  KZCONN(qmname, &hc, &cc, &rc);
  if (rc) return false;
  KZOD od = kztest::od_for(queue);
  KZOPEN(hc, &od, KZOO_OUTPUT, &h, &cc, &rc);
  bool ok = rc == 0;
  for (int i = 0; ok && i < n; ++i) {
    KZMD md = kztest::md_fresh();
    md.MsgType = KZMT_DATAGRAM;
    md.Expiry = KZEI_UNLIMITED;
    md.Priority = KZPRI_AS_Q_DEF;
    md.Persistence = KZPER_AS_Q_DEF;
    KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
    KZPUT(hc, h, &md, &pmo, 5, const_cast<char*>("hello"), &cc, &rc);
    ok = rc == 0;
  }
  KZLONG c2, r2;
  if (h != -1) KZCLOSE(hc, &h, KZCO_NONE, &c2, &r2);
  KZDISC(&hc, &c2, &r2);
  return ok;
}

}  // namespace e2e

#endif
