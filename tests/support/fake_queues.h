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

#include "admin_bytes.h"
#include "kzqm/admin/queue_access.h"
#include "records.h"
#include "wire/fields.h"

namespace kzsc_test {

struct Put {
  std::string queue;
  KZMD md;
  std::string data;
};

class FakeQueues : public kz::kzqm::admin::QueueAccess {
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

// A request descriptor as the package fills it, with a MsgId of its own,
// and the UserIdentifier the queue manager gives it: user's.
inline KZMD request_md(const char* replyq = "REPLY.Q", const char* user = "root") {
  KZMD md = kztest::admin_request_md(replyq);
  for (int i = 0; i < 24; ++i) md.MsgId[i] = static_cast<KZBYTE>(i + 1);
  kz::wire::records::set_field(md.UserIdentifier, user);
  return md;
}

using admin_bytes::read_reply;
using admin_bytes::Reply;
using admin_bytes::request_body;

inline std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace kzsc_test

#endif
