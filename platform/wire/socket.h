// Blocking client sockets: an owning descriptor, one generic connect for Unix
// (its server checked to be a trusted user) and TCP, sends and receives with
// deadlines (poll). Used by the client library, kzqm's control commands and
// the benchmark. An Fd is owned by one thread at a time.
#ifndef KZ_SOCKET_H
#define KZ_SOCKET_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/address.h"
#include "wire/status.h"

namespace kz {

// Owns one file descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max(): no limit

// Connects within the deadline; the socket stays blocking, with send and
// receive timeouts of the time that was left (a timeout then shows as
// EAGAIN, and send_all/recv_some look at their own deadline). A refused or
// absent peer gives KZRC_QMGR_NOT_AVAILABLE, a deadline passed
// KZRC_SERVER_TIMEOUT. On a Unix socket the server must run as a trusted
// user (trusted_uid), else KZRC_NOT_AUTHORIZED before anything is sent.
Status connect_address(const Address& a, Deadline deadline, Fd& out);
Status connect_unix(const std::string& path, Deadline deadline, Fd& out);
Status connect_tcp(const std::string& host, uint16_t port, Deadline deadline, Fd& out);

// All n bytes, or a status: KZRC_CONNECTION_BROKEN, KZRC_SERVER_TIMEOUT.
Status send_all(int fd, const void* p, size_t n, Deadline deadline);
// At least one byte into p (up to n); got receives the count.
Status recv_some(int fd, void* p, size_t n, Deadline deadline, size_t& got);


}  // namespace kz

#endif
