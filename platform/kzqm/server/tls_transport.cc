#include "wire/tls_client.h"
#include "kzqm/server/tls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kz::kzqm::server {

using kz::Status;

namespace {

struct FreeSsl {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, FreeSsl>;

// Which way the socket must be ready for TLS to go on: a read may need to
// write, and a write to read, while TLS finishes a message of its own.
enum class Want { Read, Write };

asio::socket_base::wait_type wait_for(Want w) {
  return w == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(Socket socket, SslPtr ssl, Certified certified)
      : socket_(std::move(socket)), ssl_(std::move(ssl)), certified_(std::move(certified)) {}
  ~TlsTransport() override { close(); }

  size_t read_some(asio::mutable_buffer b, asio::error_code& ec) override {
    return call(b.size(), read_wants_, ec,
                [&](size_t& n) { return SSL_read_ex(ssl_.get(), b.data(), b.size(), &n); });
  }

  size_t write_some(asio::const_buffer b, asio::error_code& ec) override {
    return call(b.size(), write_wants_, ec,
                [&](size_t& n) { return SSL_write_ex(ssl_.get(), b.data(), b.size(), &n); });
  }

  void wait_readable(Done done) override {
    // Bytes TLS decrypted already are not on the socket any more.
    if (!closed_ && SSL_pending(ssl_.get()) > 0) {
      // Posted rather than called, so done does not run inside wait_readable and a caller that
      // reads and waits in turn does not deepen the stack.
      asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
      return;
    }
    socket_.async_wait(wait_for(read_wants_), std::move(done));
  }

  void wait_writable(Done done) override { socket_.async_wait(wait_for(write_wants_), std::move(done)); }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // close_notify, if the socket takes it now; after a fatal error TLS
    // must not say anything more.
    if (!failed_) SSL_shutdown(ssl_.get());
    asio::error_code ignored;
    socket_.close(ignored);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  Socket& socket() override { return socket_; }
  Certified certified() const override { return certified_; }

 private:
  // Runs one OpenSSL read or write and translates its result. The error queue is emptied first
  // because SSL_get_error consults it, and an old entry would make a mere would_block look fatal.
  // A zero-size request succeeds with 0 bytes without calling OpenSSL.
  template <class Op>
  size_t call(size_t size, Want& want, asio::error_code& ec, Op op) {
    size_t n = 0;
    ERR_clear_error();
    ec = outcome(size == 0 ? 1 : op(n), want);
    return ec ? 0 : n;
  }

  asio::error_code outcome(int r, Want& want) {
    if (r > 0) return {};
    const int saved_errno = errno;
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        want = Want::Read;
        return asio::error::would_block;
      case SSL_ERROR_WANT_WRITE:
        want = Want::Write;
        return asio::error::would_block;
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        // From here on close leaves out SSL_shutdown, even when the error is reported as eof.
        failed_ = true;
        if (saved_errno == 0) return asio::error::eof;
        return {saved_errno, asio::system_category()};
      default:
        failed_ = true;
        return {EPROTO, asio::system_category()};
    }
  }

  Socket socket_;
  SslPtr ssl_;
  Certified certified_;
  // Kept apart for reads and writes: a read that needs the socket writable must not change what a
  // blocked write waits for.
  Want read_wants_ = Want::Read;
  Want write_wants_ = Want::Write;
  bool closed_ = false;
  bool failed_ = false;
};

// The server's side of one handshake: steps of SSL_accept as the socket
// becomes ready, and a timer that drops a client that does not finish.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(const TlsContext& ctx, Transport::Socket socket, SslPtr ssl,
            std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since,
            asio::any_io_executor serve_on, TlsReady done)
      : ctx_(ctx),
        socket_(std::move(socket)),
        ssl_(std::move(ssl)),
        timer_(socket_.get_executor()),
        limit_(limit),
        since_(since),
        serve_on_(std::move(serve_on)),
        done_(std::move(done)) {}

  void start() {
    auto self = shared_from_this();
    timer_.expires_at(since_ + limit_);
    timer_.async_wait([self](const asio::error_code& ec) {
      if (ec || self->finished_) return;
      self->fail("the TLS handshake did not finish within " + std::to_string(self->limit_.count()) +
                 " ms");
    });
    asio::post(socket_.get_executor(), [self] { self->step(); });
  }

 private:
  void step() {
    if (finished_) return;
    ERR_clear_error();
    const int r = SSL_accept(ssl_.get());
    if (r == 1) return succeed();
    const int saved_errno = errno;
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return wait(asio::socket_base::wait_read);
      case SSL_ERROR_WANT_WRITE:
        return wait(asio::socket_base::wait_write);
      case SSL_ERROR_ZERO_RETURN:
        return fail("the client closed during the TLS handshake");
      case SSL_ERROR_SYSCALL:
        return fail(saved_errno == 0 ? "the client closed during the TLS handshake"
                                     : std::string("TLS handshake: ") + std::strerror(saved_errno));
      default: {
        // A client certificate refused: the log says why.
        const long verified = SSL_get_verify_result(ssl_.get());
        return fail("TLS handshake failed: " + kz::tls_error_text() +
                    (verified == X509_V_OK
                         ? std::string()
                         : std::string(" (client certificate: ") +
                               X509_verify_cert_error_string(verified) + ")"));
      }
    }
  }

  void wait(asio::socket_base::wait_type w) {
    auto self = shared_from_this();
    socket_.async_wait(w, [self](const asio::error_code& ec) {
      // When the timer fails the handshake, closing the socket completes a pending wait with an
      // error; this test keeps done_ from running a second time.
      if (self->finished_) return;
      if (ec) return self->fail("TLS handshake: " + ec.message());
      self->step();
    });
  }

  void succeed() {
    finished_ = true;
    timer_.cancel();
    Transport::Socket served(serve_on_);
    if (Status st = hand_over(served); !st.ok()) return done_(st, nullptr);
    Transport::Certified certified;
    ctx_.certified(ssl_.get(), certified.user, certified.subject);
    done_({}, std::make_unique<TlsTransport>(std::move(served), std::move(ssl_), std::move(certified)));
  }

  // The socket, moved to the executor that serves it from now on. TLS holds
  // the descriptor's number, which the move keeps.
  Status hand_over(Transport::Socket& to) {
    if (serve_on_ == socket_.get_executor()) {
      to = std::move(socket_);
      return {};
    }
    asio::error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (!ec) {
      const int fd = socket_.release(ec);
      if (!ec) to.assign(protocol, fd, ec);
      if (!ec) return {};
      if (fd >= 0) ::close(fd);
    }
    asio::error_code ignored;
    socket_.close(ignored);
    return Status::failed(KZRC_RESOURCE_PROBLEM, "the connection cannot be watched: " + ec.message());
  }

  void fail(const std::string& why) {
    finished_ = true;
    timer_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    done_(Status::failed(KZRC_NOT_AUTHORIZED, why), nullptr);
  }

  const TlsContext& ctx_;
  Transport::Socket socket_;
  SslPtr ssl_;
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point since_;
  asio::any_io_executor serve_on_;
  TlsReady done_;
  bool finished_ = false;
};

}  // namespace

void start_tls(const TlsContext& ctx, Transport::Socket socket, std::chrono::milliseconds limit,
               asio::any_io_executor serve_on, TlsReady done,
               std::chrono::steady_clock::time_point since) {
  asio::error_code ec;
  socket.non_blocking(true, ec);
  SslPtr ssl(SSL_new(ctx.get()));
  if (ec || !ssl || SSL_set_fd(ssl.get(), socket.native_handle()) != 1) {
    const std::string why = ec ? ec.message() : kz::tls_error_text();
    asio::error_code ignored;
    socket.close(ignored);
    asio::post(socket.get_executor(), [done = std::move(done), why] {
      done(Status::failed(KZRC_RESOURCE_PROBLEM, "cannot start TLS: " + why), nullptr);
    });
    return;
  }
  std::make_shared<Handshake>(ctx, std::move(socket), std::move(ssl), limit, since, std::move(serve_on),
                              std::move(done))
      ->start();
}

}  // namespace kz::kzqm::server
