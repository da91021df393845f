#include "netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "process.h"

namespace kztest {

namespace {

constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kPrefix = "/24";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

NetNamespace::NetNamespace() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = errno_text("pipe");
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = errno_text("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls: the parent may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    const int err = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    ssize_t n = ::write(fds[1], &err, sizeof err);
    (void)n;
    ::close(fds[1]);
    if (err != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  int err = -1;
  const ssize_t n = ::read(fds[0], &err, sizeof err);
  ::close(fds[0]);
  if (n != sizeof err || err != 0) {
    error_ = "cannot make a network namespace (unshare CLONE_NEWNET): " +
             std::string(n == sizeof err ? std::strerror(err) : "the holder died");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  pid_ = pid;
}

NetNamespace::~NetNamespace() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> NetNamespace::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> all = {kNsenter, "--net=" + path(), "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

NetLab::NetLab(size_t nodes) {
  for (size_t i = 0; i < nodes; ++i) nodes_.push_back(std::make_unique<NetNamespace>());
  switch_ = std::make_unique<NetNamespace>();
  clients_ = std::make_unique<NetNamespace>();
}

int NetLab::run(const NetNamespace& ns, const std::vector<std::string>& argv, std::string* out,
                const std::string& input) {
  std::vector<std::string> all = ns.inside(argv);
  std::string file;
  if (!input.empty()) {
    // nft reads a script from a file: its rule sets span lines.
    static TempDir dir;
    file = dir.path() + "/input-" + std::to_string(++runs_);
    write_file(file, input);
    all.push_back(file);
  }
  Process p(all, Launch{.err = ""});
  std::string text;
  const bool ended = p.read_all(text, std::chrono::seconds(30));
  const int rc = ended ? p.wait_exit(std::chrono::seconds(5)) : -1;
  if (!file.empty()) ::unlink(file.c_str());
  if (out) *out = text;
  return rc;
}

bool NetLab::failed(const std::string& why) {
  error_ = why;
  return false;
}

// A veth pair from the switch's bridge to ns, the far end named name and
// given address (and more_addresses).
bool NetLab::link(const NetNamespace& ns, const std::string& name, const std::string& address,
                  const std::vector<std::string>& more_addresses) {
  std::string out;
  const std::string port = "b-" + name;
  const std::vector<std::vector<std::string>> in_switch = {
      {"ip", "link", "add", port, "type", "veth", "peer", "name", name, "netns",
       std::to_string(ns.pid())},
      {"ip", "link", "set", port, "master", "br0", "up"},
  };
  for (const auto& argv : in_switch)
    if (run(*switch_, argv, &out) != 0) return failed("in the switch namespace, " + argv[0] + " " +
                                                      argv[1] + " " + argv[2] + ": " + out);
  std::vector<std::vector<std::string>> in_ns = {{"ip", "link", "set", "lo", "up"},
                                                 {"ip", "addr", "add", address + kPrefix, "dev", name}};
  for (const std::string& a : more_addresses)
    in_ns.push_back({"ip", "addr", "add", a + kPrefix, "dev", name});
  in_ns.push_back({"ip", "link", "set", name, "up"});
  for (const auto& argv : in_ns)
    if (run(ns, argv, &out) != 0) return failed("in " + name + "'s namespace, ip: " + out);
  return true;
}

bool NetLab::build() {
  for (const auto& n : nodes_)
    if (!n->ok()) return failed(n->error());
  if (!switch_->ok()) return failed(switch_->error());
  if (!clients_->ok()) return failed(clients_->error());
  std::string out;
  if (run(*switch_, {"ip", "link", "add", "br0", "type", "bridge"}, &out) != 0 ||
      run(*switch_, {"ip", "link", "set", "br0", "up"}, &out) != 0)
    return failed("cannot make the bridge: " + out);
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (!link(*nodes_[i], "n" + std::to_string(i + 1), node_ip(i))) return false;
  if (!link(*clients_, "c0", client_ip(), {relay_ip()})) return false;
  if (run(*nodes_[0], {"nft", "list", "tables"}, &out) != 0)
    return failed("nft does not work in a node's namespace (install nftables): " + out);
  return true;
}

bool NetLab::enter_clients() {
  const int fd = ::open(clients_->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno_text("open the clients' namespace"));
  const int rc = ::setns(fd, CLONE_NEWNET);
  const std::string why = rc == 0 ? "" : errno_text("setns");
  ::close(fd);
  return rc == 0 || failed(why);
}

bool NetLab::nft(size_t node, const std::string& script) {
  std::string out;
  if (run(*nodes_[node], {"nft", "-f"}, &out, script) != 0)
    return failed("nft in node " + std::to_string(node + 1) + "'s namespace: " + out);
  return true;
}

bool NetLab::cut(size_t i) {
  std::string peers;
  for (size_t k = 0; k < nodes_.size(); ++k)
    if (k != i) peers += (peers.empty() ? "" : ", ") + node_ip(k);
  return nft(i, "table ip kzcut {\n"
                "  chain input { type filter hook input priority 0; ip saddr { " + peers +
                " } drop; }\n"
                "  chain output { type filter hook output priority 0; ip daddr { " + peers +
                " } drop; }\n"
                "}\n");
}

bool NetLab::heal(size_t i) { return nft(i, "delete table ip kzcut\n"); }

bool NetLab::lose(size_t i, const std::string& address, int percent) {
  return nft(i, "table ip kzloss {\n"
                "  chain output { type filter hook output priority 0; ip daddr " + address +
                " numgen random mod 100 < " + std::to_string(percent) + " drop; }\n"
                "}\n");
}

bool NetLab::clear_loss(size_t i) { return nft(i, "delete table ip kzloss\n"); }

}  // namespace kztest
