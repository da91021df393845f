// The kzsc program against a real kzqm: one command, a script with comments
// and continued lines, a script of endless commands read in little memory,
// each output format parsed back, each exit code, and sessions at a
// pseudo-terminal: history recall, and a queue manager that stops.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using kztest::Kzqm;
using kztest::Process;
using std::chrono::milliseconds;

struct Outcome {
  int rc = -1;
  std::string out, err;
};

// A quote inside the text closes the quoting, adds an escaped quote and opens it again, so it's
// becomes 'it'\''s'. Between single quotes the shell changes nothing, and blanks, parentheses and
// asterisks reach kzsc as written.
std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Text that ends in a newline gives no empty last entry, so the size of the result is the number
// of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Empty fields are kept, including one at the end, and a line without the separator gives one
// field.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = line.find(sep, at)) != std::string::npos; at = next + 1)
    out.push_back(line.substr(at, next - at));
  out.push_back(line.substr(at));
  return out;
}

// Each test has its own queue manager, started before the body runs, so queues defined by one test
// are not there for the next. If the start fails, the body is not run.
class Kzsc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qm_.start()) << qm_.log(); }

  // kzsc with these arguments and this standard input (never a terminal).
  Outcome kzsc(const std::vector<std::string>& args, const std::string& input = "",
           const std::vector<std::string>& env = {}) {
    const std::string in = qm_.dir() + "/stdin", err = qm_.dir() + "/stderr";
    kztest::write_file(in, input);
    ::unlink(err.c_str());
    // Only the arguments are quoted. The path of the program and that of the input file go in
    // bare, so they must not contain blanks or characters the shell treats as special.
    std::string line = KZSC_BINARY;
    for (const std::string& a : args) line += " " + sh_quote(a);
    line += " < " + in;
    Process p({"/bin/sh", "-c", line}, {.env = env, .out = "", .err = err});
    Outcome r;
    // The output is read to its end before the exit is awaited. The other way round, a child with
    // more output than a pipe holds would block and not exit.
    EXPECT_TRUE(p.read_all(r.out, milliseconds(30000))) << line;
    r.rc = p.wait_exit(milliseconds(10000));
    // By now the process has ended, so the file holds all it wrote to standard error.
    r.err = kztest::read_file(err);
    return r;
  }

  Kzqm qm_{"QMSH"};
};

TEST_F(Kzsc, OneCommandPrintsItsResponseLines) {
  Outcome r = kzsc({"QMSH", "DEFINE QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in')"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "KZS0020I Queue APP.IN defined\n");
  // The words of a command may come apart; the padding of the replies is gone.
  r = kzsc({"QMSH", "DIS", "QUEUE(APP.*)", "DESCR"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "KZS0011I Display of queues matching APP.*\n"
            "QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in')\n"
            "KZS0019I 1 object displayed\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Kzsc, AScriptRunsEachCommandEchoedWithASummary) {
  const std::string script =
      "* queues for the application\n"
      "\n"
      "DEFINE QUEUE(APP.IN) +\n"
      "       TYPE(LOCAL) MAXDEPTH(10) DESCR('two-\n"
      "  blanks')\n"
      "   * an indented comment\n"
      "DEFINE QUEUE(APP.IN) TYPE(LOCAL)\n"
      "DIS QUEUE(APP.IN) MAXDEPTH DESCR\n";
  // The first command spans three input lines and is echoed as one. The second fails because the
  // queue exists by then, and the script still goes on to the third: 3 read, 1 failed, exit code
  // 20.
  const std::string expected =
      "> DEFINE QUEUE(APP.IN) TYPE(LOCAL) MAXDEPTH(10) DESCR('two  blanks')\n"
      "KZS0020I Queue APP.IN defined\n"
      "> DEFINE QUEUE(APP.IN) TYPE(LOCAL)\n"
      "KZS7002E Queue APP.IN already exists; use REPLACE to replace it\n"
      "> DIS QUEUE(APP.IN) MAXDEPTH DESCR\n"
      "KZS0011I Display of queues matching APP.IN\n"
      "QUEUE(APP.IN) TYPE(LOCAL) DESCR('two  blanks') MAXDEPTH(10)\n"
      "KZS0019I 1 object displayed\n"
      "kzsc: 3 commands read, 1 failed\n";
  // From standard input and from a file alike.
  Outcome r = kzsc({"QMSH"}, script);
  EXPECT_EQ(r.rc, 20) << r.err;
  EXPECT_EQ(r.out, expected);
  ASSERT_TRUE(kztest::write_file(qm_.dir() + "/setup.kzsc", script));
  // The first run left APP.IN defined. Without this its DEFINE would fail in the second run, and
  // the outputs could not be equal.
  kzsc({"QMSH", "DELETE QUEUE(APP.IN)"});
  r = kzsc({"QMSH", "-f", qm_.dir() + "/setup.kzsc"});
  EXPECT_EQ(r.rc, 20) << r.err;
  EXPECT_EQ(r.out, expected);

  // A command still continued at the end is not sent, and counts as failed.
  r = kzsc({"QMSH"}, "PING QMGR\nDIS +\n");
  EXPECT_EQ(r.rc, 20);
  // The unfinished DIS has no echo line, yet it is in both numbers of the summary.
  EXPECT_EQ(r.out,
            "> PING QMGR\nKZS0001I Queue manager QMSH is running\n"
            "kzsc: 2 commands read, 1 failed\n");
  EXPECT_NE(r.err.find("goes on past the end of the input"), std::string::npos) << r.err;
}

// kzsc QMSH reading a script from a pipe: count times chunk, then tail. Its
// outcome, and the most memory it held (KiB), or -1 when it did not end.
Outcome kzsc_fed(const std::string& dir, const std::string& chunk, size_t count,
                 const std::string& tail, long& max_rss_kib) {
  const std::string out = dir + "/fed.out", err = dir + "/fed.err";
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || e < 0 || ::dup2(p[0], 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    ::execl(KZSC_BINARY, KZSC_BINARY, "QMSH", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[0]);
  ::signal(SIGPIPE, SIG_IGN);  // a kzsc that ends early fails the checks, not the test program
  auto put = [&](const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(p[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  bool open = true;
  for (size_t i = 0; open && i < count; ++i) open = put(chunk);
  if (open) put(tail);
  ::close(p[1]);
  Outcome r;
  max_rss_kib = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, WNOHANG, &ru) == pid) {
      r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      max_rss_kib = ru.ru_maxrss;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  r.out = kztest::read_file(out);
  r.err = kztest::read_file(err);
  return r;
}

// However much a command goes on, kzsc keeps only as much of it as may be
// sent, refuses it with its length, and goes on with the next.
TEST_F(Kzsc, ACommandOverTheLimitIsRefusedInLittleMemory) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kFed = 64 * kMiB;  // before, kzsc held all of it, and more
  const std::string line = "DIS QMGR +\n";  // adds "DIS QMGR " to the command
  std::string continued;
  while (continued.size() < kMiB) continued += line;
  const size_t lines = kFed / continued.size() * (continued.size() / line.size());
  struct Case {
    const char* what;
    std::string chunk;
    std::string tail;
    size_t length;    // of the refused command
    const char* end;  // of standard output
  } cases[] = {
      {"endless continued lines", continued, "ALL\nPING QMGR\n",
       lines * 9 + 3,
       "KZS0001I Queue manager QMSH is running\nkzsc: 2 commands read, 1 failed\n"},
      {"NUL bytes", std::string(kMiB, '\0'), "\nPING QMGR\n", kFed,
       "KZS0001I Queue manager QMSH is running\nkzsc: 2 commands read, 1 failed\n"},
      {"one line without a newline", std::string(kMiB, 'A'), "", kFed,
       "kzsc: 1 command read, 1 failed\n"},
  };
  for (const Case& c : cases) {
    long max_rss_kib = 0;
    const Outcome r = kzsc_fed(qm_.dir(), c.chunk, kFed / c.chunk.size(), c.tail, max_rss_kib);
    EXPECT_EQ(r.rc, 20) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "kzsc: command of " + std::to_string(c.length) +
                         " characters is longer than 5000\n")
        << c.what;
    const std::string end = r.out.substr(r.out.size() - std::min(r.out.size(), std::strlen(c.end)));
    EXPECT_EQ(end, c.end) << c.what << ", " << r.out.size() << " bytes of output";
    EXPECT_GT(max_rss_kib, 0) << c.what;
    EXPECT_LT(max_rss_kib, 40 * 1024) << c.what << ": " << max_rss_kib << " KiB";
  }
}

TEST_F(Kzsc, EachFormatReadsBack) {
  const std::string script =
      "DEFINE QUEUE(F.A) TYPE(LOCAL) DESCR('It''s (x)')\n"
      "DEFINE QUEUE(F.B) TYPE(ALIAS) TARGET(F.A)\n"
      "DIS QUEUE(F.*) DESCR\n"
      "DISPALY QMGR\n";
  Outcome r = kzsc({"QMSH", "--format", "json"}, script);
  EXPECT_EQ(r.rc, 20) << r.err;
  std::vector<nlohmann::json> records;
  // Each line must be a JSON document of its own, since parse throws on anything else.
  for (const std::string& l : lines_of(r.out)) records.push_back(nlohmann::json::parse(l));
  // Twelve records: four commands, a message for each of the two DEFINEs, two messages around two
  // objects for DIS, the error for the last command, and the summary. The indexes below count on
  // this order.
  ASSERT_EQ(records.size(), 12u) << r.out;
  // The command record repeats the text as it was typed, with the quote still doubled. The object
  // record below holds the plain value, It's (x).
  EXPECT_EQ(records[0],
            (nlohmann::json{{"type", "command"},
                            {"text", "DEFINE QUEUE(F.A) TYPE(LOCAL) DESCR('It''s (x)')"}}));
  EXPECT_EQ(records[1], (nlohmann::json{{"type", "message"},
                                        {"id", "KZS0020I"},
                                        {"severity", "I"},
                                        {"text", "Queue F.A defined"}}));
  EXPECT_EQ(records[6]["type"], "object");
  EXPECT_EQ(records[6]["attributes"],
            (nlohmann::json{{"QUEUE", "F.A"}, {"TYPE", "LOCAL"}, {"DESCR", "It's (x)"}}));
  EXPECT_EQ(records[7]["attributes"]["TYPE"], "ALIAS");
  EXPECT_EQ(records[10]["severity"], "E");
  EXPECT_EQ(records[10]["text"], "Unknown command DISPALY; did you mean DISPLAY?");
  EXPECT_EQ(records[11], (nlohmann::json{{"type", "summary"}, {"commands", 4}, {"failed", 1}}));

  r = kzsc({"QMSH", "--format", "tsv"}, "DIS QUEUE(F.*) DESCR\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines_of(r.out)) rows.push_back(split(l, '\t'));
  // The empty description of F.B is still a field, "DESCR=", so an attribute that was asked for
  // does not vanish when it has no value.
  const std::vector<std::vector<std::string>> expected = {
      {"command", "DIS QUEUE(F.*) DESCR"},
      {"message", "KZS0011I", "I", "Display of queues matching F.*"},
      {"object", "QUEUE=F.A", "TYPE=LOCAL", "DESCR=It's (x)"},
      {"object", "QUEUE=F.B", "TYPE=ALIAS", "DESCR="},
      {"message", "KZS0019I", "I", "2 objects displayed"},
      {"summary", "1", "0"},
  };
  EXPECT_EQ(rows, expected) << r.out;

  // -q: the object lines alone; a warning or error still reaches standard error.
  r = kzsc({"QMSH", "-q", "--format", "tsv", "DIS QUEUE(F.*)"});
  EXPECT_EQ(r.out, "object\tQUEUE=F.A\tTYPE=LOCAL\nobject\tQUEUE=F.B\tTYPE=ALIAS\n");
  r = kzsc({"QMSH", "-q", "DIS QUEUE(NONE.*)"});
  // Leaving out the messages with -q does not change the exit code, which still reports the
  // warning.
  EXPECT_EQ(r.rc, 10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "KZS5001W No queue matches NONE.*\n");
}

TEST_F(Kzsc, ExitCodesSayHowItWent) {
  // The fixture's queue manager keeps running meanwhile. Pointing KZ_RUNDIR at an empty directory
  // is what hides it from this one kzsc.
  const std::string empty_rundir = qm_.dir() + "/nothing-runs-here";
  ASSERT_EQ(::mkdir(empty_rundir.c_str(), 0700), 0);
  // The exit codes rank the outcome: 0 for information, 10 for a warning, 20 for a failed command,
  // 30 for no connection. In the script case the warning comes first and a successful PING after
  // it, and the result is still 10. Wrong arguments and an unreadable file give 2.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    int rc;
    const char* err;  // a part of standard error
    bool usage = false;  // points to --help
  } cases[] = {
      {"information only", {"QMSH", "PING QMGR"}, "", {}, 0, ""},
      {"waiting without limit", {"QMSH", "-t", "0", "PING QMGR"}, "", {}, 0, ""},
      {"a warning", {"QMSH", "DIS QUEUE(NONE.*)"}, "", {}, 10, ""},
      {"a failed command", {"QMSH", "DEL QUEUE(NONE)"}, "", {}, 20, ""},
      {"the worst of a script", {"QMSH"}, "DIS QUEUE(NONE.*)\nPING QMGR\n", {}, 10, ""},
      {"no such queue manager", {"QMNONE", "PING QMGR"}, "", {}, 30, "QMNONE"},
      {"no queue manager running", {"QMSH", "PING QMGR"}, "",
       {"KZ_RUNDIR=" + empty_rundir}, 30, "cannot connect to queue manager QMSH"},
      {"no queue manager named", {}, "", {}, 2, "qmgr is required", true},
      {"an unknown format", {"QMSH", "--format", "xml", "PING QMGR"}, "", {}, 2,
       "must be text, tsv or json", true},
      {"an unknown option", {"QMSH", "--colour", "PING QMGR"}, "", {}, 2, "--colour", true},
      {"a bad timeout", {"QMSH", "-t", "-1", "PING QMGR"}, "", {}, 2, "--timeout", true},
      {"a command and a file", {"QMSH", "-f", "x", "PING QMGR"}, "", {}, 2, "one or the other",
       true},
      {"a file that cannot be read", {"QMSH", "-f", "/nonexistent/x"}, "", {}, 2,
       "cannot read /nonexistent/x"},
  };
  for (const Case& c : cases) {
    Outcome r = kzsc(c.args, c.input, c.env);
    EXPECT_EQ(r.rc, c.rc) << c.what << ": " << r.err;
    // An empty err is found in any text, so those cases rest on the exit code and on the missing
    // pointer to --help.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    // Checked both ways: the hint must be there for wrong arguments and absent otherwise. The
    // unreadable file also exits with 2, but shows no hint.
    EXPECT_EQ(r.err.find("kzsc --help") != std::string::npos, c.usage) << c.what;
  }
}

// kzsc on a pseudo-terminal, as an administrator types at it.
class Terminal {
 public:
  // The child gets the pseudo-terminal as its standard input, output and error alike, so error
  // messages turn up in seen_ among the rest.
  explicit Terminal(const std::string& qmgr) {
    winsize ws{};
    ws.ws_row = 40;
    // The commands typed in these tests are far shorter than 200 columns, so they are not wrapped
    // in the middle of a text that is waited for.
    ws.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm", 1);
      ::execl(KZSC_BINARY, KZSC_BINARY, qmgr.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // A copy would signal the same child and close the same descriptor a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (pid_ > 0 && kztest::wait_exit(pid_, milliseconds(0)) == -1) {
      ::kill(pid_, SIGKILL);
      // The killed child has to be waited for as well, or it would remain as a zombie while the
      // tests run on.
      kztest::wait_exit(pid_, milliseconds(5000));
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // ASSERT_EQ needs a function that returns void, and its failure leaves this function only, not
  // the test that called it. Enter is typed as \r.
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until what has been seen count times in all the output so far.
  bool wait_for(const std::string& what, int count = 1) {
    // One deadline holds for the whole call. The time left shrinks with each turn, so output that
    // trickles in cannot stretch the 20 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (occurrences(what) < count) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      // This also keeps a negative time from poll, which would take it as a wait without limit.
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      // When the child has ended, reading the master side gives an error or nothing more. What was
      // read before stays in seen_ for the failure message.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Counts over everything since the start, the echo of typed keys included, and overlapping
  // matches count too.
  int occurrences(const std::string& what) const {
    int n = 0;
    for (size_t at = seen_.find(what); at != std::string::npos; at = seen_.find(what, at + 1)) ++n;
    return n;
  }
  const std::string& seen() const { return seen_; }
  int wait_exit() { return kztest::wait_exit(pid_, milliseconds(10000)); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  // This only grows, which is why the tests ask for the second or third prompt by number and not
  // for a new one.
  std::string seen_;
};

TEST_F(Kzsc, AtATerminalCommandsAreEditedRecalledAndEndWithQuit) {
  Terminal t("QMSH");
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("QMSH> ")) << t.seen();
  t.type("dis qmgr cmdq\r");
  // The command was typed in lower case, so its echo cannot be mistaken for this answer.
  ASSERT_TRUE(t.wait_for("QMNAME(QMSH) CMDQ(SYSTEM.ADMIN.COMMAND.QUEUE)")) << t.seen();
  ASSERT_TRUE(t.wait_for("QMSH> ", 2)) << t.seen();

  // The up arrow brings the last command back.
  t.type("\x1b[A\r");
  // The recalled command gives the same answer again, so only the count of 2 shows that it was
  // really sent. ESC [ A is what an xterm sends for the up arrow.
  ASSERT_TRUE(t.wait_for("QMSH) CMDQ(SYSTEM.ADMIN.COMMAND.QUEUE)", 2)) << t.seen();
  ASSERT_TRUE(t.wait_for("QMSH> ", 3)) << t.seen();

  // Line editing: the word mistyped is mended before the line is sent.
  t.type("PING QMGX\x7fR\r");
  // \x7f is the backspace key: it removes the X, and R takes its place. R is no hexadecimal digit,
  // so the escape ends before it.
  ASSERT_TRUE(t.wait_for("KZS0001I Queue manager QMSH is running")) << t.seen();

  // help lists the commands and the attributes of the language's tables.
  t.type("help\r");
  // The words below are looked up without waiting, so the help must have printed them by the time
  // this line is seen.
  ASSERT_TRUE(t.wait_for("quit: the end")) << t.seen();
  for (const char* word : {"DISPLAY (DIS)", "CLEAR", "MAXDEPTH", "DEFTYPE", "CONNS"})
    EXPECT_NE(t.seen().find(word), std::string::npos) << word << "\n" << t.seen();

  // A continued command, then the end.
  t.type("dis +\r");
  // The prompt ends in + and not in > while a command is being continued.
  ASSERT_TRUE(t.wait_for("QMSH+ ")) << t.seen();
  t.type("queue(nothing.*)\r");
  // The name typed as nothing.* comes back in upper case, so this text too can only be the answer.
  ASSERT_TRUE(t.wait_for("KZS5001W No queue matches NOTHING.*")) << t.seen();
  t.type("quit\r");
  // The worst answer of the session, a warning.
  EXPECT_EQ(t.wait_exit(), 10) << t.seen();
}

TEST_F(Kzsc, AQueueManagerThatStopsEndsTheSessionWith30) {
  Terminal t("QMSH");
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("QMSH> ")) << t.seen();
  t.type("ping qmgr\r");
  ASSERT_TRUE(t.wait_for("KZS0001I Queue manager QMSH is running")) << t.seen();
  ASSERT_TRUE(t.wait_for("QMSH> ", 2)) << t.seen();
  // The second prompt was awaited first, so no exchange is under way when the queue manager stops,
  // and it is the next put that meets the failure.
  EXPECT_EQ(qm_.stop(), 0);
  t.type("ping qmgr\r");
  EXPECT_TRUE(t.wait_for("kzsc: cannot put the command: ")) << t.seen();
  // No quit is typed: the session ends by itself, and the lost connection decides the exit code
  // although the first ping succeeded.
  EXPECT_EQ(t.wait_exit(), 30) << t.seen();
}

}  // namespace
