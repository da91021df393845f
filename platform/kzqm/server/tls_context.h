// The server's TLS set-up (OpenSSL), made once at start from the certificate
// and key files of --tls-cert and --tls-key, and the client CA of
// --tls-client-ca, refused with a one-line reason when they cannot serve. Used by the server for its tls: listeners and by
// each TLS transport. Made at start, on the main thread; after that only
// read (OpenSSL makes each connection's TLS from it), from any thread.
#ifndef KZQM_SERVER_TLS_CONTEXT_H
#define KZQM_SERVER_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "wire/status.h"

namespace kz::kzqm::server {

class TlsContext {
 public:
  // Reads the certificate (PEM, the server's own first, then any
  // intermediate authorities) and its private key (PEM, no passphrase, no
  // access for others). Refused: a file that cannot be read, a key others
  // may read, a key that does not belong to the certificate, a certificate
  // that has expired or is not valid yet.
  static kz::Status load(const std::string& cert_file, const std::string& key_file,
                         std::unique_ptr<TlsContext>& out);
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  TlsContext(std::unique_ptr<SSL_CTX, Free> ctx, std::string summary)
      : ctx_(std::move(ctx)), summary_(std::move(summary)) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Mutual TLS: clients are asked for a certificate, which must be signed
  // by an authority of ca_file (PEM, read under the small-file rules) and
  // whose subject's field (a short name: CN, UID, emailAddress...) must
  // name one user that valid_user takes; a client without one is refused
  // in the handshake when required, else served as one without. Refused: a
  // file that cannot be read or holds no certificate, an unknown field.
  kz::Status verify_clients(const std::string& ca_file, bool required, const std::string& field,
                            std::function<bool(std::string_view)> valid_user);
  // The user and subject of the client certificate ssl verified (empty
  // without one).
  void certified(SSL* ssl, std::string& user, std::string& subject) const;

  SSL_CTX* get() const { return ctx_.get(); }
  // Whom the certificate names and until when, for the log.
  const std::string& summary() const { return summary_; }

 private:
  // At depth 0 of the chain: whether the certificate names one valid user.
  static int check_user(int ok, X509_STORE_CTX* store);
  std::string user_of(X509* cert) const;

  std::unique_ptr<SSL_CTX, Free> ctx_;
  std::string summary_;
  int user_field_ = 0;  // the NID of the subject field naming the user; 0: no client certificates
  std::function<bool(std::string_view)> valid_user_;
};

}  // namespace kz::kzqm::server

#endif
