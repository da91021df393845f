#include "wire/channel.h"

#include <cstdlib>

#include "wire/client_certificate.h"
#include "wire/tls_trust.h"

namespace kz {

Channel::Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() { reset(); }

Status Channel::connect(const Address& a, Deadline deadline) {
  reset();
  std::string ca, ca_pem;
  ClientCertificate shown;
  if (a.kind == Address::Kind::Tls) {
    if (Status st = read_authorities("a tls: server", ca, ca_pem); !st.ok()) return st;
    if (Status st = read_client_certificate(kTlsCertVariable, kTlsKeyVariable, shown); !st.ok())
      return st;
  }
  Fd fd;
  if (Status st = connect_address(a, deadline, fd); !st.ok()) return st;
  std::unique_ptr<TlsClient> tls;
  if (a.kind == Address::Kind::Tls) {
    Status st = TlsClient::start(fd.get(), ca_pem, ca, a.host, deadline, tls, &shown);
    // A server that closes before the handshake is done was not there for us.
    if (st.reason() == KZRC_CONNECTION_BROKEN)
      return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "closed during the TLS handshake: " + st.text());
    if (!st.ok()) return st;
  }
  private_ = a.kind != Address::Kind::Tcp || peer_is_loopback(fd.get());
  fd_ = std::move(fd);
  tls_ = std::move(tls);
  return {};
}

Status Channel::send_all(const void* p, size_t n, Deadline deadline) {
  if (tls_) return tls_->send_all(p, n, deadline);
  return kz::send_all(fd_.get(), p, n, deadline);
}

Status Channel::recv_some(void* p, size_t n, Deadline deadline, size_t& got) {
  if (tls_) return tls_->recv_some(p, n, deadline, got);
  return kz::recv_some(fd_.get(), p, n, deadline, got);
}

void Channel::reset() {
  tls_.reset();  // before the socket it writes to
  fd_.reset();
  private_ = false;
}

std::string channel_key(const Address& a) {
  if (a.kind != Address::Kind::Tls) return a.text();
  const char* cert = std::getenv(kTlsCertVariable);
  return a.text() + " checked with " + ca_setting() + " showing " + (cert ? cert : "");
}

Status receive_frame(Channel& c, wire::FrameBuffer& in, uint32_t limit, Deadline deadline,
                     wire::FrameHeader& h) {
  return wire::receive_frame(in, limit, h, [&](std::span<uint8_t> room, size_t& got) {
    return c.recv_some(room.data(), room.size(), deadline, got);
  });
}

}  // namespace kz
