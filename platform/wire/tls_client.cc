#include "wire/tls_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "wire/openssl_ptr.h"
#include "wire/tls_trust.h"

namespace kz {

namespace {


// Room on each side of the pair between TLS and the socket: a few records,
// so that a big message goes out in big sends.
constexpr size_t kPairRoom = 64 * 1024;

// Only the authorities of the CA file, as every TLS client here.
Status client_context(const std::string& ca_pem, const std::string& ca_file,
                      SslCtxPtr& out) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Status::failed(KZRC_RESOURCE_PROBLEM, "TLS: " + tls_error_text());
  if (Status st = trust_authorities(ctx.get(), ca_pem, ca_file); !st.ok()) return st;
  out = std::move(ctx);
  return {};
}

// Whether OpenSSL's last error is an alert the server sent about the
// client's certificate: a bad, expired, revoked or unknown one, one of an
// unknown authority, none where one is required.
bool certificate_alert(unsigned long e) {
  if (ERR_GET_LIB(e) != ERR_LIB_SSL || ERR_GET_REASON(e) < SSL_AD_REASON_OFFSET) return false;
  switch (ERR_GET_REASON(e) - SSL_AD_REASON_OFFSET) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// TLS reads and writes a pair of memory BIOs; the socket side goes through
// send_all and recv_some. So every wait has the caller's deadline, and a
// server that closed gives an error instead of SIGPIPE, which a library
// must not change for its program.
struct TlsClient::State {
  SslPtr ssl;
  BioPtr net;  // the socket's end of the pair
};

TlsClient::TlsClient(int fd, std::unique_ptr<State> state) : fd_(fd), state_(std::move(state)) {}

// No close_notify: a forked child dropping its copy of a kept connection
// must not write on its parent's stream. The server reads the end as one.
TlsClient::~TlsClient() = default;

Status TlsClient::start(int fd, const std::string& ca_pem, const std::string& ca_file,
                        const std::string& host, Deadline deadline,
                        std::unique_ptr<TlsClient>& out, const ClientCertificate* shown) {
  ERR_clear_error();
  SslCtxPtr ctx;
  if (Status st = client_context(ca_pem, ca_file, ctx); !st.ok()) return st;
  if (shown && shown->client_certificate()) {
    if (Status st = show_client_certificate(ctx.get(), *shown); !st.ok()) return st;
  }
  auto state = std::make_unique<State>();
  state->ssl.reset(SSL_new(ctx.get()));
  BIO* inner = nullptr;
  BIO* net = nullptr;
  if (!state->ssl || BIO_new_bio_pair(&inner, kPairRoom, &net, kPairRoom) != 1)
    return Status::failed(KZRC_RESOURCE_PROBLEM, "TLS: " + tls_error_text());
  SSL_set_bio(state->ssl.get(), inner, inner);
  state->net.reset(net);
  SSL* ssl = state->ssl.get();
  // The name or address the client asked for is what the certificate must
  // name: a certificate for another host is refused like a forged one.
  unsigned char ip[16];
  const bool by_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 ||
                     inet_pton(AF_INET6, host.c_str(), ip) == 1;
  const bool named = expect_host(SSL_get0_param(ssl), host) &&
                     (by_ip || SSL_set_tlsext_host_name(ssl, host.c_str()) == 1);
  if (!named) return Status::failed(KZRC_NOT_AUTHORIZED, "TLS cannot check the host " + host);

  auto c = std::make_unique<TlsClient>(fd, std::move(state));
  if (Status st = c->drive([ssl] { return SSL_connect(ssl); }, deadline); !st.ok()) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
      return Status::failed(KZRC_NOT_AUTHORIZED, "the server's certificate is refused: " +
                                                     std::string(X509_verify_cert_error_string(verified)));
    return st;
  }
  out = std::move(c);
  return {};
}

template <class Op>
Status TlsClient::drive(Op op, Deadline deadline) {
  SSL* ssl = state_->ssl.get();
  for (;;) {
    ERR_clear_error();
    const int r = op();
    const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      const Status failed =
          err == SSL_ERROR_ZERO_RETURN
              ? Status::failed(KZRC_CONNECTION_BROKEN, "the server ended TLS")
          : certificate_alert(ERR_peek_last_error())
              ? Status::failed(KZRC_NOT_AUTHORIZED,
                               "the server refused the client certificate: " + tls_error_text())
              : Status::failed(KZRC_PROTOCOL_ERROR, "TLS failed: " + tls_error_text());
      flush(deadline);  // the alert that tells the server why, if it still listens
      return failed;
    }
    // What TLS wrote (a handshake message, records) goes out first.
    if (Status st = flush(deadline); !st.ok()) return refused_or(st);
    if (err == SSL_ERROR_NONE) return {};
    if (err == SSL_ERROR_WANT_READ) {
      if (Status st = fill(deadline); !st.ok()) return refused_or(st);
    }
  }
}

// A server that refuses the client's certificate after the client's side
// of the handshake is done sends its alert and closes at once, often before
// the client's next bytes reach it: the socket then fails under the client,
// while the alert may still wait in it unread.
Status TlsClient::refused_or(Status st) {
  if (st.reason() != KZRC_CONNECTION_BROKEN) return st;
  BIO* net = state_->net.get();
  for (;;) {
    char* p = nullptr;
    const int room = BIO_nwrite0(net, &p);
    if (room <= 0) break;
    const ssize_t got = ::recv(fd_, p, static_cast<size_t>(room), MSG_DONTWAIT);
    if (got <= 0) break;
    BIO_nwrite(net, &p, static_cast<int>(got));
  }
  ERR_clear_error();
  char c;
  size_t n = 0;
  if (SSL_peek_ex(state_->ssl.get(), &c, 1, &n) <= 0 && certificate_alert(ERR_peek_last_error()))
    return Status::failed(KZRC_NOT_AUTHORIZED,
                          "the server refused the client certificate: " + tls_error_text());
  return st;
}

Status TlsClient::flush(Deadline deadline) {
  BIO* net = state_->net.get();
  while (BIO_ctrl_pending(net) > 0) {
    char* p = nullptr;
    const int n = BIO_nread0(net, &p);
    if (n <= 0) break;
    if (Status st = kz::send_all(fd_, p, static_cast<size_t>(n), deadline); !st.ok()) return st;
    BIO_nread(net, &p, n);
  }
  return {};
}

Status TlsClient::fill(Deadline deadline) {
  BIO* net = state_->net.get();
  char* p = nullptr;
  const int room = BIO_nwrite0(net, &p);
  // TLS asked for more while a whole pair's room of bytes waits unread.
  if (room <= 0) return Status::failed(KZRC_PROTOCOL_ERROR, "TLS record larger than its room");
  size_t got = 0;
  if (Status st = kz::recv_some(fd_, p, static_cast<size_t>(room), deadline, got); !st.ok())
    return st;
  BIO_nwrite(net, &p, static_cast<int>(got));
  return {};
}

Status TlsClient::send_all(const void* p, size_t n, Deadline deadline) {
  SSL* ssl = state_->ssl.get();
  // A call that waited is repeated with the same arguments, as TLS asks.
  size_t written = 0;
  return n == 0 ? Status()
                : drive([&] { return SSL_write_ex(ssl, p, n, &written); }, deadline);
}

Status TlsClient::recv_some(void* p, size_t n, Deadline deadline, size_t& got) {
  SSL* ssl = state_->ssl.get();
  got = 0;
  return drive([&] { return SSL_read_ex(ssl, p, n, &got); }, deadline);
}

}  // namespace kz
