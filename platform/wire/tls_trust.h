// Whom a TLS client trusts, one rule for every TLS client of the platform:
// the authorities of the CA file KZ_TLS_CA names (read under the small-file
// rules, never by OpenSSL's own loader), the server's certificate checked
// for the host name or IP address asked, and which peers plain TCP may
// carry a secret to. Used by the client's channel, the broker's AMQP layer
// and its management calls. The functions keep no state; any thread.
#ifndef KZ_WIRE_TLS_TRUST_H
#define KZ_WIRE_TLS_TRUST_H

#include <string>

#include "wire/status.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct X509_VERIFY_PARAM_st X509_VERIFY_PARAM;

namespace kz {

inline constexpr const char* kTlsCaVariable = "KZ_TLS_CA";

// OpenSSL's text for what went wrong last on this thread (its errors are
// kept per thread); for the server's TLS too.
std::string tls_error_text();

// The file KZ_TLS_CA names, or empty.
std::string ca_setting();

// The text of the CA file KZ_TLS_CA names into pem, its name into file.
// KZRC_NOT_AUTHORIZED when it is unset ("KZ_TLS_CA is not set: <server>
// cannot be checked without it"), or when it cannot be read (not a regular
// file, over 1 MiB): TLS whose server nobody checked would only hide who
// reads the secret.
Status read_authorities(const std::string& server, std::string& file, std::string& pem);

// The authorities (and any revocation lists) of pem into the context's
// store, nothing else (a client that could fall back on the system's list
// would accept any certificate a public authority signed); TLS 1.2 at least,
// the peer's certificate required. KZRC_NOT_AUTHORIZED when pem holds none.
Status trust_authorities(SSL_CTX* ctx, const std::string& pem, const std::string& file);

// The certificate must name host: a DNS entry (no partial wildcards) or, for
// an IP address, an IP entry. False when OpenSSL cannot take the name.
bool expect_host(X509_VERIFY_PARAM* param, const std::string& host);

// Whether the socket's peer is a loopback address: by the address connected
// to, not the name, which may resolve anywhere.
bool peer_is_loopback(int fd);

// Whether host (a name or an address) resolves to an address beyond
// loopback. A host that does not resolve does not: nothing can be sent to it.
bool resolves_beyond_loopback(const std::string& host);

}  // namespace kz

#endif
