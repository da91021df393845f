// A client's connection to a queue manager as a stream of bytes: the socket,
// with TLS over it for a tls: address (the server checked against the CA
// file KZ_TLS_CA names; the client certificate of KZ_TLS_CERT_FILE and
// KZ_TLS_KEY_FILE shown when they are set). Used by the client library and kzqm's control
// commands. One owner, one thread at a time.
#ifndef KZ_WIRE_CHANNEL_H
#define KZ_WIRE_CHANNEL_H

#include <cstddef>
#include <memory>
#include <string>

#include "wire/address.h"
#include "wire/frame_buffer.h"
#include "wire/socket.h"
#include "wire/status.h"
#include "wire/tls_client.h"

namespace kz {

class Channel {
 public:
  Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // Connects as connect_address does; a tls: address then shakes hands
  // within the same deadline (TlsClient::start; a server that closes during
  // it gives KZRC_QMGR_NOT_AVAILABLE). Without KZ_TLS_CA, or with one that
  // cannot be read (not a regular file, over 1 MiB), a tls: address is
  // refused (KZRC_NOT_AUTHORIZED) before connecting: TLS whose server nobody
  // checked would only hide who reads the token. So is one with only one
  // of KZ_TLS_CERT_FILE and KZ_TLS_KEY_FILE, or with files that cannot be
  // read under their rules (wire/client_certificate.h).
  Status connect(const Address& a, Deadline deadline);
  // As kz::send_all and kz::recv_some, through TLS where there is TLS.
  Status send_all(const void* p, size_t n, Deadline deadline);
  Status recv_some(void* p, size_t n, Deadline deadline, size_t& got);

  bool valid() const { return fd_.valid(); }
  void reset();
  // Whether a secret may go over it: TLS to a checked server, a Unix socket
  // whose server was checked when connecting, or plain TCP whose peer is a
  // loopback address (the bytes never leave the host). Plain TCP to any
  // other address is readable on the way.
  bool private_to_server() const { return private_; }

 private:
  Fd fd_;
  std::unique_ptr<TlsClient> tls_;
  bool private_ = false;
};

// What a kept connection must match to be used for a connect: the address,
// and for TLS the CA file its server was checked against and the client
// certificate it showed, which the server took as whom it serves.
std::string channel_key(const Address& a);

// As wire::receive_frame, from a channel.
Status receive_frame(Channel& c, wire::FrameBuffer& in, uint32_t limit, Deadline deadline,
                     wire::FrameHeader& h);

}  // namespace kz

#endif
