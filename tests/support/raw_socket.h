// A connection to kzqm driven frame by frame, for tests that send what the
// client library never would: half frames, silence, oversized headers,
// requests whose answers are never read. Blocking with deadlines; frames
// are read through the wire's own frame buffer. One thread per object.
#ifndef TESTS_SUPPORT_RAW_SOCKET_H
#define TESTS_SUPPORT_RAW_SOCKET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/address.h"
#include "wire/frame_buffer.h"
#include "wire/socket.h"
#include "wire/wire.h"

namespace kztest {

// 127.0.0.1:port (0: any free port, for a bind).
inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A loopback TCP port that nothing listens on just now.
inline uint16_t unused_tcp_port() {
  kz::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback_address(0);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

// A frame header announcing length bytes of payload, and nothing after it.
inline std::vector<uint8_t> frame_header(kz::wire::Verb verb, uint32_t length) {
  std::vector<uint8_t> f(kz::wire::kHeaderSize);
  kz::wire::put_header(f.data(), kz::wire::FrameHeader{static_cast<uint16_t>(verb), 0, length});
  return f;
}

class RawSocket {
 public:
  using ms = std::chrono::milliseconds;
  // Connected to an address (unix:PATH, tcp:HOST:PORT); valid() says whether.
  explicit RawSocket(const std::string& address) {
    kz::Address a;
    if (kz::parse_address(address, a).ok())
      kz::connect_address(a, kz::Clock::now() + std::chrono::seconds(5), fd_);
    // Each wait has its own deadline, not the socket's timeouts.
    if (fd_.valid()) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // All of bytes, within 5 s.
  bool send(std::span<const uint8_t> bytes) {
    return kz::send_all(fd_.get(), bytes.data(), bytes.size(),
                        kz::Clock::now() + std::chrono::seconds(5))
        .ok();
  }
  // As much of bytes as the socket takes without waiting.
  size_t send_now(std::span<const uint8_t> bytes) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // The next frame from the server. verb 0: the connection ended (ended
  // set) or nothing came within limit.
  struct Answer {
    uint16_t verb = 0;
    int32_t reason = 0;  // the codes open every answer and every Error frame
    bool ended = false;
  };
  Answer receive(ms limit = std::chrono::seconds(5)) {
    Answer a;
    kz::wire::FrameHeader h;
    kz::Status st = next(limit, h);
    if (!st.ok()) {
      a.ended = st.reason() == KZRC_CONNECTION_BROKEN;
      return a;
    }
    kz::wire::Reader r(in_.payload());
    r.i32();
    a.verb = h.verb;
    a.reason = r.i32();
    return a;
  }
  // Sends a request and reads its answer into out: false when no answer of
  // its verb came within 5 s.
  template <class Request, class Reply>
  bool call(const Request& request, Reply& out) {
    const kz::wire::Frame f = kz::wire::frame(request);
    if (!send(f.bytes) || !send(f.tail)) return false;
    kz::wire::FrameHeader h;
    bool refused = false;
    return next(std::chrono::seconds(5), h).ok() &&
           kz::wire::read_answer(h, in_.payload(), out, refused).ok();
  }
  // Whether the server ends the connection within limit, after any frames.
  bool ends_within(ms limit) {
    const auto until = kz::Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<ms>(until - kz::Clock::now());
      if (left <= ms(0)) return false;
      Answer a = receive(left);
      if (a.ended) return true;
      if (a.verb == 0) return false;
    }
  }
  // A handshake with queue manager qmgr; true when it is answered with no error.
  bool hello(const std::string& qmgr, uint16_t flags = 0) {
    kz::wire::Hello h;
    h.qmgr = qmgr;
    h.flags = flags;
    if (!send(kz::wire::encode_hello(h))) return false;
    Answer a = receive();
    return a.verb == static_cast<uint16_t>(kz::wire::Verb::Hello) && a.reason == 0;
  }

 private:
  kz::Status next(ms limit, kz::wire::FrameHeader& h) {
    in_.consume();
    return kz::wire::receive_frame(fd_.get(), in_, kz::wire::kMaxPayload, kz::Clock::now() + limit,
                                   h);
  }

  kz::Fd fd_;
  kz::wire::FrameBuffer in_;
};

}  // namespace kztest

#endif
