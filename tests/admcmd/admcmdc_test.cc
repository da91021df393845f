// ADMCMDC called from REXX programs on the real interpreter, with the client
// double scripting the queue manager: result strings, response stem, trace
// lines, and the records and bytes the verbs were given.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "admcmdc_support.h"
#include "admin_bytes.h"
#include "kzic_double.h"
#include "records.h"

// The variable pool's entry, interposed to count the requests the package
// makes; each is passed on to the interpreter.
namespace {
unsigned long pool_calls = 0;
}

extern "C" APIRET APIENTRY RexxVariablePool(PSHVBLOCK b) {
  using pool_fn = APIRET APIENTRY (*)(PSHVBLOCK);
  static pool_fn next = reinterpret_cast<pool_fn>(dlsym(RTLD_NEXT, "RexxVariablePool"));
  ++pool_calls;
  return next(b);
}

namespace {

namespace kd = kzic_double;
using admcmdc_test::call_admcmdc;
using admin_bytes::bytes;
using admin_bytes::request;
using admin_bytes::text_reply;

// The quotes belong to the text, because the string is pasted into a REXX call as three argument
// expressions. The period ending 'PARM.' makes it a stem to look parameters up in, so a test sets
// parm.qm to name the queue manager; without that setting the name is empty.
const char kArgs[] = "'PARM.', 'DISPLAY QMGR', 'RESP.'";
// The name the reply queue's open hands back. It differs from both the model queue's name and the
// pattern ADMCMD.* sent in, so a test can tell whether later steps use the returned name.
const char kDynamicQ[] = "ADMCMD.5F1A0001";
// The three handles have different values so that a verb given the wrong one fails its comparison
// instead of matching by chance.
const KZHCONN kConn = 11;
const KZHOBJ kCmdQ = 21;
const KZHOBJ kReplyQ = 22;

// A connection, both opens (the reply queue's returning the dynamic name)
// and the replies, in that order.
void script_exchange(const std::vector<std::string>& replies) {
  // Tests compare the full list of recorded calls, and some run many exchanges in a loop, so calls
  // and answers left from an earlier exchange have to go first.
  kd::reset();
  kd::script(kd::Verb::conn, {.handle = kConn});
  kd::script(kd::Verb::open, {.handle = kCmdQ});
  // Answers to one verb are used in the order scripted, so the command queue's open has to come
  // before the reply queue's. Swapping these two lines would give each queue the other's handle.
  kd::script(kd::Verb::open, {.handle = kReplyQ, .object_name = kDynamicQ});
  // Put, close and disconnect get no answer here, and the tests rely on them succeeding
  // unscripted. A get that finds no reply left fails with reason 3001, which some tests use to end
  // an exchange early.
  for (const auto& r : replies) kd::script(kd::Verb::get, {.data = r});
}

// Joins the recorded calls into one blank-separated line, so a single comparison catches a missing
// call, an extra one and a wrong order.
std::string verbs() {
  std::string s;
  for (const auto& c : kd::calls()) s += std::string(s.empty() ? "" : " ") + kd::verb_name(c.verb);
  return s;
}

// The trace from the last get to the return when nothing fails. Its order is part of what is
// tested: reply queue, command queue, connection, then the storage obtained at the start.
const std::string kCleanOk =
    "All ReplyToQ records obtained\n"
    "Closing the ReplyToQ \nRC=0\n"
    "Closing the command Q \nRC=0\n"
    "Disconnecting from Command QM \nRC=0\n"
    "Kos Freemaining \nKos Freemain RC 0\n"
    "Leaving admcmdc \n";

TEST(Admcmdc, ThreeRepliesTracedAndStoredWithTheRecordsTheVerbsWereGiven) {
  script_exchange({text_reply(1, false, "line one"), text_reply(2, false, "line two"),
                   text_reply(3, true, "line three")});
  // Setting admcmdtrace to COM is what brings out the trace lines; tests that leave it unset
  // expect nothing but the stem listing.
  auto o = call_admcmdc("parm.qm = 'QM1'; admcmdtrace = 'COM'", kArgs);
  EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
  // Data length 64 is a 36-byte header, the 20-byte fixed part of a string parameter and the 8
  // bytes of "line one". The third reply's text has 10 bytes, hence the 66 further down.
  std::string get =
      "Issuing a KZGET to the ReplyToQ ADMCMD.5F1A0001\n"
      "GET RC 0 AC 0 Datalen 64 \n";
  // The storage address changes from run to run, so the captured output shows it as 0x*. The RESP.
  // lines at the end are not trace: they list the stem as the call left it, with the count in
  // element 0.
  EXPECT_EQ(o.output,
            "Entering admcmdc \n"
            "vparm   PARM.\n"
            "vcomm   DISPLAY QMGR\n"
            "vresp   RESP.\n"
            "QM is QM1\n"
            "CQ is SYSTEM.ADMIN.COMMAND.QUEUE\n"
            "RQ is SYSTEM.KZSC.REPLY.QUEUE\n"
            "Command is <DISPLAY QMGR>\n"
            "Doing KOS Getmain for 10000 bytes \n"
            "Kos Getmain RC 0 PTR is 0x*\n"
            "Connecting to QM QM1\n"
            "RC=0\n"
            "Opening Command Q SYSTEM.ADMIN.COMMAND.QUEUE for Output \n"
            "RC=0\n"
            "Opening Model ReplyToQ SYSTEM.KZSC.REPLY.QUEUE for Destructive access \n"
            "RC=0\n"
            "The ReplyToQ name is ADMCMD.5F1A0001\n"
            "Now building the HDX area\n"
            "Now building the PMD\n"
            "Now issuing the KZPUT to the Command Queue\n"
            "RC=0\n"
            "Now starting to obtain the ReplyToQ messages\n" +
                get + "Message 1 = KZ Message 1 (more) has KZ RC 0, 1 parms\n" +
                get + "Message 2 = KZ Message 2 (more) has KZ RC 0, 1 parms\n" +
                "Issuing a KZGET to the ReplyToQ ADMCMD.5F1A0001\n"
                "GET RC 0 AC 0 Datalen 66 \n"
                "Message 3 = KZ Message 3 (last) has KZ RC 0, 1 parms\n" +
                kCleanOk +
                "RESP.0=<3>\nRESP.1=<line one>\nRESP.2=<line two>\nRESP.3=<line three>\n");

  EXPECT_EQ(verbs(), "KZCONN KZOPEN KZOPEN KZPUT KZGET KZGET KZGET KZCLOSE KZCLOSE KZDISC");
  auto conn = kd::calls(kd::Verb::conn);
  // The name field is 48 bytes, filled up with zero bytes and not blanks: 3 for QM1 and 45 of
  // padding. Comparing the full field also catches leftovers behind the name.
  EXPECT_EQ(conn[0].qmgr_name, "QM1" + std::string(45, '\0'));

  auto opens = kd::calls(kd::Verb::open);
  EXPECT_EQ(opens[0].hconn, kConn);
  EXPECT_EQ(opens[0].options, 8208);
  EXPECT_EQ(kd::bytes_of(opens[0].od->ObjectName),
            "SYSTEM.ADMIN.COMMAND.QUEUE" + std::string(22, '\0'));
  EXPECT_EQ(opens[1].hconn, kConn);
  EXPECT_EQ(opens[1].options, 8324);
  // The descriptor is compared as it went into the call, with the model queue's name and the
  // pattern for the dynamic one, before the answer puts ADMCMD.5F1A0001 in its place. Comparing
  // all its bytes covers fields not listed here.
  EXPECT_EQ(bytes(*opens[1].od), bytes(kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "ADMCMD.*")));

  auto put = kd::calls(kd::Verb::put);
  EXPECT_EQ(put[0].hconn, kConn);
  EXPECT_EQ(put[0].hobj, kCmdQ);
  // 72 bytes of fixed structures (36 header, 16 integer parameter, 20 string parameter) plus 12 of
  // text. DISPLAY QMGR is already a multiple of 4 long, so no padding is added.
  EXPECT_EQ(put[0].buffer_length, 84);
  EXPECT_EQ(put[0].data, request("DISPLAY QMGR"));
  // The expected descriptor carries the dynamic queue's name, which is known only after the second
  // open; the put therefore cannot move ahead of that open. The literal checks below pin the
  // helper's own record, so the byte comparison does not rest on the helper alone.
  KZMD md = kztest::admin_request_md(kDynamicQ);
  EXPECT_EQ(md.MsgType, 1);
  EXPECT_EQ(md.Expiry, -1);
  EXPECT_EQ(md.Encoding, 546);
  EXPECT_EQ(md.Priority, -1);
  EXPECT_EQ(kd::bytes_of(md.Format), "KZADMIN ");
  EXPECT_EQ(bytes(*put[0].md), bytes(md));
  EXPECT_EQ(bytes(*put[0].pmo), bytes(kztest::pmo_with(8228)));

  for (const auto& g : kd::calls(kd::Verb::get)) {
    EXPECT_EQ(g.hconn, kConn);
    EXPECT_EQ(g.hobj, kReplyQ);
    // The length offered is the 10000 bytes obtained at the start, and the same area size is
    // offered again for each reply.
    EXPECT_EQ(g.buffer_length, 10000);
    EXPECT_EQ(bytes(*g.gmo), bytes(kztest::gmo_with(8261, 5000)));
    // Each get must start from a fresh descriptor. One still holding what the previous get
    // returned would differ here from the second get on.
    EXPECT_EQ(bytes(*g.md), bytes(kztest::md_fresh()));
  }

  auto closes = kd::calls(kd::Verb::close);
  EXPECT_EQ(closes[0].hobj, kReplyQ);
  EXPECT_EQ(closes[1].hobj, kCmdQ);
  for (const auto& c : closes) {
    EXPECT_EQ(c.hconn, kConn);
    EXPECT_EQ(c.options, 0);
  }
  EXPECT_EQ(kd::calls(kd::Verb::disc)[0].hconn, kConn);
}

// Arguments that fail a check: no variable set, no queue manager contacted,
// but the clean-up calls still run on the idle objects.
TEST(Admcmdc, ArgumentChecksInOrder) {
  // One byte over the limit; the padding test below sends a command of exactly 5000 bytes
  // successfully.
  const std::string big = "copies('x', 5001)";
  // The result's first number tells which check failed, and the other two stay 0 because no verb's
  // codes are reported. A first argument that begins with a zero byte counts as empty, as
  // '00'x'PARM.' shows by giving -3 like ''.
  struct Case {
    std::string args;
    std::string result;
  } cases[] = {
      {"'PARM.', 'DIS Q(*)'", "-1 0 0 ADMCMDC Bad number of parms"},
      {"'PARM.', 'DIS Q(*)', 'RESP.', 'x'", "-1 0 0 ADMCMDC Bad number of parms"},
      {", 'DIS Q(*)', 'RESP.'", "-2 0 0 ADMCMDC Null parms"},
      {"'', 'DIS Q(*)', 'RESP.'", "-3 0 0 ADMCMDC Zero parms"},
      {"'00'x'PARM.', 'DIS Q(*)', 'RESP.'", "-3 0 0 ADMCMDC Zero parms"},
      {"'PARM.', , 'RESP.'", "-4 0 0 ADMCMDC Null command var"},
      {"'PARM.', '', 'RESP.'", "-5 0 0 ADMCMDC Zero command var"},
      {"'PARM.', 'DIS Q(*)', ''", "-7 0 0 ADMCMDC Zero length response stem var"},
      {"'PARM.', " + big + ", 'RESP.'", "-9 0 0 ADMCMDC Too big a Command supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    kd::reset();
    auto o = call_admcmdc("", c.args);
    EXPECT_EQ(o.result, c.result);
    // Not even RESP.0 is set. That differs from a failed connect, which leaves RESP.0 at 0, so a
    // caller that gets a negative code must not rely on the count.
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(verbs(), "KZCLOSE KZCLOSE KZDISC");
  }
}

// The interpreter drops trailing omitted arguments, so an omitted third one
// comes only from a direct call; that call also shows the return value.
TEST(Admcmdc, OmittedResponseStemByDirectCall) {
  std::string why;
  // Loading the package first is what lets dlsym find the entry among the symbols of the process.
  // Both steps are asserted because the call below goes through the pointer.
  ASSERT_TRUE(rexx_harness::preload_package(&why)) << why;
  auto fn = reinterpret_cast<RexxFunctionHandler*>(dlsym(RTLD_DEFAULT, "ADMCMDC"));
  ASSERT_NE(fn, nullptr);
  kd::reset();
  char parm[] = "PARM.", cmd[] = "DIS Q(*)";
  // A null pointer with length 0 stands for an omitted argument, whereas an empty string has a
  // pointer and gives -7 instead. The lengths leave out the terminating zero byte.
  RXSTRING argv[3] = {{5, parm}, {8, cmd}, {0, nullptr}};
  char buf[256];
  RXSTRING ret = {sizeof buf, buf};
  // The handler returns 0 although the check failed. A nonzero return would make the interpreter
  // raise an error in the calling program, which would then never see the -6 string.
  EXPECT_EQ(fn("ADMCMDC", 3, argv, "SESSION", &ret), 0u);
  EXPECT_EQ(std::string(ret.strptr, ret.strlength), "-6 0 0 ADMCMDC Null response stem var");
  EXPECT_EQ(verbs(), "KZCLOSE KZCLOSE KZDISC");
}

// The text goes out padded with blanks to a multiple of 4, every byte of it.
TEST(Admcmdc, CommandSentPadded) {
  // The zero byte case needs the explicit length 8, as the literal would otherwise end after AB.
  // Its six bytes AB, zero, CDE get two blanks, which shows that the length comes from the
  // argument and not from a search for a terminator. The 4997-byte text pads to exactly the 5000
  // limit.
  struct Case {
    std::string rexx_text;
    std::string sent;
  } cases[] = {
      {"'ABCDE'", "ABCDE   "},
      {"'ABCD'", "ABCD"},
      {"'AB'", "AB  "},
      {"'ABC'", "ABC "},
      {"'AB'||'00'x||'CDE'", std::string("AB\0CDE  ", 8)},
      {"copies('y', 5000)", std::string(5000, 'y')},
      {"copies('z', 4997)", std::string(4997, 'z') + "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rexx_text);
    script_exchange({text_reply(1, true, "done")});
    auto o = call_admcmdc("", "'QM1', " + c.rexx_text + ", 'RESP.'");
    EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
    auto put = kd::calls(kd::Verb::put);
    // Asserted, not expected, because the lines below index the first put.
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].buffer_length, KZLONG(72 + c.sent.size()));
    EXPECT_EQ(put[0].data, request(c.sent));
  }
}

// Where the queue manager name, the queue names and the wait come from.
TEST(Admcmdc, ParametersFromStemOrName) {
  // An argument ending in a period is looked up as a stem; any other, like 'QM2', is the queue
  // manager's name itself. A wait of 30 goes through unchanged, an unset one becomes 5000 and a 0
  // becomes -1.
  struct Case {
    std::string setup, parm;
    std::string qm, cq, rq;
    KZLONG wait;
  } cases[] = {
      {"", "'PARM.'", "", "SYSTEM.ADMIN.COMMAND.QUEUE", "SYSTEM.KZSC.REPLY.QUEUE", 5000},
      {"parm.qm = 'QM1'; parm.to = 0", "'PARM.'", "QM1", "SYSTEM.ADMIN.COMMAND.QUEUE",
       "SYSTEM.KZSC.REPLY.QUEUE", -1},
      {"p.to = 30; p.cq = 'MY.CMD.Q'; p.rq = 'MY.MODEL'", "'p.'", "", "MY.CMD.Q", "MY.MODEL", 30},
      {"", "'QM2'", "QM2", "SYSTEM.ADMIN.COMMAND.QUEUE", "SYSTEM.KZSC.REPLY.QUEUE", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup + " / " + c.parm);
    script_exchange({text_reply(1, false, "one"), text_reply(2, true, "two")});
    auto o = call_admcmdc(c.setup, c.parm + ", 'DIS QMGR', 'RESP.'");
    EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
    EXPECT_EQ(kd::calls(kd::Verb::conn)[0].qmgr_name, c.qm + std::string(48 - c.qm.size(), '\0'));
    auto opens = kd::calls(kd::Verb::open);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(kd::name_of(opens[0].od->ObjectName), c.cq);
    EXPECT_EQ(kd::name_of(opens[1].od->ObjectName), c.rq);
    // Two replies are scripted so that the wait is checked on a second get as well as on the
    // first.
    for (const auto& g : kd::calls(kd::Verb::get)) EXPECT_EQ(g.gmo->WaitInterval, c.wait);
  }
}

// A failed connect still closes both objects and disconnects, each step's
// "RC=" line showing the code it left; the result stays the connect's.
TEST(Admcmdc, ConnectFailureWithoutQueueManagerName) {
  kd::reset();
  kd::script(kd::Verb::conn, kd::fail(KZRC_QMGR_NOT_AVAILABLE));
  kd::script(kd::Verb::close, kd::fail(KZRC_HOBJ_ERROR));
  kd::script(kd::Verb::disc, kd::fail(KZRC_HCONN_ERROR));
  auto o = call_admcmdc("admcmdtrace = 'COM'", kArgs);
  // The two blanks before FAILED surround an empty queue manager name. The numbers are reason,
  // completion code and reason again, and the later close and disconnect failures must not replace
  // them.
  EXPECT_EQ(o.result, "1001 2 1001 ADMCMDC KZCONN to QM  FAILED");
  EXPECT_EQ(o.output,
            "Entering admcmdc \n"
            "vparm   PARM.\n"
            "vcomm   DISPLAY QMGR\n"
            "vresp   RESP.\n"
            "QM is \n"
            "CQ is SYSTEM.ADMIN.COMMAND.QUEUE\n"
            "RQ is SYSTEM.KZSC.REPLY.QUEUE\n"
            "Command is <DISPLAY QMGR>\n"
            "Doing KOS Getmain for 10000 bytes \n"
            "Kos Getmain RC 0 PTR is 0x*\n"
            "Connecting to QM \n"
            "RC=1001\n"
            "All ReplyToQ records obtained\n"
            "Closing the ReplyToQ \nRC=2005\n"
            "Closing the command Q \nRC=2005\n"
            "Disconnecting from Command QM \nRC=1006\n"
            "Kos Freemaining \nKos Freemain RC 0\n"
            "Leaving admcmdc \n"
            "RESP.0=<0>\n");
  EXPECT_EQ(verbs(), "KZCONN KZCLOSE KZCLOSE KZDISC");
}

// Every path that stops early, traced: each step's lines up to the failure,
// then the reply phase's closing line and the clean-up.
TEST(Admcmdc, TracedFailuresStopWhereTheyHappen) {
  const std::string start =
      "Entering admcmdc \n"
      "vparm   QM1\n"
      "vcomm   DIS QMGR\n"
      "vresp   RESP.\n"
      "QM is QM1\n"
      "CQ is SYSTEM.ADMIN.COMMAND.QUEUE\n"
      "RQ is SYSTEM.KZSC.REPLY.QUEUE\n"
      "Command is <DIS QMGR>\n"
      "Doing KOS Getmain for 10000 bytes \n"
      "Kos Getmain RC 0 PTR is 0x*\n"
      "Connecting to QM QM1\n"
      "RC=0\n"
      "Opening Command Q SYSTEM.ADMIN.COMMAND.QUEUE for Output \n";
  const std::string reply_open =
      "RC=0\n"
      "Opening Model ReplyToQ SYSTEM.KZSC.REPLY.QUEUE for Destructive access \n";
  const std::string put =
      "RC=0\n"
      "The ReplyToQ name is ADMCMD.5F1A0001\n"
      "Now building the HDX area\n"
      "Now building the PMD\n"
      "Now issuing the KZPUT to the Command Queue\n";
  auto clean = [](const std::string& rc, bool freed = true) {
    return "All ReplyToQ records obtained\n"
           "Closing the ReplyToQ \nRC=" + rc + "\n"
           "Closing the command Q \nRC=" + rc + "\n"
           "Disconnecting from Command QM \nRC=" + rc + "\n" +
           (freed ? "Kos Freemaining \nKos Freemain RC 0\n" : "") + "Leaving admcmdc \n";
  };
  struct Case {
    const char* what;
    std::string args;
    std::vector<std::pair<kd::Verb, kd::Answer>> answers;
    std::string result, output;
  } cases[] = {
      {"an argument check", "'QM1', 'DIS QMGR', ''", {},
       "-7 0 0 ADMCMDC Zero length response stem var",
       "Entering admcmdc \n" + clean("-7", false)},
      {"a command too long", "'QM1', copies('x', 5001), 'RESP.'", {},
       "-9 0 0 ADMCMDC Too big a Command supplied",
       "Entering admcmdc \nvparm   QM1\nvcomm   " + std::string(5001, 'x') +
           "\nvresp   RESP.\nQM is QM1\nCQ is SYSTEM.ADMIN.COMMAND.QUEUE\n"
           "RQ is SYSTEM.KZSC.REPLY.QUEUE\nCommand is <" + std::string(5001, 'x') + ">\n" +
           clean("-9", false)},
      {"command queue open",
       "'QM1', 'DIS QMGR', 'RESP.'",
       {{kd::Verb::conn, {.handle = kConn}},
        {kd::Verb::open, kd::fail(KZRC_UNKNOWN_OBJECT_NAME)}},
       "2001 2 2001 ADMCMDC KZOPEN for Command Queue SYSTEM.ADMIN.COMMAND.QUEUE FAILED",
       start + "RC=2001\n" + clean("2001") + "RESP.0=<0>\n"},
      {"reply queue open",
       "'QM1', 'DIS QMGR', 'RESP.'",
       {{kd::Verb::conn, {.handle = kConn}}, {kd::Verb::open, {.handle = kCmdQ}},
        {kd::Verb::open, kd::fail(KZRC_UNKNOWN_OBJECT_NAME)}},
       "2001 2 2001 ADMCMDC KZOPEN for Model ReplyToQ Queue SYSTEM.KZSC.REPLY.QUEUE FAILED",
       start + reply_open + "RC=2001\n" + clean("2001") + "RESP.0=<0>\n"},
      {"put",
       "'QM1', 'DIS QMGR', 'RESP.'",
       {{kd::Verb::conn, {.handle = kConn}}, {kd::Verb::open, {.handle = kCmdQ}},
        {kd::Verb::open, {.handle = kReplyQ, .object_name = kDynamicQ}},
        {kd::Verb::put, kd::fail(KZRC_Q_FULL)}},
       "3004 2 3004 ADMCMDC KZPUT for Command Queue SYSTEM.ADMIN.COMMAND.QUEUE FAILED",
       start + reply_open + put + "RC=3004\n" + clean("3004") + "RESP.0=<0>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kd::reset();
    for (const auto& [verb, answer] : c.answers) kd::script(verb, answer);
    auto o = call_admcmdc("admcmdtrace = 'COM'", c.args);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.output, c.output);
  }
}

// A failing client call ends the exchange with its own result string.
TEST(Admcmdc, ClientCallFailures) {
  // The completion code picks the last word of the result: 2 gives FAILED, 1 gives WARNING and an
  // unknown one such as 7 gives UNKNOWN. A warning also ends the exchange, so a put that warns is
  // followed by no get. Reason -1 is printed as 4294967295, its 32 bits read as unsigned.
  struct Case {
    const char* what;
    kd::Verb verb;
    int skip;  // answers of that verb that succeed first
    kd::Answer answer;
    std::string result;
    std::string verbs;
  } cases[] = {
      {"connect, unknown completion code", kd::Verb::conn, 0, kd::fail(KZRC_UNEXPECTED_ERROR, 7),
       "9001 7 9001 ADMCMDC KZCONN to QM QM1 UNKNOWN", "KZCONN KZCLOSE KZCLOSE KZDISC"},
      {"connect, negative reason printed unsigned", kd::Verb::conn, 0, kd::fail(-1),
       "4294967295 2 4294967295 ADMCMDC KZCONN to QM QM1 FAILED", "KZCONN KZCLOSE KZCLOSE KZDISC"},
      {"command queue open", kd::Verb::open, 0, kd::fail(KZRC_UNKNOWN_OBJECT_NAME),
       "2001 2 2001 ADMCMDC KZOPEN for Command Queue SYSTEM.ADMIN.COMMAND.QUEUE FAILED",
       "KZCONN KZOPEN KZCLOSE KZCLOSE KZDISC"},
      {"reply queue open", kd::Verb::open, 1, kd::fail(KZRC_UNKNOWN_OBJECT_NAME),
       "2001 2 2001 ADMCMDC KZOPEN for Model ReplyToQ Queue SYSTEM.KZSC.REPLY.QUEUE FAILED",
       "KZCONN KZOPEN KZOPEN KZCLOSE KZCLOSE KZDISC"},
      {"put", kd::Verb::put, 0, kd::fail(KZRC_Q_FULL),
       "3004 2 3004 ADMCMDC KZPUT for Command Queue SYSTEM.ADMIN.COMMAND.QUEUE FAILED",
       "KZCONN KZOPEN KZOPEN KZPUT KZCLOSE KZCLOSE KZDISC"},
      {"put warning", kd::Verb::put, 0, kd::fail(KZRC_PRIORITY_ERROR, KZCC_WARNING),
       "3011 1 3011 ADMCMDC KZPUT for Command Queue SYSTEM.ADMIN.COMMAND.QUEUE WARNING",
       "KZCONN KZOPEN KZOPEN KZPUT KZCLOSE KZCLOSE KZDISC"},
      {"no reply in time", kd::Verb::get, 0, kd::fail(KZRC_NO_MSG_AVAILABLE),
       "3001 2 3001 ADMCMDC KZGET on ReplyToQ ADMCMD.5F1A0001 FAILED",
       "KZCONN KZOPEN KZOPEN KZPUT KZGET KZCLOSE KZCLOSE KZDISC"},
      {"reply truncated", kd::Verb::get, 0,
       kd::fail(KZRC_TRUNCATED_MSG_ACCEPTED, KZCC_WARNING),
       "3002 1 3002 ADMCMDC KZGET on ReplyToQ ADMCMD.5F1A0001 WARNING",
       "KZCONN KZOPEN KZOPEN KZPUT KZGET KZCLOSE KZCLOSE KZDISC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kd::reset();
    kd::Answer conn{.handle = kConn}, cmdq{.handle = kCmdQ},
        replyq{.handle = kReplyQ, .object_name = kDynamicQ};
    // A failed connect leads straight to the clean-up calls, so no opens need answers.
    if (c.verb == kd::Verb::conn) {
      kd::script(kd::Verb::conn, c.answer);
    } else {
      kd::script(kd::Verb::conn, conn);
      if (c.verb == kd::Verb::open && c.skip == 0) {
        kd::script(kd::Verb::open, c.answer);
      } else {
        kd::script(kd::Verb::open, cmdq);
        // Reached with the first open succeeding: the second answer is the failure when the case
        // is about the reply queue, otherwise the dynamic queue that a put or get needs.
        kd::script(kd::Verb::open, c.verb == kd::Verb::open ? c.answer : replyq);
      }
      if (c.verb == kd::Verb::put || c.verb == kd::Verb::get) kd::script(c.verb, c.answer);
    }
    auto o = call_admcmdc("parm.qm = 'QM1'", kArgs);
    EXPECT_EQ(o.result, c.result);
    // Once the argument checks have passed, the count is stored even when no reply arrived, so a
    // loop over the stem runs zero times.
    EXPECT_EQ(o.output, "RESP.0=<0>\n");
    EXPECT_EQ(verbs(), c.verbs);
  }
}

// Which replies leave which lines: numbered by their place in the exchange.
TEST(Admcmdc, RepliesMakeTheResponseLines) {
  using namespace admin_bytes;
  // RESP.0 holds the number of the last reply that had text, not how many lines exist: text in
  // replies 1 and 3 gives a count of 3 and no RESP.2. A reason inside a reply, such as 3008,
  // leaves the result at 0 0 0. For the last case, 2147483647 times 4 is 8589934588, beyond 32
  // bits, so the size check cannot be done in a KZLONG.
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    std::string result, listing;
    size_t gets;
  } cases[] = {
      {"a reply without text leaves a gap",
       {text_reply(1, false, "first"), header(2, 0, 0, 1) + integer(1, 2),
        text_reply(3, true, "third")},
       "0 0 0 ADMCMDC OK",
       "RESP.0=<3>\nRESP.1=<first>\nRESP.3=<third>\n", 3},
      {"a get failure after two replies keeps them",
       {text_reply(1, false, "first"), text_reply(2, false, "second")},
       "3001 2 3001 ADMCMDC KZGET on ReplyToQ ADMCMD.5F1A0001 FAILED",
       "RESP.0=<2>\nRESP.1=<first>\nRESP.2=<second>\n", 3},
      {"a rejected command is still an exchange that worked",
       {header(1, 1, 3008, 1, 2) + str("KZS147E Object not found.")}, "0 0 0 ADMCMDC OK",
       "RESP.0=<1>\nRESP.1=<KZS147E Object not found.>\n", 1},
      {"a list of 2^31-1 empty strings is one empty line, read in no time",
       {header(1, 0, 0, 1) + str_list({}, 0x7fffffff, 0), text_reply(2, true, "done")},
       "0 0 0 ADMCMDC OK", "RESP.0=<2>\nRESP.1=<>\nRESP.2=<done>\n", 2},
      {"a list of 2^31-1 strings of 4 bytes is not read, the exchange goes on",
       {header(1, 0, 0, 2) + str("kept") + str_list({"abcd"}, 0x7fffffff),
        text_reply(2, true, "done")},
       "0 0 0 ADMCMDC OK", "RESP.0=<2>\nRESP.1=<kept>\nRESP.2=<done>\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_exchange(c.replies);
    auto o = call_admcmdc("", kArgs);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.output, c.listing);
    // The get count shows when the loop stopped: after the reply marked last, or after the get
    // that failed, which counts too.
    EXPECT_EQ(kd::calls(kd::Verb::get).size(), c.gets);
  }
}

TEST(Admcmdc, GetFailureTracedWithItsMessageNumber) {
  // The single reply is not marked as the last, so a second get follows, finds nothing and fails;
  // the failing get is thus number 2 in the trace.
  script_exchange({text_reply(1, false, "first")});
  auto o = call_admcmdc("admcmdtrace = 'COM'", kArgs);
  EXPECT_NE(o.output.find("Issuing a KZGET to the ReplyToQ ADMCMD.5F1A0001\n"
                          "GET RC 2 AC 3001 Datalen 0 \n"
                          "KZGET on ReplyToQ error RC=3001 on message 2\n"
                          "All ReplyToQ records obtained\n"),
            std::string::npos)
      << o.output;
}

// A length the library reports beyond the buffer is read only as far as the
// buffer goes.
TEST(Admcmdc, ReportedLengthBeyondTheBuffer) {
  kd::reset();
  kd::script(kd::Verb::conn, {.handle = kConn});
  kd::script(kd::Verb::open, {.handle = kCmdQ});
  kd::script(kd::Verb::open, {.handle = kReplyQ, .object_name = kDynamicQ});
  // The reply really has 60 bytes, the buffer 10000, and the double reports 20000. Scripting by
  // hand is needed because script_exchange cannot set a reported length that differs from the
  // data.
  kd::script(kd::Verb::get, {.data = text_reply(1, true, "fits"), .data_length = 20000});
  auto o = call_admcmdc("", kArgs);
  EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
  EXPECT_EQ(o.output, "RESP.0=<1>\nRESP.1=<fits>\n");
}

// A reply shorter than the length reported for it reads zeros past its
// data, never the bytes of the reply before: here the second parameter it
// claims is all zero, so the walk stops there.
TEST(Admcmdc, ReportedLengthBeyondTheDataReadsNoEarlierReply) {
  using namespace admin_bytes;
  const std::string first = header(1, KZCFC_NOT_LAST, 0, 2) + str("first") + str("second");
  kd::reset();
  kd::script(kd::Verb::conn, {.handle = kConn});
  kd::script(kd::Verb::open, {.handle = kCmdQ});
  kd::script(kd::Verb::open, {.handle = kReplyQ, .object_name = kDynamicQ});
  kd::script(kd::Verb::get, {.data = first});
  kd::script(kd::Verb::get, {.data = header(2, KZCFC_LAST, 0, 2) + str("fifth"),
                             .data_length = static_cast<KZLONG>(first.size())});
  auto o = call_admcmdc("", kArgs);
  EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
  EXPECT_EQ(o.output, "RESP.0=<2>\nRESP.1=<second>\nRESP.2=<fifth>\n");
}

// The lines are named by the value of argument 3's variable; the count
// always goes to element 0 of argument 3's stem.
TEST(Admcmdc, ResponseStemNaming) {
  const std::string longname(150, 'X');
  struct Case {
    const char* what;
    std::string setup, resp, list, listing;
  } cases[] = {
      {"lower case, never assigned", "", "'resp.'", "RESP.0 RESP.1 RESP.2",
       "RESP.0=<2>\nRESP.1=<one>\nRESP.2=<two>\n"},
      {"stem default names the lines", "resp. = 'OTHER.'", "'RESP.'", "RESP.0 OTHER.1 OTHER.2",
       "RESP.0=<2>\nOTHER.1=<one>\nOTHER.2=<two>\n"},
      {"a prefix longer than 100 bytes is used whole", "resp. = '" + longname + ".'", "'RESP.'",
       "RESP.0 " + longname + ".2", "RESP.0=<2>\n" + longname + ".2=<two>\n"},
      {"not a variable name: nothing stored, no harm", "", "'A B'", "RESP.0 A", ""},
      {"lines not variable names: the count still set", "resp. = 'A B'", "'RESP.'", "RESP.0 A",
       "RESP.0=<2>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_exchange({text_reply(1, false, "one"), text_reply(2, true, "two")});
    auto o = call_admcmdc(c.setup, "'QM1', 'DIS QMGR', " + c.resp, c.list);
    EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
    EXPECT_EQ(o.output, c.listing);
  }
}

// A display's line costs the package one call of the variable pool, whether
// traced or not in another category, and the lines and count it leaves are
// those of one set after the other: a line named like the count (X10, with
// argument 3 X1 naming lines X1, X2, ...) is set after it.
TEST(Admcmdc, OnePoolCallALine) {
  struct Case {
    const char* what;
    std::string setup;
  } cases[] = {{"untraced", ""}, {"traced but for the sets", "admcmdtrace = 'COM GV'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned long calls[2];
    std::string listing;
    for (int n : {10, 30}) {
      std::vector<std::string> replies;
      for (int m = 1; m <= n; ++m) replies.push_back(text_reply(m, m == n, "line " + std::to_string(m)));
      script_exchange(replies);
      pool_calls = 0;
      auto o = call_admcmdc(c.setup + "; x1 = 'X'", "'QM1', 'DIS Q(*)', 'X1'", "X10 X9 X1 X10");
      calls[n == 30] = pool_calls;
      EXPECT_EQ(o.result, "0 0 0 ADMCMDC OK");
      if (n == 10) listing = o.output.substr(o.output.find("X10=<"));
    }
    EXPECT_EQ(listing, "X10=<line 10>\nX9=<line 9>\nX1=<line 1>\nX10=<line 10>\n");
    EXPECT_EQ(calls[1] - calls[0], 20u);
  }
}

// Through the registration function and the lower-case entry as well.
TEST(Admcmdc, RegisteredByInitAndUnderItsLowerCaseEntry) {
  std::string why;
  ASSERT_TRUE(rexx_harness::preload_package(&why)) << why;
  for (const char* entry : {"ADMCMDC", "admcmdc"}) {
    SCOPED_TRACE(entry);
    // Scripted inside the loop because each entry's call uses up the answers of one exchange.
    script_exchange({text_reply(1, true, "done")});
    // VIAENTRY is a name registered just for this test, so the call can reach the package only
    // through the entry being tried. The returned line starts with the first word from ADMCMDINIT,
    // then the result string, the count 1 and the text, which is why it has four zeros.
    auto r = rexx_harness::run(
        "call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'\n"
        "parse value ADMCMDINIT() with init .\n"
        "call RxFuncAdd 'VIAENTRY', 'ADMCMD', '" + std::string(entry) + "'\n"
        "return init VIAENTRY('QM1', 'DIS QMGR', 'R.') r.0 r.1\n");
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.result, "0 0 0 0 ADMCMDC OK 1 done");
  }
}

}  // namespace
