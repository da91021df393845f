#include "broker/amqp/secret.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "wire/small_file.h"

namespace kz::broker::amqp {

using kz::Status;

namespace {

constexpr size_t kMaxPassword = 1024;
// A PEM private key: an RSA key of 8192 bits is under 7 KiB.
constexpr size_t kMaxKey = 16384;

}  // namespace

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void Secret::wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Read straight into the wiped buffer, so no other copy is ever made.
Status read_secret_file(const std::string& path, const std::string& what, size_t limit,
                        bool first_line, Secret& out) {
  out.wipe();
  auto refuse = [&](const std::string& why) {
    return Status::failed(KZRC_NOT_AUTHORIZED, what + " " + path + ": " + why);
  };
  kz::SmallFile file;
  if (Status st = kz::SmallFile::open(path, kz::FileOwner::ThisUserOrRoot, file); !st.ok())
    return refuse(st.text());
  if (file.info().st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
    return refuse("group or others may read or write it (chmod 600 it)");
  Secret s;
  s.bytes_.assign(limit + 2, '\0');
  size_t got = 0;
  if (Status st = file.read(std::span(s.bytes_.data(), limit + 1), got); !st.ok())
    return refuse(st.text());
  size_t len = got;
  if (first_line) {
    len = 0;
    while (len < got && s.bytes_[len] != '\n') ++len;
  }
  if (len > limit) return refuse("longer than " + std::to_string(limit) + " bytes");
  if (first_line && len > 0 && s.bytes_[len - 1] == '\r') --len;
  if (len == 0) return refuse("empty");
  explicit_bzero(s.bytes_.data() + len, s.bytes_.size() - len);
  s.bytes_.resize(len + 1);  // shrinking keeps the same storage
  out = std::move(s);
  return {};
}

Status read_password_file(const std::string& path, Secret& out) {
  return read_secret_file(path, "password file", kMaxPassword, true, out);
}

Status read_key_file(const std::string& path, Secret& out) {
  return read_secret_file(path, "key file", kMaxKey, false, out);
}

Status read_password(Secret& out) {
  out.wipe();
  const char* path = std::getenv(kPasswordFileVariable);
  const char* cert = std::getenv(kCertFileVariable);
  if ((!path || !*path) && cert && *cert) return {};  // the certificate is the login
  if (!path || !*path)
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string("no broker password: set ") +
                                                   kPasswordFileVariable +
                                                   " to a file that only its owner may read");
  return read_password_file(path, out);
}

}  // namespace kz::broker::amqp
