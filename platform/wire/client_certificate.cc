#include "wire/client_certificate.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "wire/openssl_ptr.h"
#include "wire/small_file.h"
#include "wire/tls_trust.h"

namespace kz {

namespace {

// A certificate and the authorities between it and the root: a few KiB each.
constexpr size_t kMaxCertFile = 64 * 1024;


Status refuse(const std::string& why) { return Status::failed(KZRC_NOT_AUTHORIZED, why); }

std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

BioPtr memory(const char* p, size_t n) {
  return BioPtr(BIO_new_mem_buf(p, static_cast<int>(n)));
}

}  // namespace

Status read_client_certificate(const char* cert_variable, const char* key_variable,
                               ClientCertificate& out) {
  out = ClientCertificate{};
  const std::string cert = setting(cert_variable), key = setting(key_variable);
  if (cert.empty() != key.empty())
    return refuse(std::string("a client certificate needs both ") + cert_variable + " and " +
                  key_variable);
  if (cert.empty()) return {};
  out.cert_file = cert;
  out.key_file = key;
  Status st = read_small_file(cert, kMaxCertFile, FileOwner::Anyone, out.cert_pem);
  if (st.ok() && out.cert_pem.size() > kMaxCertFile)
    st = refuse("longer than " + std::to_string(kMaxCertFile) + " bytes");
  if (!st.ok()) {
    out.cert_pem.clear();
    return refuse("client certificate " + cert + ": " + st.text());
  }
  return read_key_file(key, out.key_pem);
}

Status show_client_certificate(SSL_CTX* ctx, const ClientCertificate& c) {
  auto fail = [&](const std::string& why) {
    return refuse("client certificate " + c.cert_file + ": " + why + ": " + tls_error_text());
  };
  auto certs = memory(c.cert_pem.data(), c.cert_pem.size());
  X509Ptr leaf(
      certs ? PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fail("no certificate");
  while (X509Ptr more{
      PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(ctx, more.get()) != 1) return fail("a bad chain");
  }
  auto keys = memory(c.key_pem.c_str(), c.key_pem.size());
  PkeyPtr key(
      keys ? PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return refuse("key file " + c.key_file + ": no private key: " + tls_error_text());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return refuse("key file " + c.key_file + " is not the key of " + c.cert_file);
  return {};
}

}  // namespace kz
