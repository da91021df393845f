// A secret read from a file: a password or a private key, held in a buffer
// that is wiped when dropped and handed only to what logs in with it, never
// logged or traced. The file is read under the small-file rules and must be
// this user's or root's with no access for group or others. Used by the
// broker's AMQP layer (password, client key) and the client's TLS (client
// key); one thread per value.
#ifndef KZ_WIRE_SECRET_H
#define KZ_WIRE_SECRET_H

#include <cstddef>
#include <string>
#include <vector>

#include "wire/status.h"

namespace kz {

class Secret {
 public:
  Secret() = default;
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  // Zero-terminated, for a C library's login call.
  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
  bool empty() const { return bytes_.size() <= 1; }
  // Without the terminator, for a library that takes a buffer and its length.
  size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  void wipe();

 private:
  friend Status read_secret_file(const std::string& path, const std::string& what, size_t limit,
                                 bool first_line, Secret& out);
  std::vector<char> bytes_;  // the text and its terminator
};

// The file's text, or with first_line its first line (its newline dropped).
// Refused, with KZRC_NOT_AUTHORIZED and a text that begins "WHAT PATH: ",
// when it is not a regular file (a FIFO too, without waiting on it), when
// it belongs to neither this user nor root, when its group or others may
// read or write it, or when it is empty or over limit bytes.
Status read_secret_file(const std::string& path, const std::string& what, size_t limit,
                        bool first_line, Secret& out);

// The whole file, under the same rules, at most 16 KiB: a client
// certificate's private key (PEM).
Status read_key_file(const std::string& path, Secret& out);

}  // namespace kz

#endif
