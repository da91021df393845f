// Child processes for the end-to-end tests: kzqm servers and regina runs,
// with their output collected under a deadline so that no test can hang.
// One thread per Process object.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class Process {
 public:
  // Starts argv[0] with the environment plus extra ("NAME=value" each);
  // standard output is read by the caller, standard error goes to err_path.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
          const std::string& err_path = "/dev/null") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (e >= 0) dup2(e, 2);
      close(fds[0]);
      close(fds[1]);
      setpgid(0, 0);
      for (const std::string& kv : extra) putenv(strdup(kv.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(strdup(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    kill(SIGKILL);
    wait_exit(std::chrono::seconds(5));
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  void kill(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // Reads standard output until it ends or the deadline passes; each
  // complete line goes to on_line as it arrives. False on timeout.
  bool read_all(std::string& out, std::chrono::milliseconds limit,
                const std::function<void(const std::string&)>& on_line = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t scanned = out.size();
    char buf[65536];
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n <= 0) continue;
      ssize_t got = read(out_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
      if (on_line) {
        size_t nl;
        while ((nl = out.find('\n', scanned)) != std::string::npos) {
          on_line(out.substr(scanned, nl - scanned));
          scanned = nl + 1;
        }
      }
    }
    return true;
  }

  // Waits for the exit; returns the exit code, or -1 on timeout or a signal.
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace e2e

#endif
