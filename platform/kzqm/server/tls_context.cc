#include "wire/tls_client.h"
#include "kzqm/server/tls_context.h"
#include "kzqm/server/refuse.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kz::kzqm::server {

using kz::Status;

namespace {

// OpenSSL prints into a BIO; this gives the text.
template <class Print>
std::string printed(Print print) {
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem) return "?";
  print(mem.get());
  char* p = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : "?";
}

std::string time_text(const ASN1_TIME* t) {
  return printed([t](BIO* b) { ASN1_TIME_print(b, t); });
}

Status readable(const std::string& what, const std::string& file) {
  if (!std::ifstream(file))
    return refuse("cannot read TLS " + what + " " + file + ": " + std::strerror(errno));
  return {};
}

// Like the token file: a key others may read is no secret any more.
Status private_key_file(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0)
    return refuse("cannot read TLS key " + file + ": " + std::strerror(errno));
  if ((st.st_mode & 007) != 0)
    return refuse("TLS key " + file + " must give others no access (mode 0600 or 0640)");
  return readable("key", file);
}

// A passphrase would be asked for on the terminal of a server; none is taken.
int no_passphrase(char*, int, int, void*) { return 0; }

EVP_PKEY* read_key(const std::string& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "re"), std::fclose);
  return f ? PEM_read_PrivateKey(f.get(), nullptr, no_passphrase, nullptr) : nullptr;
}

Status check_dates(const std::string& file, X509* cert) {
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
    return refuse("TLS certificate " + file + " expired on " +
                  time_text(X509_get0_notAfter(cert)) + ": make a new one");
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
    return refuse("TLS certificate " + file + " is not valid before " +
                  time_text(X509_get0_notBefore(cert)));
  return {};
}

}  // namespace

Status TlsContext::load(const std::string& cert_file, const std::string& key_file,
                        std::unique_ptr<TlsContext>& out) {
  ERR_clear_error();
  if (Status st = readable("certificate", cert_file); !st.ok()) return st;
  if (Status st = private_key_file(key_file); !st.ok()) return st;
  std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return refuse("TLS: " + kz::tls_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // No renegotiation (a client could make the server work at will), a peer
  // that closes without saying so reads as an ordinary end, and no session
  // tickets, which our clients never use.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // Writes take what the socket takes; the session retries with the rest.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
    return refuse("TLS certificate " + cert_file + " holds no PEM certificate: " + kz::tls_error_text());
  X509* cert = SSL_CTX_get0_certificate(ctx.get());
  if (Status st = check_dates(cert_file, cert); !st.ok()) return st;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(read_key(key_file), EVP_PKEY_free);
  if (!key)
    return refuse("TLS key " + key_file + " holds no PEM private key without a passphrase: " +
                  kz::tls_error_text());
  if (X509_check_private_key(cert, key.get()) != 1)
    return refuse("TLS key " + key_file + " does not belong to the certificate in " + cert_file);
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return refuse("TLS key " + key_file + ": " + kz::tls_error_text());

  const std::string subject = printed([cert](BIO* b) {
    X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  });
  out = std::make_unique<TlsContext>(std::move(ctx), "TLS certificate " + subject +
                                                         ", valid until " +
                                                         time_text(X509_get0_notAfter(cert)));
  return {};
}

}  // namespace kz::kzqm::server
