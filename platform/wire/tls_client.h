// The client's side of TLS on a connection (OpenSSL): the handshake over a
// connected socket, the server's certificate checked against the text of a
// CA file and
// the host name or IP address the client asked for; then sends and receives
// with deadlines. Used by Channel. One owner, one thread at a time.
#ifndef KZ_WIRE_TLS_CLIENT_H
#define KZ_WIRE_TLS_CLIENT_H

#include <cstddef>
#include <memory>
#include <string>

#include "wire/client_certificate.h"
#include "wire/socket.h"
#include "wire/status.h"
#include "wire/tls_trust.h"

namespace kz {

class TlsClient {
 public:
  // Shakes hands over fd (connected, blocking; not owned, it must outlive
  // the object) within the deadline. The server must show a certificate
  // that an authority of ca_pem (PEM, the text of the file ca_file, which
  // only names it in refusals) signed, valid now, for host (a name, or an
  // IP address in its IP entries). Refusals of the certificate give
  // KZRC_NOT_AUTHORIZED with OpenSSL's reason (certificate has expired,
  // hostname mismatch, unable to get local issuer certificate); a peer that
  // does not speak TLS KZRC_PROTOCOL_ERROR; otherwise as send_all/recv_some.
  // With shown holding a certificate, the client shows it. A server that
  // refuses the client's certificate (or the lack of one: it may say so
  // only after the client's side of the handshake is done, at the first
  // read) gives KZRC_NOT_AUTHORIZED "the server refused the client
  // certificate: " and the alert it sent.
  static Status start(int fd, const std::string& ca_pem, const std::string& ca_file,
                      const std::string& host, Deadline deadline,
                      std::unique_ptr<TlsClient>& out, const ClientCertificate* shown = nullptr);
  struct State;  // OpenSSL's objects, known in tls_client.cc only
  TlsClient(int fd, std::unique_ptr<State> state);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  // As kz::send_all and kz::recv_some, through TLS.
  Status send_all(const void* p, size_t n, Deadline deadline);
  Status recv_some(void* p, size_t n, Deadline deadline, size_t& got);

 private:
  // Runs one TLS call until it is done, moving the bytes it needs between
  // the socket and TLS within the deadline.
  template <class Op>
  Status drive(Op op, Deadline deadline);
  Status flush(Deadline deadline);
  // st, or when the socket broke under an alert refusing the client's
  // certificate, that refusal.
  Status refused_or(Status st);
  Status fill(Deadline deadline);

  int fd_;
  std::unique_ptr<State> state_;
};

}  // namespace kz

#endif
