// An in-memory QueueAccess for the command server tests: records what the
// server consumes and puts, and hands it requests as the engine would.
// One test thread only.
#ifndef TESTS_SUPPORT_FAKE_QUEUES_H
#define TESTS_SUPPORT_FAKE_QUEUES_H

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kzqm/admin/queue_access.h"

namespace kzsc_test {

struct Put {
  std::string queue;
  KZMD md;
  std::string data;
};

class FakeQueues : public kzqm::QueueAccess {
 public:
  void consume(const std::string& qname, Delivery deliver) override {
    consumed = qname;
    deliver_ = std::move(deliver);
  }
  kz::Status put(const std::string& qname, KZMD& md, const void* data, size_t len) override {
    if (!known.count(qname)) return kz::Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "unknown queue");
    if (fail_after >= 0 && static_cast<int>(puts.size()) >= fail_after)
      return kz::Status::failed(KZRC_Q_FULL, "queue full");
    puts.push_back({qname, md, std::string(static_cast<const char*>(data), len)});
    return {};
  }
  void deliver(const KZMD& md, const std::string& body) { deliver_(md, body); }

  std::string consumed;
  std::set<std::string> known{"REPLY.Q"};
  int fail_after = -1;
  std::vector<Put> puts;

 private:
  Delivery deliver_;
};

// A request descriptor as the package fills it.
inline KZMD request_md(const char* replyq = "REPLY.Q") {
  KZMD md;
  std::memset(&md, 0, sizeof md);
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 1;
  md.MsgType = KZMT_REQUEST;
  md.Expiry = -1;
  md.Encoding = KZENC_NATIVE;
  std::memcpy(md.Format, "KZADMIN ", 8);
  md.Priority = -1;
  std::memcpy(md.ReplyToQ, replyq, std::strlen(replyq));
  for (int i = 0; i < 24; ++i) md.MsgId[i] = static_cast<KZBYTE>(i + 1);
  return md;
}

inline void put32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// The escape request for a text, padded with blanks to a multiple of 4.
inline std::string request_body(std::string text) {
  while (text.size() % 4) text += ' ';
  std::string b;
  for (int32_t v : {1, 36, 1, 38, 1, 1, 0, 0, 2}) put32(b, v);
  for (int32_t v : {3, 16, 1017, 1}) put32(b, v);
  for (int32_t v : {4, static_cast<int32_t>(20 + text.size()), 3014, 0,
                    static_cast<int32_t>(text.size())})
    put32(b, v);
  return b + text;
}

inline int32_t get32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A reply read back: its header fields and its line (padding kept).
struct Reply {
  int32_t type, strucl, version, command, seq, control, cc, reason, count;
  std::string line;
};

// Reads a reply strictly: any deviation from the documented layout fails.
inline bool read_reply(const std::string& d, Reply& r, std::string& why) {
  if (d.size() < 72) return why = "short", false;
  r.type = get32(d, 0);
  r.strucl = get32(d, 4);
  r.version = get32(d, 8);
  r.command = get32(d, 12);
  r.seq = get32(d, 16);
  r.control = get32(d, 20);
  r.cc = get32(d, 24);
  r.reason = get32(d, 28);
  r.count = get32(d, 32);
  if (r.type != 2 || r.strucl != 36 || r.command != 38 || r.count != 2) return why = "header", false;
  if (get32(d, 36) != 3 || get32(d, 40) != 16 || get32(d, 44) != 1017 || get32(d, 48) != 1)
    return why = "integer", false;
  int32_t sl = get32(d, 56), len = get32(d, 68);
  if (get32(d, 52) != 4 || get32(d, 60) != 3014) return why = "string", false;
  if (len % 4 || sl != 20 + len || d.size() != static_cast<size_t>(72 + len))
    return why = "lengths", false;
  r.line = d.substr(72);
  return true;
}

inline std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace kzsc_test

#endif
