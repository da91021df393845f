#include "kzqm/kzsc/processor.h"

#include <gtest/gtest.h>

#include "fake_model.h"

namespace kz::kzqm::kzsc {
namespace {

using kzsc_test::FakeModel;

class Processor : public ::testing::Test {
 protected:
  Response run(const std::string& text) { return run_command(model, text); }
  // Runs a command that must succeed and returns its first line.
  std::string ok(const std::string& text) {
    Response r = run(text);
    EXPECT_EQ(r.compcode, 0) << text << ": " << r.lines.front();
    EXPECT_EQ(r.reason, 0) << text;
    return r.lines.front();
  }
  FakeModel model;
};

TEST_F(Processor, PingAndQmgrDisplay) {
  EXPECT_EQ(ok("PING QMGR"), "KZS0001I Queue manager QM1 is running");
  ok("ALTER QMGR DESCR('Main ''test'' QM')");
  Response r = run("dis qmgr");
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "KZS0010I Display of queue manager QM1");
  EXPECT_EQ(r.lines[1],
            "QMNAME(QM1) DESCR('Main ''test'' QM') CMDQ(SYSTEM.ADMIN.COMMAND.QUEUE) "
            "CREATED(2026-01-02 03.04.05) CONNS(2) VERSION(1.0.0)");
  EXPECT_EQ(r.lines[2], "KZS0019I 1 object displayed");
  r = run("DIS QMGR VERSION CONNS");
  EXPECT_EQ(r.lines[1], "QMNAME(QM1) CONNS(2) VERSION(1.0.0)");  // documented order
}

TEST_F(Processor, DefineDisplayAlterDeleteRoundTrip) {
  EXPECT_EQ(ok("DEFINE QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in') MAXDEPTH(100)"),
            "KZS0020I Queue APP.IN defined");
  model.status("APP.IN") = {7, 1, 2};
  Response r = run("DIS QUEUE(APP.IN) ALL");
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "KZS0011I Display of queues matching APP.IN");
  EXPECT_EQ(r.lines[1],
            "QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in') MAXDEPTH(100) MAXMSGLEN(4194304) "
            "PUT(ENABLED) GET(ENABLED) PERSIST(NO) DEPTH(7) IPPROCS(1) OPPROCS(2) "
            "CREATED(2026-02-03 04.05.06) ALTERED(2026-02-03 04.05.06)");
  EXPECT_EQ(r.lines[2], "KZS0019I 1 object displayed");

  EXPECT_EQ(ok("ALT QUEUE(APP.IN) PUT(DISABLED) PERSIST(YES)"), "KZS0022I Queue APP.IN altered");
  r = run("DIS QUEUE(APP.IN) PERSIST PUT");
  EXPECT_EQ(r.lines[1], "QUEUE(APP.IN) TYPE(LOCAL) PUT(DISABLED) PERSIST(YES)");
  EXPECT_EQ(model.find_queue("APP.IN")->descr, "Orders in");  // untouched by the alter

  model.status("APP.IN") = {7, 0, 0};
  EXPECT_EQ(ok("CLEAR QUEUE(APP.IN)"), "KZS0024I Queue APP.IN cleared, 7 messages removed");
  EXPECT_EQ(ok("DELETE QUEUE(APP.IN)"), "KZS0023I Queue APP.IN deleted");
  EXPECT_FALSE(model.find_queue("APP.IN"));
}

TEST_F(Processor, ModelAndAliasAttributes) {
  ok("DEF QUEUE(APP.MODEL) TYPE(MODEL) DEFTYPE(PERMANENT) MAXDEPTH(9)");
  ok("DEF QUEUE(APP.ALIAS) TYPE(ALIAS) TARGET(APP.MODEL)");
  Response r = run("DIS QUEUE(APP.*) ALL");
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1],
            "QUEUE(APP.ALIAS) TYPE(ALIAS) DESCR('') PUT(ENABLED) GET(ENABLED) PERSIST(NO) "
            "TARGET(APP.MODEL) CREATED(2026-02-03 04.05.06) ALTERED(2026-02-03 04.05.06)");
  EXPECT_EQ(r.lines[2],
            "QUEUE(APP.MODEL) TYPE(MODEL) DESCR('') MAXDEPTH(9) MAXMSGLEN(4194304) PUT(ENABLED) "
            "GET(ENABLED) PERSIST(NO) DEFTYPE(PERMANENT) CREATED(2026-02-03 04.05.06) "
            "ALTERED(2026-02-03 04.05.06)");
  EXPECT_EQ(r.lines[3], "KZS0019I 2 objects displayed");
  // LIKE copies the definition; given values win.
  ok("DEF QUEUE(APP.MODEL2) LIKE(APP.MODEL) MAXDEPTH(3)");
  auto q = model.find_queue("APP.MODEL2");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->type, admin::QueueType::Model);
  EXPECT_TRUE(q->permanent_dynamic);
  EXPECT_EQ(q->maxdepth, 3);
}

TEST_F(Processor, DisplayFiltersByTypeAndWhere) {
  for (int i = 0; i < 5; ++i) {
    ok("DEF QUEUE(Q." + std::to_string(i) + ") TYPE(LOCAL) DESCR('n" + std::to_string(i) + "')");
    model.status("Q." + std::to_string(i)).depth = i * 10;
  }
  ok("DEF QUEUE(Q.M) TYPE(MODEL)");
  struct Case {
    const char* cmd;
    size_t objects;
  } cases[] = {
      {"DIS QUEUE(Q.*)", 6},
      {"DIS QUEUE(Q.*) TYPE(LOCAL)", 5},
      {"DIS QUEUE(Q.*) TYPE(MODEL)", 1},
      {"DIS QUEUE(*) TYPE(ALL)", 8},  // the two system queues too
      {"DIS QUEUE(Q.*) WHERE(DEPTH GT 10)", 3},
      {"DIS QUEUE(Q.*) WHERE(DEPTH GE 10)", 4},
      {"DIS QUEUE(Q.*) WHERE(DEPTH LT 10)", 1},  // the model queue has no depth
      {"DIS QUEUE(Q.*) WHERE(DEPTH LE 0)", 1},
      {"DIS QUEUE(Q.*) WHERE(DEPTH NE 20)", 4},
      {"DIS QUEUE(Q.*) WHERE(DEPTH EQ 20)", 1},
      {"DIS QUEUE(Q.*) WHERE(DESCR EQ 'n3')", 1},
      {"DIS QUEUE(Q.*) WHERE(DESCR EQ n*)", 0},   // unquoted folds to N
      {"DIS QUEUE(Q.*) WHERE(DESCR EQ 'n*')", 5},
      {"DIS QUEUE(Q.*) WHERE(DESCR NE 'n*')", 1},
      {"DIS QUEUE(Q.*) WHERE(TYPE EQ MODEL)", 1},
      {"DIS QUEUE(Q.3) WHERE(DEPTH GT 100)", 0},
  };
  for (const Case& c : cases) {
    Response r = run(c.cmd);
    ASSERT_GE(r.lines.size(), 2u) << c.cmd;
    EXPECT_EQ(r.lines.size(), c.objects + 2) << c.cmd;
    std::string count = std::to_string(c.objects) + (c.objects == 1 ? " object" : " objects");
    EXPECT_EQ(r.lines.back(), "KZS0019I " + count + " displayed") << c.cmd;
    for (size_t i = 1; i + 1 < r.lines.size(); ++i)
      EXPECT_EQ(r.lines[i].rfind("QUEUE(", 0), 0u) << c.cmd << ": " << r.lines[i];
  }
  // The WHERE attribute is shown even when not asked for.
  EXPECT_EQ(run("DIS QUEUE(Q.*) WHERE(DEPTH EQ 20)").lines[1], "QUEUE(Q.2) TYPE(LOCAL) DEPTH(20)");
}

TEST_F(Processor, GenericWithoutMatchWarns) {
  Response r = run("DIS QUEUE(NONE.*)");
  EXPECT_EQ(r.compcode, 1);
  EXPECT_EQ(r.reason, 5001);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KZS5001W No queue matches NONE.*");
  EXPECT_EQ(r.lines[1], "KZS0019I 0 objects displayed");
}

TEST_F(Processor, ErrorsCarryTheirReason) {
  ok("DEF QUEUE(L) TYPE(LOCAL)");
  ok("DEF QUEUE(A) TYPE(ALIAS) TARGET(L)");
  model.status("BUSY");
  ok("DEF QUEUE(BUSY) TYPE(LOCAL)");
  model.status("BUSY") = {3, 1, 0};
  ok("DEF QUEUE(FULL) TYPE(LOCAL)");
  model.status("FULL").depth = 2;
  struct Case {
    const char* cmd;
    const char* line;
  } cases[] = {
      {"DEF QUEUE(L) TYPE(LOCAL)", "KZS7002E Queue L already exists; use REPLACE to replace it"},
      {"DEF QUEUE(L) TYPE(MODEL) REPLACE", "KZS7003E Queue L is of type LOCAL, not MODEL"},
      {"DEF QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) TYPE(LOCAL) REPLACE",
       "KZS7006E Queue SYSTEM.ADMIN.COMMAND.QUEUE is a system queue and is protected"},
      {"DEF QUEUE(N) LIKE(NOPE)", "KZS7007E Queue NOPE named in LIKE not found"},
      {"DEF QUEUE(N) LIKE(L) TYPE(ALIAS)", "KZS7003E Queue L is of type LOCAL, not ALIAS"},
      {"DEF QUEUE(N) TYPE(ALIAS)", "KZS8006E Alias queue N needs TARGET"},
      {"DEF QUEUE(N) TYPE(ALIAS) TARGET(N)", "KZS8008E Alias queue N cannot name itself in TARGET"},
      {"DEF QUEUE(N) TYPE(LOCAL) TARGET(L)",
       "KZS8003E Attribute TARGET does not apply to a queue of type LOCAL"},
      {"DEF QUEUE(N) TYPE(ALIAS) TARGET(L) MAXDEPTH(5)",
       "KZS8003E Attribute MAXDEPTH does not apply to a queue of type ALIAS"},
      {"ALT QUEUE(L) DEFTYPE(PERMANENT)",
       "KZS8003E Attribute DEFTYPE does not apply to a queue of type LOCAL"},
      {"ALT QUEUE(NOPE) PUT(DISABLED)", "KZS7001E Queue NOPE not found"},
      {"ALT QUEUE(A) TYPE(LOCAL) PUT(DISABLED)", "KZS7003E Queue A is of type ALIAS, not LOCAL"},
      {"DEL QUEUE(NOPE)", "KZS7001E Queue NOPE not found"},
      {"DEL QUEUE(L) TYPE(MODEL)", "KZS7003E Queue L is of type LOCAL, not MODEL"},
      {"DEL QUEUE(SYSTEM.KZSC.REPLY.QUEUE)",
       "KZS7006E Queue SYSTEM.KZSC.REPLY.QUEUE is a system queue and is protected"},
      {"DEL QUEUE(BUSY) PURGE", "KZS7004E Queue BUSY is in use by an application"},
      {"DEL QUEUE(FULL)", "KZS7005E Queue FULL holds 2 messages; use PURGE to delete it"},
      {"DEL QUEUE(FULL) NOPURGE", "KZS7005E Queue FULL holds 2 messages; use PURGE to delete it"},
      {"CLEAR QUEUE(BUSY)", "KZS7004E Queue BUSY is in use by an application"},
      {"CLEAR QUEUE(A)", "KZS7003E Queue A is of type ALIAS, not LOCAL"},
      {"CLEAR QUEUE(NOPE)", "KZS7001E Queue NOPE not found"},
      {"DIS QUEUE(NOPE)", "KZS7001E Queue NOPE not found"},
      {"DIS QUEUE(L) TYPE(ALIAS)", "KZS7003E Queue L is of type LOCAL, not ALIAS"},
      {"FOO", "KZS6002E Unknown command FOO"},
      {"DISPALY QUEUE(L)", "KZS6002E Unknown command DISPALY; did you mean DISPLAY?"},
      {"dleete queue(l)", "KZS6002E Unknown command DLEETE; did you mean DELETE?"},
      {"ALT QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) PUT(DISABLED)",
       "KZS7009E Attribute PUT of system queue SYSTEM.ADMIN.COMMAND.QUEUE cannot be changed"},
      {"ALT QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) DESCR('x') MAXDEPTH(0)",
       "KZS7009E Attribute MAXDEPTH of system queue SYSTEM.ADMIN.COMMAND.QUEUE cannot be changed"},
      {"ALT QUEUE(SYSTEM.KZSC.REPLY.QUEUE) GET(DISABLED)",
       "KZS7009E Attribute GET of system queue SYSTEM.KZSC.REPLY.QUEUE cannot be changed"},
  };
  for (const Case& c : cases) {
    Response r = run(c.cmd);
    ASSERT_EQ(r.lines.size(), 1u) << c.cmd;
    EXPECT_EQ(r.lines[0], c.line) << c.cmd;
    EXPECT_EQ(r.compcode, 2) << c.cmd;
    EXPECT_EQ(r.reason, std::stoi(std::string(c.line).substr(3, 4))) << c.cmd;
  }
  // Nothing of the refused commands changed anything.
  EXPECT_FALSE(model.find_queue("N"));
  EXPECT_TRUE(model.find_queue("BUSY"));
  EXPECT_TRUE(model.find_queue("FULL"));
  EXPECT_EQ(model.status("BUSY").depth, 3);
  EXPECT_TRUE(model.find_queue("L")->put_enabled);
  EXPECT_TRUE(model.find_queue("SYSTEM.ADMIN.COMMAND.QUEUE")->put_enabled);
  EXPECT_EQ(model.find_queue("SYSTEM.ADMIN.COMMAND.QUEUE")->descr, "");
  // Their description can be changed.
  ok("ALT QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) DESCR('Commands')");
  EXPECT_EQ(model.find_queue("SYSTEM.ADMIN.COMMAND.QUEUE")->descr, "Commands");
}

TEST_F(Processor, ReplaceAndPurgeAndStorageFailure) {
  ok("DEF QUEUE(R) TYPE(LOCAL) MAXDEPTH(5)");
  EXPECT_EQ(ok("DEF QUEUE(R) TYPE(LOCAL) MAXDEPTH(6) REPLACE"), "KZS0021I Queue R replaced");
  EXPECT_EQ(model.find_queue("R")->maxdepth, 6);
  model.status("R").depth = 4;
  EXPECT_EQ(ok("DEL QUEUE(R) PURGE"), "KZS0023I Queue R deleted");
  model.fail_storage = true;
  Response r = run("DEF QUEUE(S) TYPE(LOCAL)");
  EXPECT_EQ(r.lines[0], "KZS7008E Change to S could not be stored");
  EXPECT_EQ(r.compcode, 2);
  // A store that another writer keeps locked: the message names the lock.
  model.fail_storage = false;
  model.locked_by = "the catalog's lock L stays held by kzbroker serve (pid 7 on h1)";
  r = run("DEF QUEUE(S) TYPE(LOCAL)");
  EXPECT_EQ(r.lines[0],
            "KZS7008E Change to S could not be stored: the catalog's lock L stays held by "
            "kzbroker serve (pid 7 on h1)");
  EXPECT_EQ(r.reason, 7008);
}

TEST_F(Processor, DescrWithQuotesRoundTrips) {
  ok("DEF QUEUE(D) TYPE(LOCAL) DESCR('It''s (odd) text')");
  EXPECT_EQ(model.find_queue("D")->descr, "It's (odd) text");
  EXPECT_EQ(run("DIS QUEUE(D) DESCR").lines[1], "QUEUE(D) TYPE(LOCAL) DESCR('It''s (odd) text')");
}

}  // namespace
}  // namespace kz::kzqm::kzsc
