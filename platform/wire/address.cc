#include "wire/address.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kz {

std::string Address::text() const {
  if (kind == Kind::Unix) return "unix:" + path;
  return "tcp:" + host + ":" + std::to_string(port);
}

Status parse_address(const std::string& text, Address& out) {
  if (text.rfind("unix:", 0) == 0) {
    out = Address{};
    out.kind = Address::Kind::Unix;
    out.path = text.substr(5);
    if (out.path.empty()) return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "empty socket path");
    return {};
  }
  if (text.rfind("tcp:", 0) == 0) {
    std::string rest = text.substr(4);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
      return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "address needs tcp:HOST:PORT");
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    std::string port = rest.substr(colon + 1);
    long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 65535)
        return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "bad port in " + text);
    }
    out = Address{};
    out.kind = Address::Kind::Tcp;
    out.host = host;
    out.port = static_cast<uint16_t>(value);
    return {};
  }
  return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "address must start with unix: or tcp:");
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

}  // namespace

Status resolve_qmgr(const std::string& name, Address& out) {
  if (!name.empty() && !valid_qmgr_name(name))
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "not a queue manager name");
  if (const char* s = std::getenv("KZSERVER"); s && *s) return parse_address(s, out);
  if (const char* t = std::getenv("KZCONNTAB"); t && *t) return from_table(t, name, out);

  const std::string dir = run_dir();
  std::string qmgr = name;
  if (qmgr.empty()) {
    std::ifstream in(default_file(dir));
    if (!(in >> qmgr) || !valid_qmgr_name(qmgr))
      return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "no default queue manager");
  }
  out = Address{};
  out.kind = Address::Kind::Unix;
  out.path = socket_path(dir, qmgr);
  if (access(out.path.c_str(), F_OK) != 0)
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "no queue manager '" + qmgr + "' here");
  return {};
}

}  // namespace kz
