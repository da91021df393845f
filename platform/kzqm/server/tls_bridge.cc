/*
 * Relays bytes between a Transport and one end of a local socket pair, whose other end goes to a
 * callback. Two loops run side by side, one per direction, each with its own buffer. A loop reads
 * again only once its last bytes are written, so a slow receiver holds back its sender. An error
 * or end of stream in either loop closes both sides.
 */
#include "kzqm/server/tls_bridge.h"

#include <array>
#include <cstdint>

namespace kzqm {

namespace {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using Local = asio::local::stream_protocol::socket;
  Bridge(std::unique_ptr<Transport> t, Local near) : t_(std::move(t)), near_(std::move(near)) {}

  void start() {
    from_client();
    from_session();
  }

 private:
  // Client to session: what TLS decrypted goes into the pair.
  void from_client() {
    auto self = shared_from_this();
    t_->wait_readable([self](const asio::error_code& ec) {
      if (ec) return self->end();
      asio::error_code rec;
      const size_t n = self->t_->read_some(asio::buffer(self->up_), rec);
      // Readable bytes may be only part of a TLS record, with nothing decrypted yet: wait again.
      if (rec == asio::error::would_block) return self->from_client();
      if (rec) return self->end();
      asio::async_write(self->near_, asio::buffer(self->up_.data(), n),
                        [self](const asio::error_code& wec, size_t) {
                          if (wec) return self->end();
                          self->from_client();
                        });
    });
  }

  // Session to client: what the session wrote goes out through TLS.
  void from_session() {
    auto self = shared_from_this();
    near_.async_read_some(asio::buffer(down_), [self](const asio::error_code& ec, size_t n) {
      if (ec) return self->end();
      self->down_len_ = n;
      self->down_off_ = 0;
      self->to_client();
    });
  }

  void to_client() {
    while (down_off_ < down_len_) {
      asio::error_code ec;
      const size_t n =
          t_->write_some(asio::buffer(down_.data() + down_off_, down_len_ - down_off_), ec);
      // With 16384 bytes read and 10000 taken, down_off_ is 10000 and the retry sends the
      // remaining 6384.
      if (ec == asio::error::would_block) {
        auto self = shared_from_this();
        t_->wait_writable([self](const asio::error_code& wec) {
          if (wec) return self->end();
          self->to_client();
        });
        return;
      }
      if (ec) return end();
      down_off_ += n;
    }
    from_session();
  }

  void end() {
    // Both loops can come here, as closing makes the other's pending read or write fail.
    if (ended_) return;
    ended_ = true;
    t_->close();
    asio::error_code ignored;
    near_.close(ignored);
  }

  std::unique_ptr<Transport> t_;
  Local near_;
  std::array<uint8_t, 16384> up_{};
  std::array<uint8_t, 16384> down_{};
  size_t down_len_ = 0;
  size_t down_off_ = 0;
  bool ended_ = false;
};

}  // namespace

void bridge_transport(std::unique_ptr<Transport> transport,
                      const std::function<void(Transport::Socket)>& start) {
  auto executor = transport->executor();
  Bridge::Local near(executor), far(executor);
  asio::error_code ec;
  asio::local::connect_pair(near, far, ec);
  if (ec) {
    transport->close();
    return;
  }
  // Only the pending handlers own the bridge from here on; it is freed when the last one is gone.
  std::make_shared<Bridge>(std::move(transport), std::move(near))->start();
  start(Transport::Socket(std::move(far)));
}

}  // namespace kzqm
