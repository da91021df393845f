#include "tls_certs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace kztest {

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

bool is_ip(const std::string& s) {
  unsigned char b[16];
  return inet_pton(AF_INET, s.c_str(), b) == 1 || inet_pton(AF_INET6, s.c_str(), b) == 1;
}

// The value is in the syntax of OpenSSL's configuration files. "hash" is computed from the
// subject's public key, so X509_set_pubkey must come first. X509_add_ext stores a copy, which is
// why e is freed here.
void add_ext(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(e != nullptr, "extension");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A certificate for key named cn; issuer and its key sign it (itself when null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               long from_s, long until_s, long serial) {
  Cert x(X509_new());
  check(x != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from_s);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), until_s);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must be set before it is copied
  // as the issuer.
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The signature covers the extensions, so it comes after them. X509_sign returns the signature's
  // length, 0 on failure.
  check(X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return x;
}

void write_pem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open a file");
  const int ok = write(f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
  // Checked after the close, so a failed write does not leak the FILE.
  check(ok == 1, "write PEM");
}

CertFiles save(const std::string& base, EVP_PKEY* key, X509* cert) {
  CertFiles files{base + ".pem", base + ".key"};
  write_pem(files.cert, 0644, [cert](FILE* f) { return PEM_write_X509(f, cert); });
  // No cipher and no passphrase: a test server can load the key without a prompt.
  write_pem(files.key, 0600, [key](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

// P-256 unless rsa_bits asks for RSA, whose signatures cost the server more.
Key new_key(unsigned rsa_bits = 0) {
  Key k(rsa_bits ? EVP_RSA_gen(rsa_bits) : EVP_EC_gen("P-256"));
  check(k != nullptr, rsa_bits ? "EVP_RSA_gen" : "EVP_EC_gen");
  return k;
}

}  // namespace

std::string non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

struct TestCa::State {
  Key key;
  Cert cert;
  // Starts at 2 because the authority's own certificate takes 1; mutable because issue() is const.
  mutable long serial = 2;
};

TestCa::TestCa(const std::string& dir, const std::string& name)
    : dir_(dir), state_(std::make_unique<State>()) {
  state_->key = new_key();
  state_->cert = make_cert(state_->key.get(), "kz test authority " + name, nullptr, nullptr, -3600,
                           86400 * 30, 1);
  files_ = save(dir + "/" + name, state_->key.get(), state_->cert.get());
}

// Defined here, where State is complete: unique_ptr needs that to delete it.
TestCa::~TestCa() = default;

CertFiles TestCa::issue(const std::string& name, const std::vector<std::string>& names,
                        long from_s, long until_s, unsigned rsa_bits) const {
  Key key = new_key(rsa_bits);
  Cert cert = make_cert(key.get(), names.empty() ? name : names[0], state_->cert.get(),
                        state_->key.get(), from_s, until_s, state_->serial++);
  std::string alt;
  for (const std::string& n : names)
    alt += std::string(alt.empty() ? "" : ",") + (is_ip(n) ? "IP:" : "DNS:") + n;
  if (!alt.empty()) {
    add_ext(cert.get(), state_->cert.get(), NID_subject_alt_name, alt);
    check(X509_sign(cert.get(), state_->key.get(), EVP_sha256()) > 0, "X509_sign");
  }
  return save(dir_ + "/" + name, key.get(), cert.get());
}

}  // namespace kztest
