// The command server on the real engine: commands arrive on the command
// queue, replies land on a local reply queue, changes survive a reopen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "kzqm/cmdserver/command_server.h"
#include "kzqm/engine/accounts.h"
#include "kzqm/engine/engine.h"
#include "fake_queues.h"

namespace kz::kzqm::cmdserver {

using admin::QueueDef;
using engine::ConnId;
using engine::Engine;
using engine::GetRequest;
using engine::GetResult;

namespace {

using namespace kzsc_test;

// Runs a real Engine in a temporary directory with a command server on top; the engine is passed
// twice, as what the commands act on and as the queues they travel through. Replies come back
// through a consumer on TEST.REPLY that appends to got.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzsc-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    open();
  }
  void TearDown() override {
    close();
    std::filesystem::remove_all(dir);
  }
  void open() {
    kz::Status st = Engine::open(dir, "QMT", nullptr, engine);
    ASSERT_TRUE(st.ok()) << st.text();
    server = start_command_server(*engine, *engine, KZADMIN_COMMAND_QUEUE,
                                  [this](const std::string& l) { log.push_back(l); });
    QueueDef reply;
    reply.name = "TEST.REPLY";
    // Far above the 2002 lines of the longest response sent here, since the server cuts a response
    // that its reply queue cannot hold.
    reply.maxdepth = 100000;
    engine->define_queue(reply, {}, true);
    engine->consume("TEST.REPLY", [this](const KZMD& md, const std::string& data) {
      got.push_back({"TEST.REPLY", md, data});
    });
  }
  // The server was given references to the engine, so it goes first. TearDown calls this before it
  // removes the directory, and while log and got, which the callbacks write to, still exist.
  void close() {
    server.reset();
    engine.reset();
  }
  // Runs one command; returns its lines with the padding dropped.
  std::vector<std::string> run(const std::string& text, int32_t* cc = nullptr,
                               int32_t* reason = nullptr) {
    // Emptied so that the numbering below starts at this command's first reply. Nothing waits
    // after the put: the whole response has to be in got by the time put returns.
    got.clear();
    KZMD md = request_md("TEST.REPLY");
    EXPECT_TRUE(engine->put(KZADMIN_COMMAND_QUEUE, md, request_body(text).data(),
                            request_body(text).size()).ok());
    std::vector<std::string> lines;
    for (size_t i = 0; i < got.size(); ++i) {
      Reply r;
      std::string why;
      EXPECT_TRUE(read_reply(got[i].data, r, why)) << why;
      EXPECT_EQ(r.seq, static_cast<int32_t>(i + 1));
      EXPECT_EQ(r.control, i + 1 == got.size() ? 1 : 0);
      EXPECT_EQ(std::memcmp(got[i].md.CorrelId, md.MsgId, 24), 0);
      // Overwritten at each reply, so the caller ends up with the codes of the last one; with no
      // reply both keep their old values.
      if (cc) *cc = r.cc;
      if (reason) *reason = r.reason;
      lines.push_back(rtrim(r.line));
    }
    EXPECT_FALSE(lines.empty()) << text;
    return lines;
  }

  std::string dir;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<CommandServer> server;
  std::vector<std::string> log;
  std::vector<Put> got;
};

TEST_F(EngineTest, CommandsChangeTheEngineDurably) {
  EXPECT_EQ(run("PING QMGR")[0], "KZS0001I Queue manager QMT is running");
  EXPECT_EQ(run("DEFINE QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders') MAXDEPTH(50)")[0],
            "KZS0020I Queue APP.IN defined");
  EXPECT_EQ(run("DEF QUEUE(APP.AL) TYPE(ALIAS) TARGET(APP.IN)")[0], "KZS0020I Queue APP.AL defined");
  EXPECT_EQ(run("ALTER QMGR DESCR('Test qm')")[0], "KZS0025I Queue manager QMT altered");
  // Destroys the engine and opens another on the same directory, so what is displayed next has to
  // come from what the first one stored there.
  close();
  open();
  auto lines = run("DIS QUEUE(APP.*) DESCR MAXDEPTH TARGET");
  // A heading, two queues and the count. APP.AL is listed first though it was defined second, and
  // an attribute that a type lacks is left out: no MAXDEPTH for the alias, no TARGET for the local
  // queue.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "QUEUE(APP.AL) TYPE(ALIAS) DESCR('') TARGET(APP.IN)");
  EXPECT_EQ(lines[2], "QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders') MAXDEPTH(50)");
  EXPECT_EQ(lines[3], "KZS0019I 2 objects displayed");
  lines = run("DIS QMGR DESCR CMDQ VERSION");
  EXPECT_EQ(lines[1], "QMNAME(QMT) DESCR('Test qm') CMDQ(SYSTEM.ADMIN.COMMAND.QUEUE) VERSION(1.0.0)");
}

TEST_F(EngineTest, DepthClearAndPurge) {
  run("DEF QUEUE(APP.Q) TYPE(LOCAL)");
  for (int i = 0; i < 3; ++i) {
    KZMD md = request_md("");
    md.MsgType = KZMT_DATAGRAM;
    ASSERT_TRUE(engine->put("APP.Q", md, "hello", 5).ok());
  }
  EXPECT_EQ(run("DIS QUEUE(APP.Q) DEPTH")[1], "QUEUE(APP.Q) TYPE(LOCAL) DEPTH(3)");
  int32_t cc = 0, reason = 0;
  // Without PURGE a queue with messages is refused and kept, which is why CLEAR still finds all 3
  // afterwards. The reason code equals the number in the message, 7005.
  EXPECT_EQ(run("DELETE QUEUE(APP.Q)", &cc, &reason)[0],
            "KZS7005E Queue APP.Q holds 3 messages; use PURGE to delete it");
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 7005);
  EXPECT_EQ(run("CLEAR QUEUE(APP.Q)")[0], "KZS0024I Queue APP.Q cleared, 3 messages removed");
  EXPECT_EQ(run("DIS QUEUE(APP.Q) DEPTH")[1], "QUEUE(APP.Q) TYPE(LOCAL) DEPTH(0)");
  KZMD one = request_md("");
  // CLEAR has emptied the queue, so one more message is put to give PURGE something to override.
  engine->put("APP.Q", one, "x", 1);
  EXPECT_EQ(run("DELETE QUEUE(APP.Q) PURGE")[0], "KZS0023I Queue APP.Q deleted");
}

TEST_F(EngineTest, InUseAndProtected) {
  run("DEF QUEUE(APP.BUSY) TYPE(LOCAL)");
  ConnId c = 0;
  ASSERT_TRUE(engine->connect("test", {.user = "tester", .groups = {"kzqm"}}, c).ok());
  KZOD od = kztest::od_for("APP.BUSY");
  KZHOBJ h = 0;
  ASSERT_TRUE(engine->open_object(c, od, KZOO_INPUT_SHARED, h).ok());
  EXPECT_EQ(run("DIS QUEUE(APP.BUSY) IPPROCS OPPROCS")[1],
            "QUEUE(APP.BUSY) TYPE(LOCAL) IPPROCS(1) OPPROCS(0)");
  EXPECT_EQ(run("DELETE QUEUE(APP.BUSY) PURGE")[0],
            "KZS7004E Queue APP.BUSY is in use by an application");
  EXPECT_EQ(run("CLEAR QUEUE(APP.BUSY)")[0], "KZS7004E Queue APP.BUSY is in use by an application");
  engine->disconnect(c);
  EXPECT_EQ(run("DELETE QUEUE(APP.BUSY)")[0], "KZS0023I Queue APP.BUSY deleted");
  for (const char* q : {"SYSTEM.ADMIN.COMMAND.QUEUE", "SYSTEM.KZSC.REPLY.QUEUE"}) {
    auto lines = run(std::string("DELETE QUEUE(") + q + ")");
    EXPECT_EQ(lines[0], std::string("KZS7006E Queue ") + q + " is a system queue and is protected");
  }
}

// With the audit on, every request is one audit line naming its putter as
// the server knew it (user and peer), its verb and object, outcome, reason
// and MsgId; the log holds nothing of the text beyond the object's name.
TEST_F(EngineTest, EachRequestIsOneAuditLineWithItsPutter) {
  server = start_command_server(*engine, *engine, KZADMIN_COMMAND_QUEUE,
                                [this](const std::string& l) { log.push_back(l); },
                                &engine->metrics(), Audit::On);
  using admin::AuthObject;
  using admin::Right;
  for (const admin::AuthRecord& r : std::vector<admin::AuthRecord>{
           {admin::PrincipalKind::User, "mon", AuthObject::Qmgr, "", {Right::Connect}},
           {admin::PrincipalKind::User, "mon", AuthObject::Queue, KZADMIN_COMMAND_QUEUE,
            {Right::Put}}})
    ASSERT_TRUE(engine->set_authority(r).ok());
  // The command server looks up a request's user in the system's accounts:
  // the one this test runs as is one, and the defaults give it everything.
  const std::string me = engine::user_name(geteuid());
  struct Case {
    std::string user;
    const char* text;
    std::string audit;  // the line's fields after the time
  };
  const Case cases[] = {
      {me, "DEFINE QUEUE(APP.AUD) TYPE(LOCAL) DESCR('quarterly salaries')",
       "identity=" + me + " peer=\"pid 42 uid 4242\" verb=DEFINE object=QUEUE(APP.AUD) outcome=ok "
       "reason=0 msgid="},
      {"mon", "DELETE QUEUE(APP.AUD) PURGE",
       "identity=mon peer=\"pid 42 uid 4242\" verb=DELETE object=QUEUE(APP.AUD) outcome=refused "
       "reason=7011 msgid="},
      {me, "DISPLAY QUEUE(NO.SUCH)",
       "identity=" + me + " peer=\"pid 42 uid 4242\" verb=DISPLAY object=QUEUE(NO.SUCH) "
       "outcome=failed reason=7001 msgid="},
  };
  for (const Case& c : cases) {
    ConnId conn = 0;
    ASSERT_TRUE(engine->connect("t", {.user = c.user, .peer = "pid 42 uid 4242"}, conn).ok());
    KZOD od = kztest::od_for(KZADMIN_COMMAND_QUEUE);
    KZHOBJ h = 0;
    ASSERT_TRUE(engine->open_object(conn, od, KZOO_OUTPUT, h).ok());
    KZMD md = request_md("TEST.REPLY");
    KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
    const std::string body = request_body(c.text);
    got.clear();
    log.clear();
    ASSERT_TRUE(engine->put(conn, h, md, pmo, body.data(), body.size()).ok());
    engine->disconnect(conn);
    ASSERT_FALSE(got.empty()) << c.text;
    size_t audits = 0;
    for (const std::string& l : log) {
      EXPECT_EQ(l.find("salaries"), std::string::npos) << l;
      if (l.rfind("audit ", 0) == 0) {
        ++audits;
        EXPECT_NE(l.find(c.audit), std::string::npos) << l;
      }
    }
    EXPECT_EQ(audits, 1u) << c.text;
  }
  EXPECT_EQ(engine->metrics().audited_commands.load(), 3u);
  EXPECT_EQ(engine->metrics().command_refusals.load(), 1u);
}

TEST_F(EngineTest, LargeDisplayGivesEveryLine) {
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    // Four digits with leading zeros make name order the same as number order, so BULK.0000 must
    // be the line after the heading and BULK.1999 the one before the count.
    std::snprintf(name, sizeof name, "BULK.%04d", i);
    QueueDef d;
    d.name = name;
    ASSERT_TRUE(engine->define_queue(d, {}, false).ok());
  }
  auto lines = run("DIS QUEUE(BULK.*) ALL");
  // 2000 queues, a heading and a count. That is more than the server's window of 1024, but the
  // consumer takes each reply off the queue, so the response runs to its end within run().
  ASSERT_EQ(lines.size(), 2002u);
  EXPECT_EQ(lines[1].rfind("QUEUE(BULK.0000) TYPE(LOCAL) DESCR('')", 0), 0u);
  EXPECT_EQ(lines[2000].rfind("QUEUE(BULK.1999) ", 0), 0u);
  EXPECT_EQ(lines.back(), "KZS0019I 2000 objects displayed");
}

// A reader slower than the server: the reply queue never holds more than the
// server's window, and every line still comes, in order, numbered, the last
// one marked, whatever the pace. A reader that goes away ends the response.
TEST_F(EngineTest, ALongDisplayIsPutAsItsReplyQueueDrains) {
  constexpr int kQueues = 3000;
  for (int i = 0; i < kQueues; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "SLOW.%04d", i);
    QueueDef d;
    d.name = name;
    ASSERT_TRUE(engine->define_queue(d, {}, false).ok());
  }
  for (bool leave_early : {false, true}) {
    SCOPED_TRACE(leave_early ? "the reader goes away" : "read to the end");
    QueueDef reply;
    reply.name = "READER.REPLY";
    reply.maxdepth = 100000;
    ASSERT_TRUE(engine->define_queue(reply, {}, true).ok());
    ConnId c = 0;
    ASSERT_TRUE(engine->connect("reader", {.user = "tester", .groups = {"kzqm"}}, c).ok());
    KZOD od = kztest::od_for("READER.REPLY");
    KZHOBJ h = 0;
    ASSERT_TRUE(engine->open_object(c, od, KZOO_INPUT_EXCLUSIVE, h).ok());
    KZMD md = request_md("READER.REPLY");
    const std::string body = request_body("DIS QUEUE(SLOW.*) ALL");
    ASSERT_TRUE(engine->put(KZADMIN_COMMAND_QUEUE, md, body.data(), body.size()).ok());
    int32_t most = 0;
    std::vector<std::string> lines;
    for (bool last = false; !last;) {
      most = std::max(most, engine->queue_status("READER.REPLY").depth);
      GetRequest req;
      req.hobj = h;
      req.md = kztest::md_fresh();
      req.gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
      req.buflen = 1 << 16;
      GetResult got;
      engine->get(c, req, [&](GetResult& r) { got = r; });
      ASSERT_TRUE(got.status.ok()) << lines.size() << ": " << got.status.text();
      Reply r;
      std::string why;
      ASSERT_TRUE(read_reply(got.data, r, why)) << why;
      lines.push_back(rtrim(r.line));
      EXPECT_EQ(r.seq, static_cast<int32_t>(lines.size()));
      last = r.control == 1;
      if (leave_early && lines.size() == 10) break;
    }
    EXPECT_EQ(most, 1024) << "the server's window, reached and never passed";
    if (leave_early) {
      engine->disconnect(c);
      ASSERT_TRUE(engine->delete_queue("READER.REPLY", true).ok());
      EXPECT_EQ(run("PING QMGR")[0], "KZS0001I Queue manager QMT is running") << "the server goes on";
      continue;
    }
    ASSERT_EQ(lines.size(), kQueues + 2u);
    EXPECT_EQ(lines[1].rfind("QUEUE(SLOW.0000) ", 0), 0u);
    EXPECT_EQ(lines[kQueues].rfind("QUEUE(SLOW.2999) ", 0), 0u);
    EXPECT_EQ(lines.back(), "KZS0019I 3000 objects displayed");
    engine->disconnect(c);
    ASSERT_TRUE(engine->delete_queue("READER.REPLY", true).ok());
  }
}

// The command server on the engine's authority records, with each request
// from the user its UserIdentifier names (the queue manager fills it from the
// sender's connection; here the test fills it, the requests arriving through
// fake queues). The groups are the system's: daemon is a user in group daemon.
class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzsc-authz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(Engine::open(dir, "QMA", nullptr, engine).ok());
    server = start_command_server(*engine, queues, KZADMIN_COMMAND_QUEUE,
                                  [this](const std::string& l) { log.push_back(l); });
  }
  void TearDown() override {
    server.reset();
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  // The first line of the response to text sent by user.
  std::string run(const char* user, const std::string& text) {
    queues.puts.clear();
    queues.deliver(request_md("REPLY.Q", user), request_body(text));
    if (queues.puts.empty()) return "(no reply)";
    Reply r;
    std::string why;
    EXPECT_TRUE(read_reply(queues.puts.front().data, r, why)) << why;
    return rtrim(r.line);
  }
  std::vector<std::string> lines(const char* user, const std::string& text) {
    run(user, text);
    std::vector<std::string> out;
    for (const Put& p : queues.puts) {
      Reply r;
      std::string why;
      if (read_reply(p.data, r, why)) out.push_back(rtrim(r.line));
    }
    return out;
  }

  std::string dir;
  std::unique_ptr<Engine> engine;
  FakeQueues queues;
  std::unique_ptr<CommandServer> server;
  std::vector<std::string> log;
};

TEST_F(AuthorityTest, EachPrincipalMayDoWhatItsRecordsGive) {
  for (const char* setup : {
           "DEFINE QUEUE(APP.IN) TYPE(LOCAL)",
           "DEFINE QUEUE(PAY.IN) TYPE(LOCAL)",
           // A monitoring group: display only, on everything.
           "SET AUTHREC OBJTYPE(QMGR) GROUP('daemon') AUTHADD(CONNECT,DISPLAY)",
           "SET AUTHREC PROFILE('*') OBJTYPE(QUEUE) GROUP('daemon') AUTHADD(DISPLAY)",
           // An application user: its own queues, and display of one of them.
           "SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(PUT,GET,CLEAR)",
           "SET AUTHREC PROFILE('APP.IN') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(DISPLAY)",
       })
    ASSERT_EQ(run("root", setup).substr(7, 1), "I") << setup;

  struct Case {
    const char* who;
    const char* text;
    const char* line;  // the first line of the response
  } cases[] = {
      {"daemon", "DISPLAY QMGR", "KZS0010I Display of queue manager QMA"},
      {"daemon", "DISPLAY QUEUE(PAY.IN)", "KZS0011I Display of queues matching PAY.IN"},
      {"daemon", "DEFINE QUEUE(MON.Q) TYPE(LOCAL)",
       "KZS7011E User daemon lacks DEFINE authority on queue MON.Q"},
      {"daemon", "DELETE QUEUE(APP.IN)", "KZS7011E User daemon lacks DELETE authority on queue APP.IN"},
      {"daemon", "CLEAR QUEUE(PAY.IN)", "KZS7011E User daemon lacks CLEAR authority on queue PAY.IN"},
      {"daemon", "ALTER QMGR DESCR('x')",
       "KZS7011E User daemon lacks ALTER authority on queue manager QMA"},
      {"daemon", "SET AUTHREC OBJTYPE(QMGR) GROUP('daemon') AUTHADD(ALTER)",
       "KZS7011E User daemon lacks CHGAUTH authority on queue manager QMA"},
      {"daemon", "DISPLAY AUTHREC GROUP('daemon')", "KZS0012I Display of authority records"},
      {"alice", "CLEAR QUEUE(APP.IN)", "KZS0024I Queue APP.IN cleared, 0 messages removed"},
      {"alice", "DISPLAY QUEUE(APP.IN)", "KZS0011I Display of queues matching APP.IN"},
      {"alice", "DELETE QUEUE(APP.IN)", "KZS7011E User alice lacks DELETE authority on queue APP.IN"},
      {"alice", "CLEAR QUEUE(PAY.IN)", "KZS7011E User alice lacks CLEAR authority on queue PAY.IN"},
      {"alice", "PING QMGR", "KZS7011E User alice lacks CONNECT authority on queue manager QMA"},
      {"  alice  ", "CLEAR QUEUE(APP.IN)", "KZS0024I Queue APP.IN cleared, 0 messages removed"},
      {"mallory", "DISPLAY QUEUE(APP.IN)",
       "KZS7011E User mallory lacks DISPLAY authority on queue APP.IN"},
      {"mallory", "DELETE AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) PRINCIPAL('alice')",
       "KZS7011E User mallory lacks CHGAUTH authority on queue manager QMA"},
      {"", "PING QMGR", "KZS7011E User (none) lacks CONNECT authority on queue manager QMA"},
      {"root", "DELETE QUEUE(PAY.IN)", "KZS0023I Queue PAY.IN deleted"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.who, c.text), c.line) << c.who << ": " << c.text;
  // Every refusal is in the log with its message.
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& l) {
                           return l.find("ran DELETE QUEUE(APP.IN): KZS7011E") != std::string::npos;
                         }),
            log.end());

  // A display leaves out what the requester may not display.
  EXPECT_EQ(lines("alice", "DISPLAY QUEUE(*)"),
            (std::vector<std::string>{"KZS0011I Display of queues matching *",
                                      "QUEUE(APP.IN) TYPE(LOCAL)", "KZS0019I 1 object displayed"}));
  EXPECT_EQ(lines("mallory", "DISPLAY QUEUE(*)").front(), "KZS5001W No queue matches *");
}

// Whoever holds CHGAUTH may change records; nobody may take it from the last
// record that gives it; root and the queue manager's own user keep it anyway.
TEST_F(AuthorityTest, TheLastWhoMayChangeAuthoritiesStays) {
  ASSERT_EQ(run("root", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('alice') AUTHADD(CHGAUTH)"),
            "KZS0026I Authority record for user alice on the queue manager now gives CHGAUTH");
  EXPECT_EQ(run("alice", "SET AUTHREC OBJTYPE(QMGR) GROUP('kzqm') AUTHRMV(CHGAUTH)").substr(0, 8),
            "KZS0026I");
  EXPECT_EQ(run("alice", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('root') AUTHRMV(ALL)").substr(0, 8),
            "KZS0026I");
  EXPECT_EQ(run("alice", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('kzclient') AUTHRMV(CHGAUTH)").substr(0, 8),
            "KZS0026I");
  EXPECT_EQ(run("alice", "DELETE AUTHREC OBJTYPE(QMGR) PRINCIPAL('alice')"),
            "KZS7013E Change would leave no principal with CHGAUTH authority on queue manager QMA");
  // root holds no record on the queue manager now, and may still mend them.
  EXPECT_EQ(run("root", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('root') AUTHADD(ALL)"),
            "KZS0026I Authority record for user root on the queue manager now gives "
            "CONNECT,INQUIRE,SET,DISPLAY,ALTER,CHGAUTH");
}

}  // namespace
}  // namespace kz::kzqm::cmdserver
