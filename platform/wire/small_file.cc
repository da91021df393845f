#include "wire/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kz {

namespace {

Status refuse(const std::string& why) { return Status::failed(KZRC_NOT_AUTHORIZED, why); }

}  // namespace

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
// nothing for the regular file that is read afterwards.
Status SmallFile::open(const std::string& path, FileOwner owner, SmallFile& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return refuse(std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (owner == FileOwner::ThisUserOrRoot && st.st_uid != ::geteuid() && st.st_uid != 0)
    return refuse("belongs to uid " + std::to_string(st.st_uid) + ", neither this user nor root");
  out.fd_ = std::move(fd);
  out.info_ = st;
  return {};
}

Status SmallFile::read(std::span<char> room, size_t& got) {
  got = 0;
  while (got < room.size()) {
    const ssize_t n = ::read(fd_.get(), room.data() + got, room.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {};
}

Status read_small_file(const std::string& path, size_t limit, FileOwner owner, std::string& out) {
  out.clear();
  SmallFile file;
  if (Status st = SmallFile::open(path, owner, file); !st.ok()) return st;
  std::string bytes(limit + 1, '\0');
  size_t got = 0;
  if (Status st = file.read(bytes, got); !st.ok()) return st;
  bytes.resize(got);
  out = std::move(bytes);
  return {};
}

}  // namespace kz
