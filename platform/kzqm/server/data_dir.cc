#include "kzqm/server/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kzqm {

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

}  // namespace kzqm
