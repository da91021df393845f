/*
 * Loads the broker password from an owner-only file into a buffer that is zeroed before its
 * storage is given up. The path comes from the environment; the opened file is checked, read into
 * a local Secret, cut to its first line and moved to the caller. Once reading has begun, a failure
 * leaves the caller's Secret empty.
 */
#include "broker/amqp/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wire/socket.h"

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
    // The old text must be zeroed before the move frees its storage.
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void Secret::wipe() {
  // Unlike memset, explicit_bzero is not optimised away before a free.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Status read_password_file(const std::string& path, Secret& out) {
  out.wipe();
  kz::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return refuse(path, std::strerror(errno));
  struct stat st {};
  // Checking the descriptor, not the path, ensures that the file checked is the one read.
  if (::fstat(fd.get(), &st) != 0) return refuse(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
  if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
    return refuse(path, "group or others may read or write it (chmod 600 it)");
  // Read straight into the wiped buffer, so no other copy is ever made.
  Secret s;
  // Sized once, so no reallocation leaves a copy behind: 1024 bytes, one to detect an overlong
  // line, one for the terminator.
  s.bytes_.assign(kMaxPassword + 2, '\0');
  size_t got = 0;
  while (got < kMaxPassword + 1) {
    ssize_t n = ::read(fd.get(), s.bytes_.data() + got, kMaxPassword + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(path, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  size_t len = 0;
  while (len < got && s.bytes_[len] != '\n') ++len;
  if (len > kMaxPassword) return refuse(path, "longer than 1024 bytes");
  if (len > 0 && s.bytes_[len - 1] == '\r') --len;
  if (len == 0) return refuse(path, "empty");
  // Zeroes later lines and sets the terminator: "abc\r\n" gives len 3 and keeps four bytes.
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
