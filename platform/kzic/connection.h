// One client connection to a queue manager: finding and reaching it, the
// handshake, and one request/answer exchange per verb, with deadlines. A
// connection that fails once stays broken; one that ends cleanly is kept
// for the process's next connect to the same place. Used by the verbs
// (verbs.cc); one thread at a time per connection (the verbs hold its mutex).
#ifndef KZ_CONNECTION_H
#define KZ_CONNECTION_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/socket.h"
#include "wire/status.h"
#include "wire/wire.h"

namespace kz {

class Connection {
 public:
  // Resolves name, connects, shakes hands.
  static Status open(const std::string& name, std::unique_ptr<Connection>& out);
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request frame and waits for its answer. wait_ms: how long the
  // server may legitimately take on top of the timeout (a get's wait
  // interval); -1 without limit. On success the answer's codes are in
  // answer_status() and its payload after them is read through r.
  Status call(std::vector<uint8_t>& frame, const void* extra, size_t extra_len, int64_t wait_ms,
              wire::Reader& r, Status& answer_status);
  void close();
  // After a disconnect: keeps the transport for the next open() of this
  // process, or closes it. c is closed either way.
  static void park(Connection& c);
  std::mutex& mutex() { return mu_; }

 private:
  Status handshake(const std::string& name);
  Status read_answer(wire::Verb v, Deadline deadline, wire::Reader& r, Status& answer_status);
  Status broken(Status st);

  std::mutex mu_;
  Fd fd_;
  bool broken_ = false;
  bool keep_ = false;  // the server keeps the connection open after Disc
  std::string where_;
  int64_t timeout_ms_ = 30000;
  std::vector<uint8_t> in_;
  size_t filled_ = 0;
  size_t consumed_ = 0;  // bytes of the last answer, dropped before the next read
};

// KZ_TIMEOUT_MS, default 30000: how long a verb waits for the server beyond
// its own wait interval.
int64_t timeout_ms_setting();

}  // namespace kz

#endif
