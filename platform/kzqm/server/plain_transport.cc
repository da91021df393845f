// Plain bytes straight on the socket: Unix sockets, and TCP without TLS.
#include "kzqm/server/transport.h"

namespace kz::kzqm::server {

namespace {

// Reads and writes return at once: with nothing to read or no room to write, ec comes back as
// would_block, and wait_readable or wait_writable tells when to try again.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(Socket socket) : socket_(std::move(socket)) {
    // Reads and writes must never block the event loop.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  size_t read_some(asio::mutable_buffer b, asio::error_code& ec) override {
    return socket_.read_some(b, ec);
  }
  size_t write_some(asio::const_buffer b, asio::error_code& ec) override {
    return socket_.write_some(b, ec);
  }
  void wait_readable(Done done) override {
    // Reports readiness only; no bytes are taken and no buffer is held while waiting.
    socket_.async_wait(asio::socket_base::wait_read, std::move(done));
  }
  void async_read_some(asio::mutable_buffer b, Read done) override {
    // The memory behind b must stay valid until done runs.
    socket_.async_read_some(b, std::move(done));
  }
  void wait_writable(Done done) override {
    socket_.async_wait(asio::socket_base::wait_write, std::move(done));
  }
  void close() override {
    asio::error_code ignored;
    // Errors are ignored, as the peer may be gone already; closing ends a wait still pending with
    // operation_aborted.
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  Socket& socket() override { return socket_; }

 private:
  Socket socket_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(Transport::Socket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

}  // namespace kz::kzqm::server
