// The TLS side of a broker login, and the rule for plain ones. What an
// amqps:// connection (and kzbroker serve's https:// management calls)
// trusts and shows: the authorities of KZ_TLS_CA, as for tls: addresses,
// and optionally a client certificate (KZ_AMQP_CERT_FILE) with its key
// (KZ_AMQP_KEY_FILE, held as a secret), all read under the small-file rules;
// rabbitmq-c's TLS socket set up with them. A plain amqp:// or http:// peer
// beyond loopback would read the password: refused unless
// KZ_AMQP_ALLOW_PLAIN=1 (or kzbroker's --allow-plain) says the network is
// protected otherwise. Used by Connection and kzbroker; one thread per value.
#ifndef KZ_BROKER_AMQP_TLS_H
#define KZ_BROKER_AMQP_TLS_H

#include <amqp.h>

#include <string>

#include "broker/amqp/secret.h"
#include "wire/client_certificate.h"
#include "wire/status.h"

namespace kz::broker::amqp {

inline constexpr const char* kAllowPlainVariable = "KZ_AMQP_ALLOW_PLAIN";

// The authorities, and the client certificate when there is one.
struct TlsSettings : kz::ClientCertificate {
  std::string ca_file, ca_pem;
};

// KZ_TLS_CA, which must be set, and the client certificate and its key,
// both or neither (the key under the password file's rules). Refusals give
// KZRC_NOT_AUTHORIZED; server names what is checked in the text.
kz::Status read_tls_settings(const std::string& server, TlsSettings& out);

// KZ_AMQP_ALLOW_PLAIN is 1.
bool plain_allowed_setting();

// The refusal of a plain connection to where (beyond loopback): what it
// would give away and what to use instead.
kz::Status plain_refused(const std::string& where, const std::string& instead);

// Whether a plain connection to host may carry the password: allowed, or
// host resolves to no address beyond loopback (the address connected to is
// checked again: a name may resolve elsewhere the next time).
bool plain_route_allowed(const std::string& host, bool allowed);

// A TLS socket of state for host: only the authorities of settings, the
// certificate checked for host (a name, or an IP address in its IP
// entries), the client certificate shown when there is one. A refusal of
// the server's certificate during the handshake is written to
// *verify_error (an X509_V_ERR_ value; it must outlive the socket's
// handshakes). The socket belongs to state. KZRC_NOT_AUTHORIZED when the
// settings cannot be used, KZRC_RESOURCE_PROBLEM when no socket is made.
kz::Status tls_socket(amqp_connection_state_t state, const TlsSettings& settings,
                      const std::string& host, int* verify_error, amqp_socket_t*& out);

// OpenSSL's text for a refusal tls_socket recorded.
std::string verify_error_text(int verify_error);

}  // namespace kz::broker::amqp

#endif
