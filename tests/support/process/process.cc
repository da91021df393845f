#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kztest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A child's exit or readiness may be noticed this much late.
constexpr milliseconds kPoll{5};

// Follows the shell's convention, so SIGKILL (9) gives 137. Results are never negative, which
// leaves -1 free to mean "not ended".
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This process's environment with each "NAME=value" of extra put over it.
std::vector<std::string> environment(const std::vector<std::string>& extra, bool only) {
  std::vector<std::string> env;
  if (!only)
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& kv : extra) {
    const size_t eq = kv.find('=');
    // The comparison includes the equals sign, so "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHS=1" alone. If extra names a variable twice, the later entry wins.
    if (eq != std::string::npos)
      std::erase_if(env, [&](const std::string& e) { return e.compare(0, eq + 1, kv, 0, eq + 1) == 0; });
    env.push_back(kv);
  }
  return env;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged; the
// closing null ends the array for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&files);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// Polls because waitpid has no timeout. Success reaps the child, so asking again for the same pid
// gives -1; Process therefore stores the status.
int wait_exit(pid_t pid, milliseconds limit) {
  if (pid <= 0) return -1;
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_code(status);
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a limit of 0 still looks once.
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<std::string> within(milliseconds limit, const std::function<std::string()>& what) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return "cannot fork";
  }
  if (child == 0) {
    ::close(p[0]);
    std::string said;
    try {
      said = what();
    } catch (const std::exception& e) {
      said = std::string("threw ") + e.what();  // the child never goes back to the caller
    } catch (...) {
      said = "threw";
    }
    _exit(::write(p[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(p[1]);
  const auto end = Clock::now() + limit;
  std::string said;
  bool ended = false;
  char buf[4096];
  while (!ended) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    pollfd pf{p[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) == 0) break;
    const ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) said.append(buf, static_cast<size_t>(got));
    ended = got <= 0;
  }
  ::close(p[0]);
  if (!ended) ::kill(child, SIGKILL);
  wait_exit(child, milliseconds(5000));
  if (!ended) return std::nullopt;
  return said;
}

// A file that cannot be opened reads as empty, which Kzqm::start relies on when it measures a log
// that does not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is narrowed by the umask and ignored for an existing file, so fchmod
  // sets it exactly. A short write counts as failure.
  const bool ok = ::fchmod(fd, mode) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool can_connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TempDir::TempDir() {
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name into it.
  char tmpl[] = "/tmp/kztest-XXXXXX";
  if (!::mkdtemp(tmpl))
    throw std::runtime_error(std::string("cannot make a temporary directory: ") +
                             std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal without throwing out of the
  // destructor.
  std::error_code ec;
  if (!keep_) std::filesystem::remove_all(path_, ec);
}

Process::Process(const std::vector<std::string>& argv, const Launch& how) {
  if (argv.empty()) {
    error_ = "no program to start";
    return;
  }
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other children; a stray write end would hold back the end
  // of output in read_all. The copy that dup2 makes on descriptor 1 does not inherit the flag.
  if (how.out.empty() && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  SpawnSetup s;
  // A group of its own: a signal meant for the test does not reach the child.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid the group number, which the destructor needs to signal the group.
  posix_spawnattr_setpgroup(&s.attr, 0);
  constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;
  if (how.out.empty()) posix_spawn_file_actions_adddup2(&s.files, pipe_fds[1], 1);
  else posix_spawn_file_actions_addopen(&s.files, 1, how.out.c_str(), kAppend, 0600);
  // Actions run in the order added, so descriptor 1 already points at its target when it is
  // duplicated for standard error.
  if (how.err.empty()) posix_spawn_file_actions_adddup2(&s.files, 1, 2);
  else posix_spawn_file_actions_addopen(&s.files, 2, how.err.c_str(), kAppend, 0600);

  std::vector<std::string> args = argv, env = environment(how.env, how.env_only);
  std::vector<char*> arg_p = pointers(args), env_p = pointers(env);
  // The error comes back as the result, not in errno.
  const int rc = ::posix_spawnp(&pid_, args[0].c_str(), &s.files, &s.attr, arg_p.data(),
                                env_p.data());
  // While the parent held the write end, read_all would not see the end of output.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
  }
}

Process::~Process() {
  // The whole group, so that what the program started goes too; only while
  // the child is unreaped is its number surely still the group's.
  if (started() && !status_) ::kill(-pid_, SIGKILL);
  wait_exit(milliseconds(5000));
  if (out_ >= 0) ::close(out_);
}

void Process::kill(int sig) {
  // Once the child is reaped its number may belong to another process, hence the test of status_.
  if (started() && !status_) ::kill(pid_, sig);
}

bool Process::read_all(std::string& out, milliseconds limit,
                       const std::function<void(const std::string&)>& on_line) {
  if (!started()) return false;
  const auto end = Clock::now() + limit;
  // Text already in out is not passed to on_line. A last line without a newline is added to out
  // but not reported.
  size_t scanned = out.size();
  char buf[65536];
  while (out_ >= 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline test above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (!on_line) continue;
    for (size_t nl; (nl = out.find('\n', scanned)) != std::string::npos; scanned = nl + 1)
      on_line(out.substr(scanned, nl - scanned));
  }
  return true;
}

bool Process::wait_until(const std::function<bool()>& ready, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (started()) {
    // Checked before the exit, so a child that became ready and then ended at once still counts as
    // ready.
    if (ready()) return true;
    if (wait_exit(milliseconds(0)) >= 0 || Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

int Process::wait_exit(milliseconds limit) {
  if (!started()) return -1;
  if (!status_) {
    const int rc = kztest::wait_exit(pid_, limit);
    if (rc < 0) return -1;
    status_ = rc;
  }
  return *status_;
}

// Prepares paths and environment but launches nothing. KZ_RUNDIR belongs to the whole process, so
// the Kzqm built last decides where clients look.
Kzqm::Kzqm(std::string name, std::vector<std::string> extra)
    : name_(std::move(name)), extra_(std::move(extra)) {
  rundir_ = dir_.path() + "/run";
  data_ = dir_.path() + "/data";
  log_ = dir_.path() + "/kzqm.out";
  ::setenv("KZ_RUNDIR", rundir_.c_str(), 1);
  ::unsetenv("KZSERVER");
  ::unsetenv("KZCONNTAB");
  ::unsetenv("KZ_TOKEN_FILE");
}

bool Kzqm::start() {
  // Ends an earlier run first, so that two servers do not share the data directory.
  stop();
  std::vector<std::string> argv = {binary_.empty() ? KZQM_BINARY : binary_, "start", name_,
                                   "--data", data_};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  // The log is appended to across runs; searching from its present end keeps an earlier run's
  // ready line from matching.
  const size_t from = log().size();
  server_.emplace(argv, Launch{.out = log_, .err = ""});
  if (!server_->started()) return failed(server_->error());
  // Ready once this run has said so: its listeners are open by then.
  const std::string ready = "kzqm " + name_ + " ready";
  if (server_->wait_until([&] { return log().find(ready, from) != std::string::npos; },
                          std::chrono::seconds(10)))
    return true;
  const int rc = server_->wait_exit(milliseconds(0));
  return failed(rc < 0 ? "kzqm did not say it was ready within 10 s"
                       : "kzqm ended with " + std::to_string(rc) + " before it was ready");
}

bool Kzqm::failed(const std::string& why) {
  server_.reset();
  std::ofstream(log_, std::ios::app) << "kztest: " << name_ << ": " << why << "\n";
  return false;
}

// Where each thread of a process that does not end waits, for the log.
static std::string thread_states(pid_t pid) {
  std::string out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string t = task.path().string();
    std::string stat = read_file(t + "/stat");
    // The program name may itself contain a parenthesis, so the last one is sought. Three more
    // characters take in the state letter: "12 (kzqm) S 1" becomes "12 (kzqm) S".
    const size_t name_end = stat.rfind(')');
    out += "  thread " + task.path().filename().string() + " " +
           (name_end == std::string::npos ? stat : stat.substr(0, name_end + 3)) + " in " +
           read_file(t + "/wchan") + "\n";
  }
  return out;
}

int Kzqm::stop() {
  if (!server_) return 0;
  server_->kill(SIGTERM);
  const int rc = server_->wait_exit(std::chrono::seconds(10));
  // The thread states must be read before the reset below, while the process still exists.
  if (rc < 0)
    std::ofstream(log_, std::ios::app) << "kztest: " << name_
                                       << " did not end within 10 s of SIGTERM; its threads:\n"
                                       << thread_states(server_->pid());
  server_.reset();  // kills what did not end
  return rc;
}

// Gives the server no chance to shut down in order; its data and log remain, so start() can run it
// again on them.
void Kzqm::kill9() {
  if (!server_) return;
  server_->kill(SIGKILL);
  server_->wait_exit(std::chrono::seconds(5));
  server_.reset();
}

int Kzqm::wait(milliseconds limit) {
  if (!server_) return -1;
  const int rc = server_->wait_exit(limit);
  // After a timeout the server is kept, so the caller can wait again or call stop().
  if (rc >= 0) server_.reset();
  return rc;
}

}  // namespace kztest
