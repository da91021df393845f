// The server's TLS set-up (OpenSSL), made once at start from the certificate
// and key files of --tls-cert and --tls-key, refused with a one-line reason
// when they cannot serve. Used by the server for its tls: listeners and by
// each TLS transport. Made at start, on the main thread; after that only
// read (OpenSSL makes each connection's TLS from it), from any thread.
#ifndef KZQM_SERVER_TLS_CONTEXT_H
#define KZQM_SERVER_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>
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

  SSL_CTX* get() const { return ctx_.get(); }
  // Whom the certificate names and until when, for the log.
  const std::string& summary() const { return summary_; }

 private:
  std::unique_ptr<SSL_CTX, Free> ctx_;
  std::string summary_;
};

}  // namespace kz::kzqm::server

#endif
