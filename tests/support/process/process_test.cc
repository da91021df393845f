// The launcher every test that runs a program stands on: what a child's end
// looks like, where its output goes, that no child outlives its deadline,
// and that a queue manager that does not start says why.
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Process, EndsOutputAndEnvironment) {
  kztest::TempDir dir;
  const std::string file = dir.path() + "/out";
  struct Case {
    const char* what;
    std::string script;
    kztest::Launch how;
    // The shell in the second case kills itself through $$ with signal 9, so 128 + 9 = 137 is
    // expected.
    int rc;
    std::string out;   // from the pipe
    std::string file;  // what the file then holds
  } cases[] = {
      {"exit code", "echo a; exit 3", {}, 3, "a\n", ""},
      {"a signal is 128 + its number", "kill -9 $$", {}, 137, "", ""},
      {"standard error dropped by default", "echo out; echo err >&2", {}, 0, "out\n", ""},
      {"standard error with standard output", "echo out; echo err >&2", {.err = ""}, 0,
       "out\nerr\n", ""},
      {"standard error to a file", "echo err >&2", {.err = file}, 0, "", "err\n"},
      {"both to a file", "echo out; echo err >&2", {.out = file, .err = ""}, 0, "",
       "out\nerr\n"},
      {"a variable put over the environment", "echo $KZTEST_A $HOME",
       {.env = {"KZTEST_A=1", "HOME=/nowhere"}}, 0, "1 /nowhere\n", ""},
      {"the whole environment", "echo \"$KZTEST_A|$HOME\"",
       {.env = {"KZTEST_A=2"}, .env_only = true}, 0, "2|\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Launch appends to its files, so text left by one case would show up in the next: "err\n"
    // from the fifth would stand before the sixth's "out\nerr\n". Cases that write no file expect
    // "", which is what read_file gives for a missing one.
    std::filesystem::remove(file);
    kztest::Process p({"/bin/sh", "-c", c.script}, c.how);
    ASSERT_TRUE(p.started()) << p.error();
    std::string out;
    // With how.out set there is no pipe to drain; out stays empty, as those cases expect.
    if (c.how.out.empty()) {
      EXPECT_TRUE(p.read_all(out, 10s));
    }
    EXPECT_EQ(p.wait_exit(10s), c.rc);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(kztest::read_file(file), c.file);
  }
}

TEST(Process, LinesArriveWhileTheProgramRuns) {
  kztest::Process p({"/bin/sh", "-c", "echo one; echo two; printf three"});
  std::vector<std::string> lines;
  std::string out;
  ASSERT_TRUE(p.read_all(out, 10s, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(out, "one\ntwo\nthree");
  // "three" has no newline after it, so it reaches out but is never handed over as a line.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

// A program that does not end is given up on at the deadline and killed when
// its object goes.
TEST(Process, DeadlinesHoldAndTheChildGoesWithItsObject) {
  pid_t pid = -1;
  {
    kztest::Process p({"sleep", "60"});
    ASSERT_TRUE(p.started()) << p.error();
    pid = p.pid();
    std::string out;
    const auto t0 = Clock::now();
    // sleep writes nothing and holds the pipe open, so only the limit can end this read.
    EXPECT_FALSE(p.read_all(out, 200ms));
    EXPECT_EQ(p.wait_exit(100ms), -1);
    EXPECT_FALSE(p.wait_until([] { return false; }, 100ms));
    // The three limits add up to 400 ms; 5 s leaves room for a slow machine yet stays far below
    // the 60 s the child would sleep.
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  // Signal 0 only asks whether the pid exists. A killed child that was not reaped would still be
  // found, so this checks the reaping as well as the kill.
  EXPECT_NE(::kill(pid, 0), 0) << "still there after its object went";
}

// A call in a child: what it returned, or nothing once it overran.
TEST(Process, WithinGivesUpOnACallThatDoesNotReturn) {
  EXPECT_EQ(kztest::within(5s, [] { return std::string("done"); }), "done");
  const auto t0 = Clock::now();
  EXPECT_EQ(kztest::within(200ms, [] {
              ::pause();
              return std::string("woke");
            }),
            std::nullopt);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Process, AProgramThatCannotStartSaysWhy) {
  kztest::Process p({"/no/such/program"});
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.error(), "cannot start /no/such/program: No such file or directory");
  std::string out;
  EXPECT_FALSE(p.read_all(out, 1s));
  // With no child there is no exit code, so the result is the same -1 as for one still running.
  EXPECT_EQ(p.wait_exit(1s), -1);
}

TEST(Kzqm, StartsStopsAndSaysWhyItDidNotStart) {
  kztest::Kzqm qm("QMP");
  ASSERT_TRUE(qm.start()) << qm.log();
  EXPECT_TRUE(kztest::can_connect_unix(qm.socket()));
  EXPECT_EQ(qm.stop(), 0);
  EXPECT_FALSE(kztest::can_connect_unix(qm.socket()));

  // The same name as qm, which still exists, but on a temporary directory of its own, so the two
  // share neither data nor socket.
  kztest::Kzqm bad("QMP", {"--no-such-option"});
  EXPECT_FALSE(bad.start());
  // The log must hold both the option the server was given and the line start() adds about how the
  // server ended.
  EXPECT_NE(bad.log().find("--no-such-option"), std::string::npos) << bad.log();
  EXPECT_NE(bad.log().find("kztest: QMP: kzqm ended with "), std::string::npos) << bad.log();
  EXPECT_EQ(bad.pid(), -1);
}

}  // namespace
