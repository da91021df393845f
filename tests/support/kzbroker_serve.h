// Test helper: a virtual host made a queue manager with kzbroker init, and
// kzbroker serve instances answering its commands, each a child process
// with its log in a file. For programs given KZBROKER_BINARY (the path of
// kzbroker). Not thread-safe.
#ifndef TESTS_SUPPORT_KZBROKER_SERVE_H
#define TESTS_SUPPORT_KZBROKER_SERVE_H

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace kztest {

// Where a queue manager on a broker is reached: the AMQP address (one node
// or a cluster's list), the management API of each node, the password file.
struct BrokerTarget {
  std::string address;  // amqp://USER@HOST:PORT[,HOST:PORT...]/VHOST
  std::vector<std::string> management;  // http://127.0.0.1:PORT, one per node
  std::string password_file;
  std::vector<std::string> env;  // more NAME=VALUE settings
  std::vector<std::string> serve_args;  // more arguments of kzbroker serve

  std::vector<std::string> environment() const {
    std::vector<std::string> all = {"KZ_AMQP_PASSWORD_FILE=" + password_file};
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }
};

// kzbroker init ADDRESS: its exit code and output into out.
inline int kzbroker_init(const BrokerTarget& t, std::string& out) {
  Process p({KZBROKER_BINARY, "init", t.address}, Launch{.env = t.environment(), .err = ""});
  if (!p.read_all(out, std::chrono::seconds(60))) return -1;
  return p.wait_exit(std::chrono::seconds(5));
}

// One kzbroker serve, its standard error in log_path, with the target's
// environment.
class ServeProcess {
 public:
  ServeProcess(const BrokerTarget& t, std::string log_path) : t_(t), log_(std::move(log_path)) {}
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() { stop(); }

  // Starts it and waits until it has connected (or start_line has appeared
  // in its log, counted from this start).
  bool start(const std::string& start_line = "connected to") {
    std::vector<std::string> argv = {KZBROKER_BINARY, "serve", t_.address};
    for (const std::string& m : t_.management) {
      argv.push_back("--management");
      argv.push_back(m);
    }
    argv.insert(argv.end(), t_.serve_args.begin(), t_.serve_args.end());
    const size_t from = log().size();
    p_.emplace(argv, Launch{.env = t_.environment(), .out = log_, .err = ""});
    if (!p_->started()) return false;
    return p_->wait_until([&] { return log().find(start_line, from) != std::string::npos; },
                          std::chrono::seconds(60));
  }
  // SIGTERM: the exit code, or -1 when it did not end within 20 s.
  int stop() {
    if (!p_) return 0;
    p_->kill(SIGTERM);
    const int rc = p_->wait_exit(std::chrono::seconds(20));
    p_.reset();
    return rc;
  }
  // Another signal (SIGSTOP, SIGCONT), the process left as it is.
  void signal(int sig) {
    if (p_) p_->kill(sig);
  }
  void kill9() {
    if (p_) p_->kill(SIGKILL);
    if (p_) p_->wait_exit(std::chrono::seconds(10));
    p_.reset();
  }
  std::string log() const { return read_file(log_); }
  // Whether text appears in its log within limit.
  bool logs(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (log().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Its process id while it runs, else -1.
  pid_t pid() const { return p_ ? p_->pid() : -1; }
  // How many commands it has answered so far.
  size_t answered() const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(" ran "); at != std::string::npos; at = l.find(" ran ", at + 1)) ++n;
    return n;
  }

 private:
  const BrokerTarget& t_;
  std::string log_;
  std::optional<Process> p_;
};

}  // namespace kztest

#endif
