#include "broker/amqp/secret.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "wire/small_file.h"

namespace kzamqp {

using kz::Status;

namespace {

constexpr size_t kMaxPassword = 1024;

Status refuse(const std::string& path, const std::string& why) {
  return Status::failed(KZRC_NOT_AUTHORIZED, "password file " + path + ": " + why);
}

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

Status read_password_file(const std::string& path, Secret& out) {
  out.wipe();
  kz::SmallFile file;
  if (Status st = kz::SmallFile::open(path, kz::FileOwner::ThisUserOrRoot, file); !st.ok())
    return refuse(path, st.text());
  if (file.info().st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
    return refuse(path, "group or others may read or write it (chmod 600 it)");
  // Read straight into the wiped buffer, so no other copy is ever made.
  Secret s;
  s.bytes_.assign(kMaxPassword + 2, '\0');
  size_t got = 0;
  if (Status st = file.read(std::span(s.bytes_.data(), kMaxPassword + 1), got); !st.ok())
    return refuse(path, st.text());
  size_t len = 0;
  while (len < got && s.bytes_[len] != '\n') ++len;
  if (len > kMaxPassword) return refuse(path, "longer than 1024 bytes");
  if (len > 0 && s.bytes_[len - 1] == '\r') --len;
  if (len == 0) return refuse(path, "empty");
  explicit_bzero(s.bytes_.data() + len, s.bytes_.size() - len);
  s.bytes_.resize(len + 1);  // shrinking keeps the same storage
  out = std::move(s);
  return {};
}

Status read_password(Secret& out) {
  const char* path = std::getenv(kPasswordFileVariable);
  if (!path || !*path)
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string("no broker password: set ") +
                                                   kPasswordFileVariable +
                                                   " to a file that only its owner may read");
  return read_password_file(path, out);
}

}  // namespace kzamqp
