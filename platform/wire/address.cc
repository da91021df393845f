#include "wire/address.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "wire/fd.h"

namespace kz {

std::string Address::text() const {
  if (kind == Kind::Unix) return "unix:" + path;
  if (kind == Kind::Amqp) return path;
  return (kind == Kind::Tls ? "tls:" : "tcp:") + host + ":" + std::to_string(port);
}

namespace {

// "HOST:PORT", the host maybe in brackets (an IPv6 address).
Status parse_host_port(const std::string& text, const std::string& rest, Address& out) {
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "address needs " + text.substr(0, 4) + "HOST:PORT");
  std::string host = rest.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port = rest.substr(colon + 1);
  long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 65535)
      return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "bad port in " + text);
  }
  out.host = host;
  out.port = static_cast<uint16_t>(value);
  return {};
}

}  // namespace

Status parse_address(const std::string& text, Address& out) {
  if (text.rfind("unix:", 0) == 0) {
    out = Address{};
    out.kind = Address::Kind::Unix;
    out.path = text.substr(5);
    if (out.path.empty()) return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "empty socket path");
    return {};
  }
  for (auto [scheme, kind] : {std::pair{"tcp:", Address::Kind::Tcp},
                              std::pair{"tls:", Address::Kind::Tls}}) {
    if (text.rfind(scheme, 0) != 0) continue;
    out = Address{};
    out.kind = kind;
    return parse_host_port(text, text.substr(4), out);
  }
  if (text.rfind("amqp://", 0) == 0 || text.rfind("amqps://", 0) == 0) {
    out = Address{};
    out.kind = Address::Kind::Amqp;
    out.path = text;
    return {};
  }
  return Status::failed(KZRC_QMGR_NAME_UNKNOWN,
                        "address must start with unix:, tcp:, tls:, amqp:// or amqps://");
}

bool valid_qmgr_name(const std::string& name) {
  if (name.empty() || name.size() > 48 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '%')
      return false;
  }
  return true;
}

std::string run_dir() {
  if (const char* d = std::getenv("KZ_RUNDIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/kz";
  return "/tmp/kz-" + std::to_string(getuid());
}

std::string socket_path(const std::string& rundir, const std::string& qmgr) {
  return rundir + "/" + qmgr + ".sock";
}

std::string default_file(const std::string& rundir) { return rundir + "/default"; }

std::string system_run_dir() {
  if (const char* d = std::getenv("KZ_SYSTEM_RUNDIR"); d && *d) return d;
  return "/run/kzqm";
}

bool is_system_run_dir(const std::string& dir) { return dir == system_run_dir(); }

namespace {

// The reentrant look-ups: the client library may run on several threads.
std::vector<char> lookup_buffer() { return std::vector<char>(16384); }

std::optional<uid_t> uid_of(const char* user) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf = lookup_buffer();
  if (::getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return pw.pw_uid;
}

std::string name_of(uid_t uid) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf = lookup_buffer();
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return "uid " + std::to_string(uid);
  return pw.pw_name;
}

}  // namespace

std::optional<gid_t> access_group() {
  group gr{}, *found = nullptr;
  std::vector<char> buf = lookup_buffer();
  if (::getgrnam_r(kAccessGroup, &gr, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return gr.gr_gid;
}

bool trusted_uid(uid_t uid) {
  if (uid == geteuid() || uid == 0) return true;
  const std::optional<uid_t> service = uid_of(kServiceUser);
  return service && *service == uid;
}

namespace {

Status from_table(const std::string& table, const std::string& name, Address& out) {
  std::ifstream in(table);
  if (!in) return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "cannot read connection table " + table);
  // The empty name reaches the entry named "*".
  const std::string want = name.empty() ? "*" : name;
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string entry, address;
    if (!(words >> entry >> address)) continue;
    if (entry == want) return parse_address(address, out);
  }
  return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "no entry for '" + name + "' in " + table);
}

// What a run directory holds counts only when nobody else can have put it
// there: a trusted owner, and none of the forbidden mode bits.
Status check_owner(const std::string& what, const struct stat& st, mode_t forbidden) {
  if (!trusted_uid(st.st_uid))
    return Status::failed(KZRC_NOT_AUTHORIZED, what + " belongs to uid " + std::to_string(st.st_uid) +
                                                   ", neither this user, root nor the service");
  if ((st.st_mode & forbidden) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::failed(KZRC_NOT_AUTHORIZED, what + " is open to others (mode " + mode + ")");
  }
  return {};
}

// What a run directory's files may not allow. The user's is private. The
// system's lets group kAccessGroup in: its socket must be writable for the
// group to connect, and the server's peer check keeps everyone else out.
struct Rules {
  mode_t dir, file, socket;
};

Rules rules_for(const std::string& dir) {
  if (is_system_run_dir(dir)) return {022, 022, 002};
  return {077, 022, 022};
}

// A missing file means no queue manager; one we may not look at is refused.
// In the system's directory that means this user is not in the group.
Status lookup_failed(const std::string& dir, const std::string& what, const std::string& absent) {
  if (errno == ENOENT || errno == ENOTDIR) return Status::failed(KZRC_QMGR_NAME_UNKNOWN, absent);
  if (errno == EACCES && is_system_run_dir(dir)) {
    struct stat st{};
    const std::string owner = ::stat(dir.c_str(), &st) == 0 ? name_of(st.st_uid) : "root";
    return Status::failed(KZRC_NOT_AUTHORIZED,
                          "the queue managers in " + dir + " run as user " + owner +
                              "; ask to be added to group " + kAccessGroup);
  }
  return Status::failed(KZRC_NOT_AUTHORIZED, "cannot use " + what + ": " + std::strerror(errno));
}

Status check_run_dir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    return lookup_failed(dir, "run directory " + dir, "no run directory " + dir);
  if (!S_ISDIR(st.st_mode))
    return Status::failed(KZRC_NOT_AUTHORIZED, "run directory " + dir + " is not a directory");
  return check_owner("run directory " + dir, st, rules_for(dir).dir);
}

// The default file is checked and read through one descriptor, so what is
// read is what was checked.
Status read_default(const std::string& dir, std::string& qmgr) {
  const std::string file = default_file(dir);
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP)
      return Status::failed(KZRC_NOT_AUTHORIZED, file + " is a symbolic link");
    return lookup_failed(dir, file, "no default queue manager");
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Status::failed(KZRC_NOT_AUTHORIZED, file + " is not a plain file");
  if (Status s = check_owner(file, st, rules_for(dir).file); !s.ok()) return s;
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  std::istringstream words(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  if (!(words >> qmgr) || !valid_qmgr_name(qmgr))
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "no default queue manager");
  return {};
}

Status check_socket(const std::string& dir, const std::string& path, const std::string& qmgr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return lookup_failed(dir, path, "no queue manager '" + qmgr + "' here");
  if (!S_ISSOCK(st.st_mode)) return Status::failed(KZRC_NOT_AUTHORIZED, path + " is not a socket");
  if (Status s = check_owner(path, st, rules_for(dir).socket); !s.ok()) return s;
  // Connecting needs write permission: without it the answer is whose it
  // is, not that nothing runs.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
    return Status::failed(KZRC_NOT_AUTHORIZED, qmgr + " runs as user " + name_of(st.st_uid) +
                                                   "; ask to be added to group " + kAccessGroup);
  return {};
}

// The queue manager name (the default when empty) in one run directory.
Status in_run_dir(const std::string& dir, const std::string& name, Address& out) {
  if (Status st = check_run_dir(dir); !st.ok()) return st;
  std::string qmgr = name;
  if (qmgr.empty()) {
    if (Status st = read_default(dir, qmgr); !st.ok()) return st;
  }
  out = Address{};
  out.kind = Address::Kind::Unix;
  out.path = socket_path(dir, qmgr);
  return check_socket(dir, out.path, qmgr);
}

}  // namespace

// The run directory is found, not given: another user may have made it
// first (/tmp is open to all), so it is checked before anything in it is
// believed. Whoever answers on the socket is checked again when connecting.
// A refusal in the user's directory is not passed over for the system's:
// it tells of something wrong that the user should see.
Status resolve_qmgr(const std::string& name, Address& out) {
  if (!name.empty() && !valid_qmgr_name(name))
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "not a queue manager name");
  if (const char* s = std::getenv("KZSERVER"); s && *s) return parse_address(s, out);
  if (const char* t = std::getenv("KZCONNTAB"); t && *t) return from_table(t, name, out);

  const std::string mine = run_dir(), system = system_run_dir();
  Status st = in_run_dir(mine, name, out);
  if (st.reason() != KZRC_QMGR_NAME_UNKNOWN || mine == system) return st;
  st = in_run_dir(system, name, out);
  if (st.reason() != KZRC_QMGR_NAME_UNKNOWN) return st;
  const std::string what = name.empty() ? "no default queue manager" : "no queue manager " + name;
  return Status::failed(KZRC_QMGR_NAME_UNKNOWN, what + " in " + mine + " or " + system +
                                                    " (KZSERVER and KZCONNTAB are not set)");
}

}  // namespace kz
