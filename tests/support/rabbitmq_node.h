// Test fixture: real rabbitmq-server nodes run as plain processes (no
// service manager) in a temporary folder, loopback only, on free ports,
// registered with an epmd of their own; always stopped, epmd too (RAII).
// RabbitHome is what the nodes of one run share (HOME with the Erlang
// cookie, epmd), so a cluster fixture starts several RabbitNode on one
// home. RabbitEnvironment boots one node per test program. Not thread-safe.
#ifndef TESTS_SUPPORT_RABBITMQ_NODE_H
#define TESTS_SUPPORT_RABBITMQ_NODE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "process.h"

namespace kztest {

inline constexpr const char* kRabbitBin = "/usr/lib/rabbitmq/bin/";

inline bool port_answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

inline std::string tail_of(const std::string& text, size_t lines) {
  if (text.empty()) return text;
  size_t pos = text.size();
  for (size_t n = 0; pos > 0 && n <= lines; ++n) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

inline std::string random_hex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(in.get()));
    out += b;
  }
  return out;
}

// A child in its own process group, with exactly the environment given,
// standard input from in_path and output to out_path.
inline pid_t spawn_group(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& out_path, const std::string& in_path = "/dev/null") {
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, &at, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Whether every thread of every process in the group is stopped.
inline bool group_stopped(pid_t group) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& task : fs::directory_iterator(proc.path() / "task", ec)) {
      // pid (comm) state ppid pgrp ...: comm may hold blanks, so from the ')'.
      const std::string stat = read_file((task.path() / "stat").string());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == group && state != "T" && state != "Z" && state != "X") return false;
    }
  }
  return true;
}

// Ends a whole process group and reaps its leader.
inline void kill_group(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGCONT);
  ::kill(-pid, SIGKILL);
  wait_exit(pid, std::chrono::milliseconds(10000));
  pid = -1;
}

// Ends the process groups given to it when this process ends, however it
// ends (a crash, a kill, a test runner's timeout): a child process that
// reads group ids from a pipe (negative: no longer to end) until the pipe
// closes with this process.
class Reaper {
 public:
  Reaper() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the pipe stays open: a copy of another descriptor here would
      // keep a test waiting for its end.
      ::dup2(fds[0], 3);
      ::close_range(4, ~0U, 0);
      ::setpgid(0, 0);  // out of reach of a signal to the test's own group
      pid_t groups[64];
      int n = 0;
      pid_t id;
      while (::read(3, &id, sizeof id) == sizeof id) {
        if (id > 1 && n < 64) groups[n++] = id;
        for (int i = 0; id < -1 && i < n; ++i)
          if (groups[i] == -id) groups[i] = groups[--n];
      }
      for (int i = 0; i < n; ++i) {
        ::kill(-groups[i], SIGCONT);
        ::kill(-groups[i], SIGKILL);
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    pipe_ = fds[1];
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (pipe_ >= 0) ::close(pipe_);
    if (pid_ > 0) wait_exit(pid_, std::chrono::milliseconds(5000));
  }
  void watch(pid_t group) { tell(group); }
  void forget(pid_t group) { tell(-group); }

 private:
  // Groups 0 and 1 (and so -1) are never anyone's to end.
  void tell(pid_t id) {
    if (pipe_ >= 0 && (id > 1 || id < -1)) {
      ssize_t n = ::write(pipe_, &id, sizeof id);
      (void)n;
    }
  }
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// What the nodes of one run share: a temporary folder, the HOME whose
// .erlang.cookie they and rabbitmqctl use, the epmd they register with,
// and the reaper that ends them all should this process die first.
class RabbitHome {
 public:
  RabbitHome() : epmd_port_(free_port()), password_(random_hex(12)) {
    home_ = dir_.path() + "/home";
    ::mkdir(home_.c_str(), 0700);
    password_file_ = dir_.path() + "/password";
    write_file(password_file_, password_ + "\n");
    epmd_ =
        spawn_group({"/usr/bin/epmd", "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"},
                    {"PATH=/usr/bin:/bin", "HOME=" + home_}, dir_.path() + "/epmd.out");
    reaper_.watch(epmd_);
    for (int i = 0; i < 500 && epmd_ > 0 && !port_answers(epmd_port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RabbitHome(const RabbitHome&) = delete;
  RabbitHome& operator=(const RabbitHome&) = delete;
  ~RabbitHome() { end(epmd_); }

  // A process group of this run: ended with it at the latest.
  void watch(pid_t group) { reaper_.watch(group); }
  // Ends the group now and reaps its leader.
  void end(pid_t& group) {
    reaper_.forget(group);
    kill_group(group);
  }

  bool ok() const { return epmd_ > 0 && port_answers(epmd_port_); }
  const std::string& dir() const { return dir_.path(); }
  // The nodes' user's password (one for a cluster's nodes), and the file
  // that holds it, readable by its owner only as KZ_AMQP_PASSWORD_FILE must be.
  const std::string& password() const { return password_; }
  const std::string& password_file() const { return password_file_; }
  uint16_t epmd_port() const { return epmd_port_; }
  // The environment every node and rabbitmqctl call gets, and nothing else.
  // Erlang's distribution (between nodes, and rabbitmqctl's own node)
  // listens on loopback too.
  std::vector<std::string> environment() const {
    const std::string loopback = "-kernel inet_dist_use_interface {127,0,0,1}";
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME=" + home_,
            "LANG=C.UTF-8",
            "LC_ALL=C.UTF-8",
            "ERL_EPMD_ADDRESS=127.0.0.1",
            "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=" + loopback,
            "RABBITMQ_CTL_ERL_ARGS=" + loopback};
  }

 private:
  Reaper reaper_;  // first made, last gone
  TempDir dir_;
  std::string home_;
  uint16_t epmd_port_;
  std::string password_, password_file_;
  pid_t epmd_ = -1;
};

struct RabbitNodeOptions {
  std::string name = "kz1";  // the node is NAME@localhost
  std::string user = "kz";   // made at first boot, with the vhost, all permissions
  std::string vhost = "KZQM";
  std::vector<std::string> vhosts;         // more vhosts the user may use fully
  std::vector<std::string> closed_vhosts;  // ... and some it may not use at all
  std::string cluster_name;                // empty: the broker's default (the node name)
  bool management = false;                 // the HTTP API on a free port
  std::vector<std::string> config;         // more rabbitmq.conf lines
  std::vector<std::string> plugins;        // more plugins enabled (rabbitmq_auth_mechanism_ssl)
  std::vector<std::string> cluster_with;   // every node's name, for a cluster formed at boot
};

class RabbitNode {
 public:
  RabbitNode(RabbitHome& home, RabbitNodeOptions options)
      : home_(home),
        o_(std::move(options)),
        amqp_port_(free_port()),
        dist_port_(free_port()),
        management_port_(o_.management ? free_port() : 0) {
    base_ = home_.dir() + "/" + o_.name;
    ::mkdir(base_.c_str(), 0700);
  }
  RabbitNode(const RabbitNode&) = delete;
  RabbitNode& operator=(const RabbitNode&) = delete;
  ~RabbitNode() { kill(); }

  // Boots the node and waits until it serves; false with error() telling
  // why, the log's tail included.
  bool start(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (launch() && await_started(limit)) return true;
    // A boot that a loaded machine broke (seen under TSan on two processors:
    // rabbit_is_not_running) gets one more, on the same folders.
    const std::string first = error_;
    if (launch() && await_started(limit)) return true;
    error_ = first + "\nbooted again: " + error_;
    return false;
  }
  // start in two halves, so that the nodes of a cluster boot side by side:
  // launch runs rabbitmq-server (on the folders of an earlier run, if any),
  // await_started waits until it serves.
  bool launch() {
    if (!home_.ok())
      return failed("epmd did not start on port " + std::to_string(home_.epmd_port()));
    write_config();
    pid_ = spawn_group({std::string(kRabbitBin) + "rabbitmq-server"}, environment(), out_path());
    if (pid_ <= 0) return failed("cannot run rabbitmq-server");
    home_.watch(pid_);
    return true;
  }
  bool await_started(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (pid_ <= 0) return failed("not launched");
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!port_answers(amqp_port_)) {
      if (wait_exit(pid_, std::chrono::milliseconds(0)) >= 0) {
        pid_ = -1;
        return failed("rabbitmq-server ended while booting");
      }
      if (std::chrono::steady_clock::now() > end) return failed("no answer within the time limit");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string out;
    if (ctl({"await_startup", "--timeout", std::to_string(limit.count())}, &out) != 0)
      return failed("await_startup: " + out);
    if (!o_.vhosts.empty() || !o_.closed_vhosts.empty()) {
      // One call for them all: each rabbitmqctl call costs half a second.
      const std::string defs = base_ + "/vhosts.json";
      write_file(defs, vhost_definitions());
      if (ctl({"import_definitions", defs}, &out) != 0) return failed("import_definitions: " + out);
    }
    return true;
  }

  // Graceful: the broker closes its connections and stops.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::milliseconds(30000));
    home_.end(pid_);
  }
  // Returns once the node's port is closed: the group's other processes end
  // a moment after its leader, and a start before would see the dead node
  // answer.
  void kill() {
    const bool was_running = pid_ > 0;
    home_.end(pid_);
    for (int i = 0; was_running && i < 500 && port_answers(amqp_port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A node that answers nothing, its sockets open: as a hung or cut-off
  // machine. Returns once every thread of it has stopped: a stop signal
  // takes effect a moment after it is sent, and a broker answers in less.
  void pause() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGSTOP);
    for (int i = 0; i < 1000 && !group_stopped(pid_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void resume() {
    if (pid_ > 0) ::kill(-pid_, SIGCONT);
  }
  bool running() const { return pid_ > 0; }

  // rabbitmqctl on this node: its exit code, its output into out.
  int ctl(const std::vector<std::string>& args, std::string* out = nullptr,
          const std::string& input = {}) {
    std::vector<std::string> argv = {std::string(kRabbitBin) + "rabbitmqctl", "-n", nodename()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string id = std::to_string(++ctl_calls_);
    const std::string in_path = base_ + "/ctl-in-" + id, out_path = base_ + "/ctl-out-" + id;
    write_file(in_path, input);
    pid_t pid = spawn_group(argv, environment(), out_path, in_path);
    int rc = pid > 0 ? wait_exit(pid, std::chrono::milliseconds(120000)) : -1;
    if (rc < 0 && pid > 0) kill_group(pid);
    if (out) *out = read_file(out_path);
    ::unlink(in_path.c_str());
    ::unlink(out_path.c_str());
    return rc;
  }

  std::string nodename() const { return o_.name + "@localhost"; }
  uint16_t amqp_port() const { return amqp_port_; }
  uint16_t management_port() const { return management_port_; }
  const std::string& user() const { return o_.user; }
  const std::string& vhost() const { return o_.vhost; }
  const std::string& password() const { return home_.password(); }
  const std::string& password_file() const { return home_.password_file(); }
  std::string node_address() const { return "127.0.0.1:" + std::to_string(amqp_port_); }
  std::string address(const std::string& vhost) const {
    return "amqp://" + o_.user + "@" + node_address() + (vhost.empty() ? "" : "/" + vhost);
  }
  std::string address() const { return address(o_.vhost); }
  const std::string& error() const { return error_; }
  std::string config_path() const { return base_ + "/rabbitmq.conf"; }
  std::string log_tail(size_t lines = 40) const {
    return "--- " + out_path() + "\n" + tail_of(read_file(out_path()), lines) + "--- " +
           log_path() + "\n" + tail_of(read_file(log_path()), lines);
  }

 private:
  bool failed(const std::string& why) {
    error_ = "rabbitmq node " + nodename() + ": " + why + "\n" + log_tail();
    kill();
    return false;
  }
  std::string out_path() const { return base_ + "/server.out"; }
  std::string log_path() const { return base_ + "/log/" + nodename() + ".log"; }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = home_.environment();
    for (std::string kv :
         {"RABBITMQ_NODENAME=" + nodename(), std::string("RABBITMQ_NODE_IP_ADDRESS=127.0.0.1"),
          "RABBITMQ_NODE_PORT=" + std::to_string(amqp_port_),
          "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_),
          "RABBITMQ_MNESIA_BASE=" + base_ + "/mnesia", "RABBITMQ_LOG_BASE=" + base_ + "/log",
          "RABBITMQ_CONFIG_FILE=" + base_ + "/rabbitmq",
          "RABBITMQ_ADVANCED_CONFIG_FILE=" + base_ + "/advanced.config",
          "RABBITMQ_CONF_ENV_FILE=" + base_ + "/rabbitmq-env.conf",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + base_ + "/enabled_plugins"})
      env.push_back(kv);
    return env;
  }

  std::string vhost_definitions() const {
    std::string v, p;
    for (const std::string& name : o_.vhosts) {
      v += std::string(v.empty() ? "" : ",") + "{\"name\":\"" + name + "\"}";
      p += std::string(p.empty() ? "" : ",") + "{\"user\":\"" + o_.user + "\",\"vhost\":\"" + name +
           "\",\"configure\":\".*\",\"write\":\".*\",\"read\":\".*\"}";
    }
    for (const std::string& name : o_.closed_vhosts)
      v += std::string(v.empty() ? "" : ",") + "{\"name\":\"" + name + "\"}";
    return "{\"vhosts\":[" + v + "],\"permissions\":[" + p + "]}\n";
  }

  void write_config() {
    std::ostringstream c;
    c << "listeners.tcp.1 = 127.0.0.1:" << amqp_port_ << "\n"
      << "default_user = " << o_.user << "\n"
      << "default_pass = " << home_.password() << "\n"
      << "default_vhost = " << o_.vhost << "\n"
      << "default_permissions.configure = .*\ndefault_permissions.read = .*\n"
      << "default_permissions.write = .*\ndefault_user_tags.administrator = true\n"
      << "disk_free_limit.absolute = 1MB\n";
    if (!o_.cluster_name.empty()) c << "cluster_name = " << o_.cluster_name << "\n";
    if (o_.management)
      c << "management.tcp.port = " << management_port_ << "\nmanagement.tcp.ip = 127.0.0.1\n";
    if (!o_.cluster_with.empty()) {
      c << "cluster_formation.peer_discovery_backend = classic_config\n";
      for (size_t i = 0; i < o_.cluster_with.size(); ++i)
        c << "cluster_formation.classic_config.nodes." << i + 1 << " = " << o_.cluster_with[i]
          << "\n";
    }
    for (const std::string& line : o_.config) c << line << "\n";
    write_file(base_ + "/rabbitmq.conf", c.str());
    std::vector<std::string> plugins = o_.plugins;
    if (o_.management) plugins.insert(plugins.begin(), "rabbitmq_management");
    std::string list;
    for (const std::string& p : plugins) list += (list.empty() ? "" : ",") + p;
    write_file(base_ + "/enabled_plugins", "[" + list + "].\n");
  }

  RabbitHome& home_;
  RabbitNodeOptions o_;
  uint16_t amqp_port_, dist_port_, management_port_;
  std::string base_, error_;
  pid_t pid_ = -1;
  int ctl_calls_ = 0;
};

// One node for a whole test program: booted before the first test (a boot
// costs seconds), stopped after the last. A node that cannot boot fails the
// program loudly, with its log. Register it once per program, at namespace
// scope:  static auto* const broker = kztest::RabbitEnvironment::add();
// and reach the node from the tests through RabbitEnvironment::node().
class RabbitEnvironment : public ::testing::Environment {
 public:
  static RabbitEnvironment* add(RabbitNodeOptions options = {}) {
    auto* env = new RabbitEnvironment(std::move(options));
    ::testing::AddGlobalTestEnvironment(env);  // gtest owns it
    instance() = env;
    return env;
  }
  static RabbitNode& node() { return *instance()->node_; }

  void SetUp() override {
    home_ = std::make_unique<RabbitHome>();
    node_ = std::make_unique<RabbitNode>(*home_, options_);
    if (!node_->start()) FAIL() << node_->error();
  }
  void TearDown() override {
    node_.reset();
    home_.reset();
  }

 private:
  explicit RabbitEnvironment(RabbitNodeOptions options) : options_(std::move(options)) {}
  static RabbitEnvironment*& instance() {
    static RabbitEnvironment* env = nullptr;
    return env;
  }

  RabbitNodeOptions options_;
  std::unique_ptr<RabbitHome> home_;
  std::unique_ptr<RabbitNode> node_;
};

}  // namespace kztest

#endif
