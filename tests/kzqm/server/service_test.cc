// kzqm under a service manager and beside logrotate, as a real process:
// readiness on a real notify socket, the log's promised lines, the log
// file reopened on SIGHUP, and standard error alone under the journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "process.h"
#include "raw_exchange.h"

namespace {

using kztest::Kzqm;
using kztest::Process;
using kztest::read_file;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls every 20 ms. The condition is tested before the clock, so it gets at least one try even
// with a limit of zero, and the time spent inside ready can carry the wait past the limit.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(20000);
  }
  return true;
}

// The datagram socket a service manager listens on for its services' news.
class NotifySocket {
 public:
  // Binding in the constructor lets a test have the socket in place before it starts the server. A
  // constructor cannot return a failure, so it is kept for bound().
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next message, empty when none comes within the limit.
  std::string next(int seconds) {
    // Set anew for each call. The limit must be above 0, because a zero timeval switches the
    // timeout off and recv would wait without end.
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // On a datagram socket one recv takes exactly one message, so two notifications cannot run
    // together.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Whether anything has come already.
  bool empty() {
    char c;
    // MSG_PEEK leaves the message queued for next(), and MSG_DONTWAIT makes an empty queue fail at
    // once instead of waiting.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A kzqm started by hand, its run directory private, as a service would.
struct Started {
  // The caller creates dir/run with mode 0700 beforehand. Standard output goes to dir/out, and
  // standard error to a file only when err names one.
  explicit Started(const kztest::TempDir& dir, const std::vector<std::string>& env,
                   const std::string& err = "")
      : socket(dir.path() + "/run/QMS.sock"),
        data(dir.path() + "/data"),
        server({KZQM_BINARY, "start", "QMS", "--data", data, "--listen", "unix:" + socket},
               {.env = env, .out = dir.path() + "/out", .err = err}) {}
  // Both strings must stay declared ahead of server. Members are built in declaration order, and
  // the server's command line reads them.
  std::string socket, data;
  Process server;
};

TEST(KzqmService, ReadinessComesOnceTheListenerServesAndStoppingOnStop) {
  kztest::TempDir dir;
  ::mkdir((dir.path() + "/run").c_str(), 0700);
  // Has to exist before the server starts, or the readiness message would have nowhere to arrive.
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());
  ::setenv("KZ_RUNDIR", (dir.path() + "/run").c_str(), 1);
  ::unsetenv("KZSERVER");
  ::unsetenv("KZCONNTAB");
  Started qm(dir, {"NOTIFY_SOCKET=" + dir.path() + "/notify"});
  ASSERT_TRUE(qm.server.started()) << qm.server.error();
  const std::string ready = notify.next(30);
  ASSERT_TRUE(has(ready, "READY=1")) << "got '" << ready << "'";
  EXPECT_TRUE(has(ready, "STATUS=queue manager QMS ready")) << ready;
  // Told ready, a client is served at once.
  kztest::ExchangeResult r = kztest::run_exchange("QMS", "PING QMGR");
  EXPECT_EQ(r.failed, "") << r.reason;
  EXPECT_EQ(r.reply_cc, 0);
  // With nothing queued after the ping, the next message read must be the one caused by SIGTERM.
  EXPECT_TRUE(notify.empty()) << "one message while it runs";
  qm.server.kill(SIGTERM);
  EXPECT_EQ(notify.next(30), "STOPPING=1");
  EXPECT_EQ(qm.server.wait_exit(std::chrono::seconds(15)), 0);
}

TEST(KzqmService, ANotifySocketThatIsNotThereChangesNothing) {
  kztest::TempDir dir;
  ::mkdir((dir.path() + "/run").c_str(), 0700);
  Started qm(dir, {"NOTIFY_SOCKET=" + dir.path() + "/none"});
  // With no notify socket to listen on, the ready line in the output is the sign that start-up
  // went through.
  ASSERT_TRUE(qm.server.wait_until([&] { return has(read_file(dir.path() + "/out"), "ready"); },
                                   std::chrono::seconds(30)))
      << read_file(dir.path() + "/out");
  qm.server.kill(SIGTERM);
  EXPECT_EQ(qm.server.wait_exit(std::chrono::seconds(15)), 0);
}

TEST(KzqmLog, EveryPromisedLineIsInTheFile) {
  // Starts and stops the same server twice on one data directory, so a single log holds a run that
  // creates the queue manager and one that only opens it.
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  ASSERT_EQ(qm.stop(), 0);
  ASSERT_TRUE(qm.start()) << qm.log();
  ASSERT_EQ(qm.stop(), 0);
  const std::string log = read_file(qm.data() + "/kzqm.log");
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"creation", "kzqm[QMT] created queue manager QMT in " + qm.data()},
      {"the quick check", "quick integrity check of " + qm.data() + "/qm.db: ok"},
      {"opening", "opened queue manager QMT: "},
      {"the listener", "listening on unix:" + qm.socket()},
      {"readiness", "queue manager QMT ready"},
      {"the signal", "signal SIGTERM"},
      {"stopping", "kzqm[QMT] stopping"},
      {"stopped", "kzqm[QMT] stopped"},
  };
  for (const Case& c : cases) EXPECT_TRUE(has(log, c.line)) << c.what << ":\n" << log;
  // The second start opened what the first created.
  const size_t second = log.find("opened queue manager", log.find("stopped"));
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find("created", log.find("stopped")), std::string::npos) << log;
}

TEST(KzqmLog, SighupReopensTheFileMovedAway) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::string file = qm.data() + "/kzqm.log";
  const std::string rotated = file + ".1";
  ASSERT_EQ(std::rename(file.c_str(), rotated.c_str()), 0);
  ::kill(qm.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return has(read_file(file), "log file reopened"); },
                         std::chrono::seconds(10)))
      << read_file(rotated);
  EXPECT_EQ(kztest::run_exchange(qm.name(), "PING QMGR").reply_cc, 0);
  ASSERT_EQ(qm.stop(), 0) << "SIGHUP does not stop it";
  const std::string now = read_file(file);
  const std::string old = read_file(rotated);
  struct Case {
    const char* what;
    const std::string& text;
    const char* line;
    bool there;
  };
  const Case cases[] = {
      {"the reopening, in the new file", now, "signal SIGHUP: log file reopened", true},
      {"a command after it", now, "ran PING QMGR", true},
      {"the stop", now, "stopped", true},
      {"the old file has its start", old, "ready", true},
      {"and nothing after the rotation", old, "PING QMGR", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has(c.text, c.line), c.there) << c.what << ":\n" << c.text;
}

TEST(KzqmLog, UnderTheJournalStandardErrorAlone) {
  kztest::TempDir dir;
  ::mkdir((dir.path() + "/run").c_str(), 0700);
  const std::string err = dir.path() + "/journal";
  ASSERT_TRUE(kztest::write_file(err, ""));
  struct stat st{};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  // JOURNAL_STREAM holds device and inode of the stream, joined by a colon. An ordinary file plays
  // the journal here, so its own numbers make the variable match, while "1:1" stands for a value
  // inherited from elsewhere.
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* what;
    std::string journal_stream;
    bool journal;
    const char* on_hup;
  };
  const Case cases[] = {
      {"standard error is the journal's stream", stream, true,
       "signal SIGHUP: logging to standard error, no file to reopen"},
      {"inherited, but standard error is elsewhere", "1:1", false,
       "signal SIGHUP: log file reopened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so both runs create their queue manager and neither finds a log file
    // left by the other.
    kztest::TempDir run;
    // Truncating drops the previous case's lines but keeps the inode. A newly created file could
    // get another one, and the stream value computed above would no longer match.
    ASSERT_EQ(::truncate(err.c_str(), 0), 0);
    ::mkdir((run.path() + "/run").c_str(), 0700);
    Started qm(run, {"JOURNAL_STREAM=" + c.journal_stream}, err);
    ASSERT_TRUE(qm.server.wait_until([&] { return has(read_file(err), "ready"); },
                                     std::chrono::seconds(30)))
        << read_file(err);
    qm.server.kill(SIGHUP);
    EXPECT_TRUE(eventually([&] { return has(read_file(err), c.on_hup); }, std::chrono::seconds(10)))
        << read_file(err);
    qm.server.kill(SIGTERM);
    ASSERT_EQ(qm.server.wait_exit(std::chrono::seconds(15)), 0) << read_file(err);
    // Read after the exit, so the last line is in it. Both cases log to standard error; under the
    // journal the text begins directly with the program's name, otherwise something stands before
    // it.
    const std::string lines = read_file(err);
    EXPECT_TRUE(has(lines, "kzqm[QMS] created queue manager QMS")) << lines;
    EXPECT_TRUE(has(lines, "kzqm[QMS] stopped")) << lines;
    // The journal stamps each line itself.
    EXPECT_EQ(lines.rfind("kzqm[QMS]", 0) == 0, c.journal) << lines;
    // The log file in the data directory exists exactly when standard error is not the journal.
    EXPECT_EQ(::access((qm.data + "/kzqm.log").c_str(), F_OK) == 0, !c.journal);
  }
}

}  // namespace
