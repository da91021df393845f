// The broker password: read from the file that KZ_AMQP_PASSWORD_FILE names,
// held in a buffer that is wiped when dropped, handed only to the login.
// Never logged or traced. Used by the AMQP layer; one thread at a time.
#ifndef KZ_BROKER_AMQP_SECRET_H
#define KZ_BROKER_AMQP_SECRET_H

#include <string>
#include <vector>

#include "wire/status.h"

namespace kz::broker::amqp {

inline constexpr const char* kPasswordFileVariable = "KZ_AMQP_PASSWORD_FILE";
// The client certificate shown to an amqps:// broker, and its private key.
inline constexpr const char* kCertFileVariable = "KZ_AMQP_CERT_FILE";
inline constexpr const char* kKeyFileVariable = "KZ_AMQP_KEY_FILE";

class Secret {
 public:
  Secret() = default;
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  // Zero-terminated, for the C client's login call.
  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
  bool empty() const { return bytes_.size() <= 1; }
  // Without the terminator, for a library that takes a buffer and its length.
  size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  void wipe();

 private:
  friend kz::Status read_secret_file(const std::string& path, const std::string& what,
                                     size_t limit, bool first_line, Secret& out);
  std::vector<char> bytes_;  // the text and its terminator
};

// The file's first line (its newline dropped). Refused, with
// KZRC_NOT_AUTHORIZED, when it is not a regular file (a FIFO too, without
// waiting on it), when it belongs to neither this user nor root, when its
// group or others may read or write it, or when it is empty or over 1024
// bytes.
kz::Status read_password_file(const std::string& path, Secret& out);

// The whole file, under the same rules, at most 16 KiB: a client
// certificate's private key (PEM).
kz::Status read_key_file(const std::string& path, Secret& out);

// The file named by KZ_AMQP_PASSWORD_FILE; KZRC_NOT_AUTHORIZED when unset,
// unless KZ_AMQP_CERT_FILE is set: then out is empty and the login is by
// the client certificate (amqps:// only).
kz::Status read_password(Secret& out);

}  // namespace kz::broker::amqp

#endif
