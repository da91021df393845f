#include "kzqm/kzsc/processor.h"

#include <gtest/gtest.h>

#include "fake_model.h"

namespace kz::kzqm::kzsc {
namespace {

using kzsc_test::FakeModel;

class Processor : public ::testing::Test {
 protected:
  Response run(const std::string& text, const admin::Requester& who = {"root", {}}) {
    return run_command(model, text, who);
  }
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
  // A doubled quote in the command is one quote in the stored text and is doubled again in the
  // display, so the value shown can be typed back in.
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

// The steps build on each other: CLEAR comes before DELETE, because a queue that still holds
// messages is not deleted without PURGE.
TEST_F(Processor, DefineDisplayAlterDeleteRoundTrip) {
  EXPECT_EQ(ok("DEFINE QUEUE(APP.IN) TYPE(LOCAL) DESCR('Orders in') MAXDEPTH(100)"),
            "KZS0020I Queue APP.IN defined");
  // The numbers are the depth and then the two counts displayed as IPPROCS and OPPROCS.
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
  // QUEUE and TYPE are shown unasked, and PUT comes before PERSIST although it was asked for last.
  EXPECT_EQ(r.lines[1], "QUEUE(APP.IN) TYPE(LOCAL) PUT(DISABLED) PERSIST(YES)");
  EXPECT_EQ(model.find_queue("APP.IN")->descr, "Orders in");  // untouched by the alter

  // Both counts go to zero because CLEAR refuses a queue in use; the depth of 7 is what the reply
  // reports as removed.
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

// Q.0 to Q.4 get depths 0, 10, 20, 30 and 40, so DEPTH GT 10 leaves 20, 30 and 40, which is 3
// objects. Q.M has no depth and fails every depth comparison tried, NE too: DEPTH NE 20 finds 4,
// not 5. It is the one match for DESCR NE 'n*', since it was defined without a description.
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
    // Skips the first line and the count line; rfind from position 0 tests only the start of the
    // line.
    for (size_t i = 1; i + 1 < r.lines.size(); ++i)
      EXPECT_EQ(r.lines[i].rfind("QUEUE(", 0), 0u) << c.cmd << ": " << r.lines[i];
  }
  // The WHERE attribute is shown even when not asked for.
  EXPECT_EQ(run("DIS QUEUE(Q.*) WHERE(DEPTH EQ 20)").lines[1], "QUEUE(Q.2) TYPE(LOCAL) DEPTH(20)");
}

// A pattern that matches nothing is a warning and still ends with a count, whereas a missing plain
// name is error 7001 with completion code 2.
TEST_F(Processor, GenericWithoutMatchWarns) {
  Response r = run("DIS QUEUE(NONE.*)");
  EXPECT_EQ(r.compcode, 1);
  EXPECT_EQ(r.reason, 5001);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KZS5001W No queue matches NONE.*");
  EXPECT_EQ(r.lines[1], "KZS0019I 0 objects displayed");
}

// The rows run in order against one model, so a refusal must leave it unchanged for the next: had
// one of the DEF QUEUE(N) rows gone through, the rows after it would find N already there.
TEST_F(Processor, ErrorsCarryTheirReason) {
  ok("DEF QUEUE(L) TYPE(LOCAL)");
  ok("DEF QUEUE(A) TYPE(ALIAS) TARGET(L)");
  model.status("BUSY");
  ok("DEF QUEUE(BUSY) TYPE(LOCAL)");
  // The 1 puts the queue in use, which refuses CLEAR and even DEL with PURGE.
  model.status("BUSY") = {3, 1, 0};
  ok("DEF QUEUE(FULL) TYPE(LOCAL)");
  // Only the depth is set here, so the 2 messages are what stops DEL without PURGE.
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
    // Takes the four digits after KZS: KZS7002E gives 7002.
    EXPECT_EQ(r.reason, std::stoi(std::string(c.line).substr(3, 4))) << c.cmd;
  }
  // Nothing of the refused commands changed anything.
  EXPECT_FALSE(model.find_queue("N"));
  EXPECT_TRUE(model.find_queue("BUSY"));
  EXPECT_TRUE(model.find_queue("FULL"));
  EXPECT_EQ(model.status("BUSY").depth, 3);
  EXPECT_TRUE(model.find_queue("L")->put_enabled);
  EXPECT_TRUE(model.find_queue("SYSTEM.ADMIN.COMMAND.QUEUE")->put_enabled);
  // The refused ALTER gave DESCR('x') together with MAXDEPTH(0), so this shows that the permitted
  // half was not applied on its own.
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
  // Parentheses inside quotes are plain text and do not end the value.
  EXPECT_EQ(model.find_queue("D")->descr, "It's (odd) text");
  EXPECT_EQ(run("DIS QUEUE(D) DESCR").lines[1], "QUEUE(D) TYPE(LOCAL) DESCR('It''s (odd) text')");
}

// SET AUTHREC adds to and takes from one record, DISPLAY AUTHREC shows and
// filters them, DELETE AUTHREC removes one; the rights then hold.
TEST_F(Processor, AuthorityRecordsRoundTrip) {
  EXPECT_EQ(ok("SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(PUT,GET)"),
            "KZS0026I Authority record for user alice on queue profile APP.* now gives PUT,GET");
  EXPECT_EQ(ok("SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(BROWSE) "
               "AUTHRMV(GET)"),
            "KZS0026I Authority record for user alice on queue profile APP.* now gives PUT,BROWSE");
  ok("SET AUTHREC OBJTYPE(QMGR) GROUP('mon') AUTHADD(CONNECT DISPLAY)");
  Response r = run("DISPLAY AUTHREC PRINCIPAL('alice')");
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "KZS0012I Display of authority records",
                         "OBJTYPE(QUEUE) PROFILE(APP.*) PRINCIPAL(alice) AUTHLIST(PUT,BROWSE)",
                         "KZS0019I 1 object displayed"}));
  r = run("DIS AUTHREC OBJTYPE(QMGR) GROUP('mon')");
  EXPECT_EQ(r.lines.at(1), "OBJTYPE(QMGR) GROUP(mon) AUTHLIST(CONNECT,DISPLAY)");
  EXPECT_EQ(model.rights({"alice", {}}, admin::AuthObject::Queue, "APP.IN"),
            (admin::Rights{admin::Right::Put, admin::Right::Browse}));

  EXPECT_EQ(ok("DELETE AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) PRINCIPAL('alice')"),
            "KZS0027I Authority record for user alice on queue profile APP.* deleted");
  r = run("DIS AUTHREC PRINCIPAL('alice')");
  EXPECT_EQ(r.lines.front(), "KZS5002W No authority record matches");
  EXPECT_EQ(r.reason, 5002);
  // A right named wins over ALL in the other list.
  EXPECT_EQ(ok("SET AUTHREC PROFILE(A) OBJTYPE(QUEUE) PRINCIPAL('b') AUTHADD(ALL) AUTHRMV(GET)"),
            "KZS0026I Authority record for user b on queue profile A now gives "
            "INQUIRE,SET,PUT,BROWSE,DISPLAY,DEFINE,ALTER,DELETE,CLEAR");
  EXPECT_EQ(ok("SET AUTHREC PROFILE(A) OBJTYPE(QUEUE) PRINCIPAL('b') AUTHRMV(ALL) AUTHADD(GET)"),
            "KZS0026I Authority record for user b on queue profile A now gives GET");
  // Removing every right removes the record.
  ok("SET AUTHREC OBJTYPE(QMGR) GROUP('mon') AUTHRMV(ALL)");
  EXPECT_EQ(run("DIS AUTHREC GROUP('mon')").reason, 5002);
}

TEST_F(Processor, AuthorityRecordErrors) {
  struct Case {
    const char* what;
    const char* text;
    const char* line;
  } cases[] = {
      {"a right the object has not", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('a') AUTHADD(PUT)",
       "KZS8010E Value PUT of AUTHADD is not an authority of OBJTYPE(QMGR)"},
      {"no such right", "SET AUTHREC PROFILE(A) OBJTYPE(QUEUE) PRINCIPAL('a') AUTHRMV(EAT)",
       "KZS8010E Value EAT of AUTHRMV is not an authority of OBJTYPE(QUEUE)"},
      {"a queue record needs its profile", "SET AUTHREC OBJTYPE(QUEUE) PRINCIPAL('a') AUTHADD(GET)",
       "KZS6012E Keyword PROFILE is required"},
      {"the queue manager has none", "DELETE AUTHREC PROFILE(A) OBJTYPE(QMGR) PRINCIPAL('a')",
       "KZS8013E PROFILE does not apply to OBJTYPE(QMGR)"},
      {"who", "SET AUTHREC OBJTYPE(QMGR) AUTHADD(DISPLAY)", "KZS6012E Keyword PRINCIPAL is required"},
      {"a user or a group", "DEL AUTHREC OBJTYPE(QMGR) PRINCIPAL('a') GROUP('b')",
       "KZS6016E Keyword GROUP conflicts with PRINCIPAL"},
      {"a name the system could have", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('a b') AUTHADD(ALL)",
       "KZS8011E Name a b is not a valid user or group name"},
      {"added and removed at once",
       "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('a') AUTHADD(ALTER) AUTHRMV(ALTER)",
       "KZS6016E Keyword AUTHADD conflicts with AUTHRMV"},
      {"something to change", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('a')",
       "KZS6012E Keyword AUTHADD is required"},
      {"object type words", "DIS AUTHREC OBJTYPE(TOPIC)",
       "KZS8012E Value TOPIC of OBJTYPE is not QMGR or QUEUE"},
      {"profile syntax", "DIS AUTHREC PROFILE('A*B')", "KZS6013E Name A*B is not a valid object name"},
      {"SET takes only AUTHREC", "SET QUEUE(A)", "KZS6010E Object QUEUE is not valid for SET"},
      {"no such record", "DELETE AUTHREC OBJTYPE(QMGR) PRINCIPAL('nobody')",
       "KZS7012E Authority record for user nobody on the queue manager not found"},
      {"the last who may change authorities",
       "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('root') AUTHRMV(CHGAUTH)",
       nullptr},  // group kzqm still holds it: allowed
      {"the token's clients too", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('kzclient') AUTHRMV(CHGAUTH)",
       nullptr},
      {"and then the very last", "SET AUTHREC OBJTYPE(QMGR) GROUP('kzqm') AUTHRMV(CHGAUTH)",
       "KZS7013E Change would leave no principal with CHGAUTH authority on queue manager QM1"},
  };
  // A member of group kzqm, which keeps CHGAUTH once root's is gone.
  const admin::Requester op{"op", {"kzqm"}};
  for (const Case& c : cases) {
    Response r = run(c.text, op);
    if (!c.line) {
      EXPECT_EQ(r.compcode, 0) << c.what << ": " << r.lines.front();
      continue;
    }
    EXPECT_EQ(r.lines.front(), c.line) << c.what;
    EXPECT_EQ(r.compcode, 2) << c.what;
  }
}

// What a requester lacks is refused with the right named, before the object
// is looked up; a generic display leaves out what it may not display.
TEST_F(Processor, CommandsNeedTheirRights) {
  model.add_local("APP.IN");
  model.add_local("APP.OUT");
  model.add_local("PAY.IN");
  model.records.push_back({admin::PrincipalKind::User, "mon", admin::AuthObject::Queue, "APP.*",
                           {admin::Right::Display}});
  const admin::Requester mon{"mon", {}};
  struct Case {
    const char* text;
    const char* line;  // the first line
  } cases[] = {
      {"DISPLAY QUEUE(APP.IN)", "KZS0011I Display of queues matching APP.IN"},
      {"DISPLAY QUEUE(PAY.IN)", "KZS7011E User mon lacks DISPLAY authority on queue PAY.IN"},
      {"DISPLAY QUEUE(PAY.NONE)", "KZS7011E User mon lacks DISPLAY authority on queue PAY.NONE"},
      {"DELETE QUEUE(APP.IN)", "KZS7011E User mon lacks DELETE authority on queue APP.IN"},
      {"CLEAR QUEUE(APP.IN)", "KZS7011E User mon lacks CLEAR authority on queue APP.IN"},
      {"ALTER QUEUE(APP.IN) MAXDEPTH(1)", "KZS7011E User mon lacks ALTER authority on queue APP.IN"},
      {"DEFINE QUEUE(APP.NEW) TYPE(LOCAL)",
       "KZS7011E User mon lacks DEFINE authority on queue APP.NEW"},
      {"DISPLAY QMGR", "KZS7011E User mon lacks DISPLAY authority on queue manager QM1"},
      {"PING QMGR", "KZS7011E User mon lacks CONNECT authority on queue manager QM1"},
      {"SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('mon') AUTHADD(ALL)",
       "KZS7011E User mon lacks CHGAUTH authority on queue manager QM1"},
      {"DISPLAY AUTHREC", "KZS7011E User mon lacks DISPLAY authority on queue manager QM1"},
  };
  for (const Case& c : cases) {
    Response r = run(c.text, mon);
    EXPECT_EQ(r.lines.front(), c.line) << c.text;
    EXPECT_EQ(r.reason, c.line[7] == 'E' ? 7011 : 0) << c.text;
  }
  Response r = run("DISPLAY QUEUE(*)", mon);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"KZS0011I Display of queues matching *",
                                               "QUEUE(APP.IN) TYPE(LOCAL)",
                                               "QUEUE(APP.OUT) TYPE(LOCAL)",
                                               "KZS0019I 2 objects displayed"}));
  EXPECT_EQ(run("DISPLAY QUEUE(PAY.*)", mon).lines.front(), "KZS5001W No queue matches PAY.*");
}

// DUMP QMGR writes commands whose replay on a fresh queue manager gives the
// same displays: text with quotes, blanks and lower case comes back as it
// was, an alias comes after the queue it names, a temporary dynamic queue
// is left out and a system queue is altered, not defined.
TEST_F(Processor, DumpReplaysToTheSameDisplays) {
  const char* const setup[] = {
      "ALTER QMGR DESCR('Main ''test'' QM, it''s here')",
      "DEFINE QUEUE(A.ALIAS) TYPE(ALIAS) TARGET('z.lower') PUT(DISABLED)",
      "DEFINE QUEUE('z.lower') TYPE(LOCAL) DESCR('  two  blanks ''q'' (x) ') MAXDEPTH(7) PERSIST(YES)",
      "DEFINE QUEUE(M.MODEL) TYPE(MODEL) DEFTYPE(PERMANENT) MAXMSGLEN(100) GET(DISABLED)",
      "DEFINE QUEUE(PLAIN) TYPE(LOCAL)",
      "ALTER QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) DESCR('Commands, it''s')",
      "SET AUTHREC PROFILE('z.*') OBJTYPE(QUEUE) PRINCIPAL('alice') AUTHADD(PUT,GET)",
  };
  for (const char* c : setup) ok(c);
  ASSERT_EQ(run("SET AUTHREC OBJTYPE(QMGR) GROUP('Ops team') AUTHADD(ALL)").compcode, 2)
      << "a group name with a blank is refused, so the records never need one";
  ok("SET AUTHREC OBJTYPE(QMGR) GROUP('ops.team') AUTHADD(ALL)");
  admin::QueueDef temp;
  temp.name = "ADMCMD.REPLY.1";
  temp.temporary = true;
  model.add(temp);

  Response dump = run("DUMP QMGR");
  ASSERT_EQ(dump.compcode, 0) << dump.lines.front();
  const std::vector<std::string> expected = {
      "KZS0013I Definitions of queue manager QM1 as commands",
      "ALTER QMGR DESCR('Main ''test'' QM, it''s here')",
      "DEFINE QUEUE(M.MODEL) TYPE(MODEL) MAXMSGLEN(100) GET(DISABLED) DEFTYPE(PERMANENT) REPLACE",
      "DEFINE QUEUE(PLAIN) TYPE(LOCAL) QTYPE(CLASSIC) REPLACE",
      "ALTER QUEUE(SYSTEM.ADMIN.COMMAND.QUEUE) TYPE(LOCAL) DESCR('Commands, it''s')",
      "ALTER QUEUE(SYSTEM.KZSC.REPLY.QUEUE) TYPE(MODEL) DESCR('')",
      "DEFINE QUEUE('z.lower') TYPE(LOCAL) DESCR('  two  blanks ''q'' (x) ') MAXDEPTH(7) "
      "PERSIST(YES) QTYPE(CLASSIC) REPLACE",
      "DEFINE QUEUE(A.ALIAS) TYPE(ALIAS) PUT(DISABLED) TARGET('z.lower') REPLACE",
      "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('kzclient') AUTHRMV(ALL) AUTHADD(CONNECT,INQUIRE,SET,"
      "DISPLAY,ALTER,CHGAUTH)",
  };
  ASSERT_GE(dump.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(dump.lines[i], expected[i]) << i;
  EXPECT_EQ(dump.lines.back(),
            "KZS0019I " + std::to_string(dump.lines.size() - 2) + " objects displayed");

  FakeModel fresh;
  for (size_t i = 1; i + 1 < dump.lines.size(); ++i) {
    Response r = run_command(fresh, dump.lines[i], {"root", {}});
    EXPECT_EQ(r.compcode, 0) << dump.lines[i] << ": " << r.lines.front();
  }
  // The stamps are the replay's own; the temporary queue is not there.
  auto shown = [](FakeModel& m, const char* display) {
    std::vector<std::string> lines;
    for (std::string l : run_command(m, display, {"root", {}}).lines) {
      if (l.rfind("QUEUE(ADMCMD.", 0) == 0 || l.rfind("KZS0019I", 0) == 0) continue;
      if (size_t at = l.find(" CREATED("); at != std::string::npos) l.resize(at);
      lines.push_back(l);
    }
    return lines;
  };
  for (const char* display : {"DISPLAY QMGR DESCR", "DISPLAY QUEUE(*) ALL", "DISPLAY AUTHREC"})
    EXPECT_EQ(shown(fresh, display), shown(model, display)) << display;
}

// A dump shows only what its requester may display: DISPLAY on the queue
// manager, and the queues it may display.
TEST_F(Processor, DumpNeedsDisplay) {
  model.add_local("APP.IN");
  model.add_local("PAY.IN");
  model.records.push_back({admin::PrincipalKind::User, "mon", admin::AuthObject::Queue, "APP.*",
                           {admin::Right::Display}});
  const admin::Requester mon{"mon", {}};
  EXPECT_EQ(run("DUMP QMGR", mon).lines.front(),
            "KZS7011E User mon lacks DISPLAY authority on queue manager QM1");
  model.records.push_back({admin::PrincipalKind::User, "mon", admin::AuthObject::Qmgr, "",
                           {admin::Right::Display}});
  Response r = run("DUMP QMGR", mon);
  std::vector<std::string> queues;
  for (const std::string& l : r.lines)
    if (l.rfind("DEFINE", 0) == 0 || l.rfind("ALTER QUEUE", 0) == 0) queues.push_back(l);
  EXPECT_EQ(queues, std::vector<std::string>{"DEFINE QUEUE(APP.IN) TYPE(LOCAL) QTYPE(CLASSIC) REPLACE"});
  for (const char* bad : {"DUMP QUEUE(APP.IN)", "DUMP QMGR ALL", "DUMP AUTHREC"})
    EXPECT_EQ(run(bad).compcode, 2) << bad;
}

}  // namespace
}  // namespace kz::kzqm::kzsc
