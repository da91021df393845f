// The bytes of one client connection as a session sees them: plain over a
// Unix or TCP socket, or through TLS on a TCP listener that has it. Reads
// and writes never block; the waits say when to try again. Made by the
// server's listeners (a TLS one by the handshake thread), then owned by one
// session and used on its thread only.
#ifndef KZQM_SERVER_TRANSPORT_H
#define KZQM_SERVER_TRANSPORT_H

#include <asio.hpp>
#include <asio/generic/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kz::kzqm::server {

class Transport {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  using Done = std::function<void(const asio::error_code&)>;
  using Read = std::function<void(const asio::error_code&, size_t)>;

  virtual ~Transport() = default;

  // Some bytes, or asio::error::would_block when none are ready yet (then
  // wait_readable); asio::error::eof once the peer has ended.
  virtual size_t read_some(asio::mutable_buffer b, asio::error_code& ec) = 0;
  // Some of the bytes, or asio::error::would_block (then wait_writable).
  virtual size_t write_some(asio::const_buffer b, asio::error_code& ec) = 0;
  // done runs once read_some may have bytes: at once (posted) when some are
  // already held inside the transport.
  virtual void wait_readable(Done done) = 0;
  virtual void wait_writable(Done done) = 0;
  // Reads into b once bytes are there; b stays lent until done runs. The
  // default waits, then reads; a plain socket has the event loop read, which
  // spares the re-arm of the socket's watch that every wait costs.
  virtual void async_read_some(asio::mutable_buffer b, Read done);
  // Ends the connection; pending waits complete with an error.
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
  // The socket underneath, for its options and the peer's address.
  virtual Socket& socket() = 0;

  // What the client certificate verified in a TLS handshake says: its
  // subject, and the user the server's configured field of it names. Both
  // empty without one.
  struct Certified {
    std::string user;
    std::string subject;
  };
  virtual Certified certified() const { return {}; }
};

inline void Transport::async_read_some(asio::mutable_buffer b, Read done) {
  wait_readable([this, b, done = std::move(done)](const asio::error_code& ec) {
    if (ec) return done(ec, 0);
    asio::error_code rec;
    const size_t n = read_some(b, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again)
      return async_read_some(b, std::move(done));
    done(rec, n);
  });
}

// Plain bytes on the socket, which it owns.
std::unique_ptr<Transport> plain_transport(Transport::Socket socket);

}  // namespace kz::kzqm::server

#endif
