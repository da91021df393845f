// Child processes for tests and benchmarks: a program started under a
// deadline with its output collected, and on top of it a kzqm server on a
// temporary data and run directory. Every child is ended and reaped when its
// object goes, so no test leaves one behind or hangs on one.
// One thread per object.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kztest {

// Waits for a child of this process to end: its exit code, 128 + the signal
// that ended it, or -1 when it is still running after limit (or is not a
// child). For children a test forks itself; Process does this for its own.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Runs what in a forked child and gives back what it returned; nothing when
// it has not returned within limit (the child is then killed); "threw ..."
// for an exception. For calls that might hang or run away: the test sees
// that instead of hanging.
std::optional<std::string> within(std::chrono::milliseconds limit,
                                  const std::function<std::string()>& what);

// The whole of a file, empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes text to path with the given mode, whatever the umask; false when it cannot.
bool write_file(const std::string& path, const std::string& text, mode_t mode = 0600);

// Whether something accepts connections on the Unix socket at path.
bool can_connect_unix(const std::string& path);

// A temporary directory, removed with everything in it unless kept. Throws
// when none can be made.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // Leaves the directory in place, for a look after a failure.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// How a program is started.
struct Launch {
  // "NAME=value" each, over this process's environment (or, with env_only,
  // the whole of the child's).
  std::vector<std::string> env;
  bool env_only = false;
  // Standard output appended to this file; empty: a pipe that read_all drains.
  std::string out;
  // Standard error appended to this file; empty: wherever standard output goes.
  std::string err = "/dev/null";
};

// One program run as a child in a process group of its own; argv[0] is
// looked up on PATH unless it holds a slash. The destructor kills the group
// (SIGKILL) if the child still runs, and reaps the child.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const Launch& how = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // False with the reason in error() when the program could not be started.
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Sends sig unless the child has ended already.
  void kill(int sig);

  // Reads standard output (the pipe) until it ends, each complete line going
  // to on_line as it arrives. False when the limit passes first or the
  // program did not start.
  bool read_all(std::string& out, std::chrono::milliseconds limit,
                const std::function<void(const std::string&)>& on_line = nullptr);

  // Polls ready until it holds: false when the child ends first or the limit
  // passes.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

  // The exit code as for kztest::wait_exit; -1 while it still runs after limit.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// One kzqm queue manager for a test or benchmark, on a temporary directory
// holding its data directory, its run directory and its log. The run
// directory goes into KZ_RUNDIR of this process (KZSERVER, KZCONNTAB and
// KZ_TOKEN_FILE are cleared), so the client library and any child program
// find the queue manager by name.
class Kzqm {
 public:
  explicit Kzqm(std::string name = "QMT", std::vector<std::string> extra = {});
  Kzqm(const Kzqm&) = delete;
  Kzqm& operator=(const Kzqm&) = delete;
  ~Kzqm() { stop(); }

  // Runs kzqm start NAME --data DIR plus the extra arguments, and waits until
  // it says it is ready. False otherwise, with the reason at the end of log().
  bool start();
  // SIGTERM; the exit code, or -1 when it did not end within 10 s (then SIGKILL).
  int stop();
  // SIGKILL, and waits for the end.
  void kill9();
  // Waits for the server to end by itself (after kzqm stop); its exit code.
  int wait(std::chrono::milliseconds limit);

  // Another kzqm program than the build's (a benchmark's earlier build).
  void use_binary(std::string path) { binary_ = std::move(path); }
  // Leaves the directory in place when the object goes.
  void keep_dir() { dir_.keep(); }

  const std::string& name() const { return name_; }
  std::string socket() const { return rundir_ + "/" + name_ + ".sock"; }
  const std::string& rundir() const { return rundir_; }
  const std::string& data() const { return data_; }
  const std::string& dir() const { return dir_.path(); }
  // What the server wrote, with what start() found wrong after it.
  std::string log() const { return read_file(log_); }
  pid_t pid() const { return server_ ? server_->pid() : -1; }

 private:
  bool failed(const std::string& why);

  TempDir dir_;
  std::string name_;
  std::vector<std::string> extra_;
  std::string binary_;  // empty: the build's
  std::string rundir_, data_, log_;
  std::optional<Process> server_;
};

}  // namespace kztest

#endif
