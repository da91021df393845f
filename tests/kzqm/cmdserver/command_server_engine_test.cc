// The command server on the real engine: commands arrive on the command
// queue, replies land on a local reply queue, changes survive a reopen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kzqm/cmdserver/command_server.h"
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
    reply.maxdepth = 100000;
    engine->define_queue(reply, {}, true);
    engine->consume("TEST.REPLY", [this](const KZMD& md, const std::string& data) {
      got.push_back({"TEST.REPLY", md, data});
    });
  }
  void close() {
    server.reset();
    engine.reset();
  }
  // Runs one command; returns its lines with the padding dropped.
  std::vector<std::string> run(const std::string& text, int32_t* cc = nullptr,
                               int32_t* reason = nullptr) {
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
  close();
  open();
  auto lines = run("DIS QUEUE(APP.*) DESCR MAXDEPTH TARGET");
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
  EXPECT_EQ(run("DELETE QUEUE(APP.Q)", &cc, &reason)[0],
            "KZS7005E Queue APP.Q holds 3 messages; use PURGE to delete it");
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 7005);
  EXPECT_EQ(run("CLEAR QUEUE(APP.Q)")[0], "KZS0024I Queue APP.Q cleared, 3 messages removed");
  EXPECT_EQ(run("DIS QUEUE(APP.Q) DEPTH")[1], "QUEUE(APP.Q) TYPE(LOCAL) DEPTH(0)");
  KZMD one = request_md("");
  engine->put("APP.Q", one, "x", 1);
  EXPECT_EQ(run("DELETE QUEUE(APP.Q) PURGE")[0], "KZS0023I Queue APP.Q deleted");
}

TEST_F(EngineTest, InUseAndProtected) {
  run("DEF QUEUE(APP.BUSY) TYPE(LOCAL)");
  ConnId c = 0;
  ASSERT_TRUE(engine->connect("test", {.user = "tester"}, c).ok());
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

TEST_F(EngineTest, LargeDisplayGivesEveryLine) {
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "BULK.%04d", i);
    QueueDef d;
    d.name = name;
    ASSERT_TRUE(engine->define_queue(d, {}, false).ok());
  }
  auto lines = run("DIS QUEUE(BULK.*) ALL");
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
    ASSERT_TRUE(engine->connect("reader", {.user = "tester"}, c).ok());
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

}  // namespace
}  // namespace kz::kzqm::cmdserver
