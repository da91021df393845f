#include "wire/tls_trust.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "wire/openssl_ptr.h"
#include "wire/small_file.h"

namespace kz {

namespace {

// Room for hundreds of authorities; an organisation's list is a few.
constexpr size_t kMaxCaFile = 1024 * 1024;

struct FreeInfos {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
struct FreeAddrinfo {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

bool is_ip(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

bool loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// The authorities of the CA file's text into the store, as OpenSSL's own
// file loader would take them.
bool load_authorities(SSL_CTX* ctx, const std::string& ca_pem) {
  BioPtr in(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  if (!in) return false;
  std::unique_ptr<STACK_OF(X509_INFO), FreeInfos> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) != 1) return false;
    if (info->crl && X509_STORE_add_crl(store, info->crl) != 1) return false;
    count += (info->x509 != nullptr) + (info->crl != nullptr);
  }
  if (count == 0) ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
  return count > 0;
}

}  // namespace

std::string tls_error_text() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no further detail";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::string ca_setting() {
  const char* ca = std::getenv(kTlsCaVariable);
  return ca ? ca : "";
}

Status read_authorities(const std::string& server, std::string& file, std::string& pem) {
  file = ca_setting();
  if (file.empty())
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string(kTlsCaVariable) + " is not set: " +
                                                   server + " cannot be checked without it");
  Status st = read_small_file(file, kMaxCaFile, FileOwner::Anyone, pem);
  if (st.ok() && pem.size() > kMaxCaFile)
    st = Status::failed(KZRC_NOT_AUTHORIZED, "longer than " + std::to_string(kMaxCaFile) + " bytes");
  if (!st.ok())
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string("cannot read ") + kTlsCaVariable +
                                                   " file " + file + ": " + st.text());
  return {};
}

Status trust_authorities(SSL_CTX* ctx, const std::string& pem, const std::string& file) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!load_authorities(ctx, pem))
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string(kTlsCaVariable) + " file " + file +
                                                   " holds no certificate: " + tls_error_text());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

bool expect_host(X509_VERIFY_PARAM* param, const std::string& host) {
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return is_ip(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

bool peer_is_loopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return loopback(reinterpret_cast<const sockaddr*>(&ss));
}

bool resolves_beyond_loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, FreeAddrinfo> list(found);
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (!loopback(a->ai_addr)) return true;
  return false;
}

}  // namespace kz
