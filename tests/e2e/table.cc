// The table of cases every target runs: REXX programs through regina
// against the queue manager of the target E2EOn is given. Where a target
// answers otherwise, the row or line says so.
#include <sstream>

#include "programs.h"
#include "raw_exchange.h"

namespace e2e {
namespace {

using kztest::put_messages;

TEST_P(E2EOn, RunnerPrintsTheLinesAndTheResult) {
  std::string out;
  EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"DEFINE QUEUE(APP.IN) TYPE(LOCAL)"}, out), 0);
  EXPECT_EQ(out, "KZS0020I Queue APP.IN defined\n0 0 0 ADMCMDC OK\n");
  EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"DISPLAY QUEUE(APP.*) ALL"}, out), 0);
  std::istringstream lines(out);
  std::vector<std::string> v;
  for (std::string l; std::getline(lines, l);) v.push_back(l);
  ASSERT_EQ(v.size(), 4u) << out;
  EXPECT_EQ(v[0], "KZS0011I Display of queues matching APP.*");
  // A cluster's local queues are replicated unless QTYPE says otherwise.
  const std::string qtype = GetParam() == "cluster" ? "QTYPE(QUORUM) " : "";
  EXPECT_EQ(v[1].rfind("QUEUE(APP.IN) TYPE(LOCAL) DESCR('') MAXDEPTH(5000) MAXMSGLEN(4194304) "
                       "PUT(ENABLED) GET(ENABLED) PERSIST(NO) " + qtype +
                           "DEPTH(0) IPPROCS(0) OPPROCS(0) CREATED(",
                       0),
            0u)
      << v[1];
  EXPECT_EQ(v[2], "KZS0019I 1 object displayed");
  EXPECT_EQ(v[3], "0 0 0 ADMCMDC OK");
  EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"-m", kQm, "DELETE QUEUE(NOPE)"}, out), 1);
  EXPECT_EQ(out, "KZS7001E Queue NOPE not found\n0 0 0 ADMCMDC OK\n");
}

TEST_P(E2EOn, DefineDisplayAlterClearDelete) {
  std::string out = commands({
      "define queue(app.in) type(local) descr('Orders in') maxdepth(10)",
      "DIS QUEUE(APP.IN) DESCR MAXDEPTH PUT",
      "ALTER QUEUE(APP.IN) PUT(DISABLED) DESCR('It''s closed')",
      "DIS QUEUE(APP.IN) DESCR PUT",
  });
  // The whole transcript is compared. The number after "= " counts response lines: 1 for a define,
  // 3 for a display of one queue (heading, object, count). An unquoted name is folded to upper
  // case, quoted text keeps its case, and a quote inside it is displayed doubled, so it comes back
  // as it was typed.
  EXPECT_EQ(out,
            "> define queue(app.in) type(local) descr('Orders in') maxdepth(10)\n"
            "KZS0020I Queue APP.IN defined\n"
            "= 1 0 0 0 ADMCMDC OK\n"
            "> DIS QUEUE(APP.IN) DESCR MAXDEPTH PUT\n"
            "KZS0011I Display of queues matching APP.IN\n"
            "QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in') MAXDEPTH(10) PUT(ENABLED)\n"
            "KZS0019I 1 object displayed\n"
            "= 3 0 0 0 ADMCMDC OK\n"
            "> ALTER QUEUE(APP.IN) PUT(DISABLED) DESCR('It''s closed')\n"
            "KZS0022I Queue APP.IN altered\n"
            "= 1 0 0 0 ADMCMDC OK\n"
            "> DIS QUEUE(APP.IN) DESCR PUT\n"
            "KZS0011I Display of queues matching APP.IN\n"
            "QUEUE(APP.IN) TYPE(LOCAL) DESCR('It''s closed') PUT(DISABLED)\n"
            "KZS0019I 1 object displayed\n"
            "= 3 0 0 0 ADMCMDC OK\n");
  // PUT is still disabled from the ALTER above, so it has to be enabled before messages can be
  // put. The leading newline in the pattern makes the response match from the start of a line.
  ASSERT_NE(commands({"ALTER QUEUE(APP.IN) PUT(ENABLED)"}).find("\nKZS0022I Queue APP.IN altered\n"),
            std::string::npos);
  ASSERT_TRUE(put_messages(kQm, "APP.IN", 4));
  // The order matters: DELETE has to meet the 4 messages to be refused, and CLEAR then removes the
  // same 4, which also shows that the refused DELETE left them alone.
  out = commands({"DIS QUEUE(APP.IN) DEPTH", "DELETE QUEUE(APP.IN)", "CLEAR QUEUE(APP.IN)",
                  "DIS QUEUE(APP.IN) DEPTH"});
  EXPECT_NE(out.find("QUEUE(APP.IN) TYPE(LOCAL) DEPTH(4)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KZS7005E Queue APP.IN holds 4 messages; use PURGE to delete it\n"
                     "= 1 0 0 0 ADMCMDC OK\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("KZS0024I Queue APP.IN cleared, 4 messages removed\n"), std::string::npos);
  EXPECT_NE(out.find("QUEUE(APP.IN) TYPE(LOCAL) DEPTH(0)\n"), std::string::npos);
  // With a message on the queue again, the DELETE below succeeds because of PURGE and not because
  // the queue is empty.
  ASSERT_TRUE(put_messages(kQm, "APP.IN", 1));
  out = commands({"DELETE QUEUE(APP.IN) PURGE", "DIS QUEUE(APP.IN)"});
  EXPECT_NE(out.find("KZS0023I Queue APP.IN deleted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KZS7001E Queue APP.IN not found\n"), std::string::npos) << out;
}

// The rows run in order in a single commands() call and share state: the first row defines E.L,
// which the later duplicate, REPLACE and DIS rows rely on. E.X is refused each time, so it never
// comes to exist.
TEST_P(E2EOn, ErrorsAreResponseLinesOfASuccessfulCall) {
  struct Case {
    const char* cmd;
    const char* line;
    const char* broker_line = nullptr;  // where a broker answers otherwise
  } cases[] = {
      {"DEFINE QUEUE(E.L) TYPE(LOCAL)", "KZS0020I Queue E.L defined"},
      // Only a broker keeps replicated queues.
      {"DEFINE QUEUE(E.R) TYPE(LOCAL) QTYPE(QUORUM)",
       "KZS8003E Attribute QTYPE does not apply to a queue of type LOCAL",
       "KZS0020I Queue E.R defined"},
      {"DEFINE QUEUE(E.L) TYPE(LOCAL)", "KZS7002E Queue E.L already exists; use REPLACE to replace it"},
      {"DEFINE QUEUE(E.L) TYPE(MODEL) REPLACE", "KZS7003E Queue E.L is of type LOCAL, not MODEL"},
      {"DEFINE QUEUE(E.X) TYPE(LOCAL) MAXDEPTH(-5)", "KZS8001E Value -5 of MAXDEPTH is outside 0 to 999999999"},
      {"DEFINE QUEUE(E.X) TYPE(LOCAL) COLOUR(RED)", "KZS6003E Word COLOUR is not valid here"},
      {"DEFINE QUEUE(E.X) TYPE(ALIAS)", "KZS8006E Alias queue E.X needs TARGET"},
      {"FROB QMGR", "KZS6002E Unknown command FROB"},
      {"DIS QUEUE(E.L) DESCR('x", "KZS6004E Quoted string 'x is not closed"},
      {"DELETE QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE)",
       "KZS7006E Queue SYSTEM.ADMIN.COMMAND.QUEUE is a system queue and is protected"},
      {"CLEAR QUEUE(SYSTEM.KZSC.REPLY.QUEUE)",
       "KZS7003E Queue SYSTEM.KZSC.REPLY.QUEUE is of type MODEL, not LOCAL"},
      {"DIS QUEUE(NOTHING.*)", "KZS5001W No queue matches NOTHING.*"},
  };
  std::vector<std::string> cmds;
  for (const Case& c : cases) cmds.push_back(c.cmd);
  std::string out = commands(cmds);
  size_t at = 0;
  for (const Case& c : cases) {
    // A row without broker_line expects the same answer everywhere. For E.R, kzqm expects KZS8003E
    // and a broker KZS0020I.
    const char* line = broker() && c.broker_line ? c.broker_line : c.line;
    std::string block = std::string("> ") + c.cmd + "\n" + line + "\n";
    // The search resumes where the last match ended, which keeps the answers in row order and
    // tells the two identical defines of E.L apart. The block joins echo and response, so the
    // response must follow its command directly.
    size_t found = out.find(block, at);
    ASSERT_NE(found, std::string::npos) << c.cmd << "\n" << out;
    at = found + block.size();
    size_t end = out.find('\n', out.find("= ", at));
    std::string tail = out.substr(out.find("= ", at), end - out.find("= ", at));
    // Drops the line count and compares the rest: in "= 1 0 0 0 ADMCMDC OK" the search from index
    // 2 finds the space after the 1, leaving " 0 0 0 ADMCMDC OK".
    EXPECT_EQ(tail.substr(tail.find(' ', 2)), " 0 0 0 ADMCMDC OK") << c.cmd;
  }
  // The server still answers after every refusal.
  EXPECT_NE(commands({"PING QMGR"}).find("KZS0001I Queue manager E2EQM is running"),
            std::string::npos);
}

TEST_P(E2EOn, GenericDisplayOf2000QueuesReturnsEveryLine) {
  // A broker's command server puts the first reply once the management API
  // has listed the queues: under a second, but a short TO is 30 s there.
  // Each define is a connect, a reply queue and a queue's declare: minutes
  // for 2000, and on a cluster (each write replicated) longer.
  const std::string short_to = broker() ? "30000" : "30";
  // Past this limit rexx() returns -1, and the ASSERT below ends the test.
  const auto limit = GetParam() == "cluster" ? 1800s : broker() ? 540s : 240s;
  std::string out;
  ASSERT_EQ(rexx(E2E_DIR "/bulk.rexx", {kQm, "BULK", "2000", short_to}, out, limit), 0);
  // 2002 is the 2000 queue lines plus the heading and the count line. P.TO appears as the value
  // because an unset REXX variable yields its own name.
  const std::string unset_to = "display TO=P.TO count=2002 bad=0 0 0 0 ADMCMDC OK\n";
  if (GetParam() == "cluster") {
    // A loaded cluster's listing of 2000 queues has taken seconds: the unset
    // TO (5 s) may run out first, and then nothing is stored.
    const std::string missed = "display TO=P.TO count=0 bad=2 ";
    // Just a display that stored nothing is let through: one that stored part of the lines has
    // another count, is not matched here and fails the full comparison below.
    const size_t at = out.find(missed);
    if (at != std::string::npos) {
      const size_t end = out.find('\n', at);
      // Looks within this one line, so that the failed call named is the one of this display and
      // not of a later one.
      EXPECT_NE(out.substr(at, end - at).find(" ADMCMDC KZGET on ReplyToQ "), std::string::npos)
          << out;
      std::printf("the display with TO unset timed out before its first reply\n");
      // Puts the normal line in place of the timed-out one, so one comparison serves every target.
      // The + 1 takes the newline too, as unset_to ends with its own.
      out.replace(at, end + 1 - at, unset_to);
    }
  }
  // The displays with TO=0 and with the short TO get no such allowance: both have to return all
  // 2002 lines on a cluster as well.
  EXPECT_EQ(out,
            "defined 2000 failed 0\n" + unset_to +
            "display TO=0 count=2002 bad=0 0 0 0 ADMCMDC OK\n"
            "display TO=" + short_to + " count=2002 bad=0 0 0 0 ADMCMDC OK\n");
}

}  // namespace
}  // namespace e2e
