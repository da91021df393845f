#include "wire/secret.h"

#include <sys/stat.h>

#include <cstring>
#include <span>

#include "wire/small_file.h"

namespace kz {

namespace {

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
  SmallFile file;
  if (Status st = SmallFile::open(path, FileOwner::ThisUserOrRoot, file); !st.ok())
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

Status read_key_file(const std::string& path, Secret& out) {
  return read_secret_file(path, "key file", kMaxKey, false, out);
}

}  // namespace kz
