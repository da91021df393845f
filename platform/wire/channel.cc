#include "wire/channel.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "wire/small_file.h"

namespace kz {

namespace {

std::string ca_setting() {
  const char* ca = std::getenv("KZ_TLS_CA");
  return ca ? ca : "";
}

// Room for hundreds of authorities; an organisation's list is a few.
constexpr size_t kMaxCaFile = 1024 * 1024;

// Read here, before connecting, and handed to TLS as text: OpenSSL's own
// file loader would wait on a FIFO and read whatever size it is given.
Status read_authorities(const std::string& file, std::string& pem) {
  Status st = read_small_file(file, kMaxCaFile, FileOwner::Anyone, pem);
  if (st.ok() && pem.size() > kMaxCaFile)
    st = Status::failed(KZRC_NOT_AUTHORIZED, "longer than " + std::to_string(kMaxCaFile) + " bytes");
  if (!st.ok())
    return Status::failed(KZRC_NOT_AUTHORIZED, "cannot read KZ_TLS_CA file " + file + ": " + st.text());
  return {};
}

// By the address connected to, not the name: a name may resolve anywhere.
bool peer_is_loopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

Channel::Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() { reset(); }

Status Channel::connect(const Address& a, Deadline deadline) {
  reset();
  const std::string ca = ca_setting();
  std::string ca_pem;
  if (a.kind == Address::Kind::Tls) {
    if (ca.empty())
      return Status::failed(KZRC_NOT_AUTHORIZED,
                            "KZ_TLS_CA is not set: a tls: server cannot be checked without it");
    if (Status st = read_authorities(ca, ca_pem); !st.ok()) return st;
  }
  Fd fd;
  if (Status st = connect_address(a, deadline, fd); !st.ok()) return st;
  std::unique_ptr<TlsClient> tls;
  if (a.kind == Address::Kind::Tls) {
    Status st = TlsClient::start(fd.get(), ca_pem, ca, a.host, deadline, tls);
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
  return a.text() + " checked with " + ca_setting();
}

Status receive_frame(Channel& c, wire::FrameBuffer& in, uint32_t limit, Deadline deadline,
                     wire::FrameHeader& h) {
  return wire::receive_frame(in, limit, h, [&](std::span<uint8_t> room, size_t& got) {
    return c.recv_some(room.data(), room.size(), deadline, got);
  });
}

}  // namespace kz
