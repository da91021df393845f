#include "kzqm/server/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "wire/address.h"
#include "wire/socket.h"
#include "kzqm/server/refuse.h"

namespace kz::kzqm::server {

std::string default_data_dir(const std::string& name) {
  if (geteuid() == 0) return "/var/lib/kzqm/" + name;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x) + "/kzqm/" + name;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.local/share/kzqm/" + name;
  return "kzqm-data/" + name;
}

kz::Status make_parents(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return kz::Status::failed(KZRC_UNEXPECTED_ERROR,
                                "cannot create " + part + ": " + std::strerror(errno));
  }
  return {};
}

namespace {

// systemd names the unit's RuntimeDirectory= folders here, separated by colons.
bool service_owns_system_dir() {
  const char* dirs = std::getenv("RUNTIME_DIRECTORY");
  if (!dirs) return false;
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');)
    if (kz::is_system_run_dir(dir)) return true;
  return false;
}

}  // namespace

std::string server_run_dir() {
  if (const char* d = std::getenv("KZ_RUNDIR"); d && *d) return d;
  if (geteuid() == 0 || service_owns_system_dir()) return kz::system_run_dir();
  return kz::run_dir();
}

kz::Status system_run_dir_ready(const std::string& dir, std::optional<gid_t> group) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse("cannot create " + dir + ": " + std::strerror(errno));
  // Checked and changed through one descriptor: what is changed is what was checked.
  kz::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
    return refuse("cannot open " + dir + ": " + std::strerror(errno));
  // Root's queue manager may share the directory the service made, and the
  // other way round: clients trust both.
  if (!kz::trusted_uid(st.st_uid))
    return refuse("directory " + dir + " must belong to this user, root or the service's user");
  if (group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0)
    return refuse("cannot give " + dir + " to group " + kz::kAccessGroup + ": " + std::strerror(errno));
  if (::fchmod(fd.get(), 0751) != 0)
    return refuse("cannot set the mode of " + dir + ": " + std::strerror(errno));
  return {};
}

kz::Status share_with_group(const std::string& path, mode_t mode, std::optional<gid_t> group) {
  if (!group) return {};
  // Group first, then mode: no moment where another group may use it.
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0 || ::chmod(path.c_str(), mode) != 0)
    return refuse("cannot give " + path + " to group " + kz::kAccessGroup + ": " + std::strerror(errno));
  return {};
}

}  // namespace kz::kzqm::server
