// The broker password: read from the file that KZ_AMQP_PASSWORD_FILE names,
// held as a Secret (wire/secret.h), handed only to the login.
// Never logged or traced. Used by the AMQP layer; one thread at a time.
#ifndef KZ_BROKER_AMQP_SECRET_H
#define KZ_BROKER_AMQP_SECRET_H

#include <string>

#include "wire/secret.h"
#include "wire/status.h"

namespace kz::broker::amqp {

inline constexpr const char* kPasswordFileVariable = "KZ_AMQP_PASSWORD_FILE";
// The client certificate shown to an amqps:// broker, and its private key.
inline constexpr const char* kCertFileVariable = "KZ_AMQP_CERT_FILE";
inline constexpr const char* kKeyFileVariable = "KZ_AMQP_KEY_FILE";

// The secret value and its file rules live with the wire code, which the
// client's TLS shares; the broker names them as its own.
using kz::Secret;
using kz::read_key_file;

// The file's first line (its newline dropped). Refused, with
// KZRC_NOT_AUTHORIZED, when it is not a regular file (a FIFO too, without
// waiting on it), when it belongs to neither this user nor root, when its
// group or others may read or write it, or when it is empty or over 1024
// bytes.
kz::Status read_password_file(const std::string& path, Secret& out);

// The file named by KZ_AMQP_PASSWORD_FILE; KZRC_NOT_AUTHORIZED when unset,
// unless KZ_AMQP_CERT_FILE is set: then out is empty and the login is by
// the client certificate (amqps:// only).
kz::Status read_password(Secret& out);

}  // namespace kz::broker::amqp

#endif
