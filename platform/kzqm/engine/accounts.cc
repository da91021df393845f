#include "kzqm/engine/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kz::kzqm::engine {

std::string user_name(uid_t uid) {
  passwd pw{};
  passwd* res = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return std::to_string(uid);
}

std::vector<std::string> groups_of(const std::string& user) {
  std::vector<std::string> out;
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(4096);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return out;
  int n = 32;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  // Too small a list comes back with the size it needs in n.
  while (getgrouplist(user.c_str(), pw.pw_gid, gids.data(), &n) < 0) gids.resize(static_cast<size_t>(n));
  gids.resize(static_cast<size_t>(n));
  std::vector<char> gbuf(4096);
  for (gid_t g : gids) {
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(g, &gr, gbuf.data(), gbuf.size(), &found) == 0 && found)
      out.emplace_back(found->gr_name);
  }
  return out;
}

}  // namespace kz::kzqm::engine
