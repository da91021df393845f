#include "kzqm/server/tls_context.h"

#include "wire/small_file.h"
#include "wire/tls_trust.h"
#include "kzqm/server/refuse.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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

// The client CA is a list of authorities like KZ_TLS_CA's.
constexpr size_t kMaxClientCaFile = 1024 * 1024;

std::string subject_text(X509* cert) {
  return printed([cert](BIO* b) {
    X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  });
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

  out = std::make_unique<TlsContext>(std::move(ctx), "TLS certificate " + subject_text(cert) +
                                                         ", valid until " +
                                                         time_text(X509_get0_notAfter(cert)));
  return {};
}

Status TlsContext::verify_clients(const std::string& ca_file, bool required,
                                  const std::string& field,
                                  std::function<bool(std::string_view)> valid_user) {
  const int nid = OBJ_txt2nid(field.c_str());
  if (nid == NID_undef)
    return refuse("--tls-user-field " + field + " is no field of a certificate's subject");
  std::string pem;
  Status st = kz::read_small_file(ca_file, kMaxClientCaFile, kz::FileOwner::Anyone, pem);
  if (st.ok() && pem.size() > kMaxClientCaFile) st = refuse("longer than 1 MiB");
  if (!st.ok()) return refuse("cannot read TLS client CA " + ca_file + ": " + st.text());
  ERR_clear_error();
  // The same loading as a client's authorities; what they set for a
  // client's side is set again for the server's below.
  if (Status t = kz::trust_authorities(ctx_.get(), pem, ca_file); !t.ok())
    return refuse("TLS client CA " + ca_file + " holds no certificate: " + kz::tls_error_text());
  user_field_ = nid;
  valid_user_ = std::move(valid_user);
  SSL_CTX_set_app_data(ctx_.get(), this);
  SSL_CTX_set_verify(ctx_.get(),
                     SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     check_user);
  // Asked of every server that verifies clients, for sessions resumed.
  static const unsigned char kId[] = "kzqm";
  SSL_CTX_set_session_id_context(ctx_.get(), kId, sizeof kId - 1);
  summary_ += std::string("; client certificates ") + (required ? "required" : "verified") +
              " against " + ca_file + ", the user in " + OBJ_nid2sn(nid);
  return {};
}

// A certificate that names no user, or two, is refused in the handshake,
// where the client hears why (a bad_certificate alert), rather than after it.
int TlsContext::check_user(int ok, X509_STORE_CTX* store) {
  if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* self =
      ssl ? static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (self && !self->user_of(X509_STORE_CTX_get_current_cert(store)).empty()) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

std::string TlsContext::user_of(X509* cert) const {
  if (!cert || user_field_ == 0) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, user_field_, -1);
  if (at < 0 || X509_NAME_get_index_by_NID(name, user_field_, at) >= 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return {};
  std::string user(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return valid_user_ && valid_user_(user) ? user : std::string();
}

void TlsContext::certified(SSL* ssl, std::string& user, std::string& subject) const {
  user.clear();
  subject.clear();
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert || user_field_ == 0 || SSL_get_verify_result(ssl) != X509_V_OK) return;
  user = user_of(cert);
  if (!user.empty()) subject = subject_text(cert);
}

}  // namespace kz::kzqm::server
