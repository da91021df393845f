// The certificate a TLS client shows its server, so that the server knows
// who it is: named in two variables (the certificate, its key), both or
// neither, read under the small-file rules, the key as a secret. Used by the
// client's channel (KZ_TLS_CERT_FILE, KZ_TLS_KEY_FILE) and the broker's AMQP
// layer (KZ_AMQP_CERT_FILE, KZ_AMQP_KEY_FILE). One thread per value.
#ifndef KZ_WIRE_CLIENT_CERTIFICATE_H
#define KZ_WIRE_CLIENT_CERTIFICATE_H

#include <string>

#include "wire/secret.h"
#include "wire/status.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kz {

inline constexpr const char* kTlsCertVariable = "KZ_TLS_CERT_FILE";
inline constexpr const char* kTlsKeyVariable = "KZ_TLS_KEY_FILE";

struct ClientCertificate {
  std::string cert_file, cert_pem;  // empty: no client certificate
  std::string key_file;
  Secret key_pem;
  bool client_certificate() const { return !cert_pem.empty(); }
};

// The files the two variables name: nothing when both are unset. Refused
// (KZRC_NOT_AUTHORIZED) when only one is set, when the certificate cannot
// be read or is over 64 KiB, and when the key breaks the secret file rules
// (read_key_file).
Status read_client_certificate(const char* cert_variable, const char* key_variable,
                               ClientCertificate& out);

// The certificate, the authorities after it in its file, and its key, into
// ctx. KZRC_NOT_AUTHORIZED when the files hold none or the key is another
// certificate's.
Status show_client_certificate(SSL_CTX* ctx, const ClientCertificate& c);

}  // namespace kz

#endif
