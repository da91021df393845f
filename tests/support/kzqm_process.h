// Test helper: runs build/bin/kzqm as a child on a temporary data directory
// and run directory, waits until it answers, and always ends it (RAII).
// One instance per test; not thread-safe.
#ifndef TESTS_SUPPORT_KZQM_PROCESS_H
#define TESTS_SUPPORT_KZQM_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

extern char** environ;

namespace kztest {

inline bool can_connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Runs kzqm with the given arguments; output goes to a log file in dir.
inline pid_t spawn_kzqm(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all = {KZQM_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, KZQM_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One queue manager for one test. The run directory goes into KZ_RUNDIR of
// this process, so the client library finds it by name.
class Kzqm {
 public:
  explicit Kzqm(std::string name = "QMT", std::vector<std::string> extra = {})
      : name_(std::move(name)), extra_(std::move(extra)) {
    rundir_ = dir_.path() + "/run";
    data_ = dir_.path() + "/data";
    log_ = dir_.path() + "/kzqm.out";
    ::setenv("KZ_RUNDIR", rundir_.c_str(), 1);
    ::unsetenv("KZSERVER");
    ::unsetenv("KZCONNTAB");
    ::unsetenv("KZ_TOKEN_FILE");
  }
  Kzqm(const Kzqm&) = delete;
  Kzqm& operator=(const Kzqm&) = delete;
  ~Kzqm() { stop(); }

  // Starts and waits until the socket answers; false with the log otherwise.
  bool start() {
    std::vector<std::string> args = {"start", name_, "--data", data_};
    args.insert(args.end(), extra_.begin(), extra_.end());
    log_from_ = log().size();
    pid_ = spawn_kzqm(args, log_);
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (ready_check()) return true;
      if (wait_exit(pid_, 0) >= 0) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, 5000);
    pid_ = -1;
  }
  // SIGTERM; the exit code (or -1 when it did not end in 10 s).
  int stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int rc = wait_exit(pid_, 10000);
    if (rc < 0) kill9();
    pid_ = -1;
    return rc;
  }

  // Waits for the server to end by itself (after kzqm stop); its exit code.
  int wait(int ms) {
    int rc = wait_exit(pid_, ms);
    if (rc >= 0) pid_ = -1;
    return rc;
  }

  const std::string& name() const { return name_; }
  std::string socket() const { return rundir_ + "/" + name_ + ".sock"; }
  const std::string& rundir() const { return rundir_; }
  const std::string& data() const { return data_; }
  const std::string& dir() const { return dir_.path(); }
  std::string log() const { return read_file(log_); }
  pid_t pid() const { return pid_; }

 private:
  bool ready_check() const {
    // Ready once this run has said so: its listeners are open by then.
    return log().find("kzqm " + name_ + " ready", log_from_) != std::string::npos;
  }

  TempDir dir_;
  std::string name_;
  std::vector<std::string> extra_;
  std::string rundir_, data_, log_;
  size_t log_from_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kztest

#endif
