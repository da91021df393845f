#include "kzqm/kzsc/parser.h"

#include <gtest/gtest.h>

namespace kz::kzqm::kzsc {
namespace {

using admin::QueueType;

TEST(Parser, ReadsTheCommandsAndTheirValues) {
  {
    ParseResult p = parse("def queue(app.in) type(local) maxdepth(10) descr('In q') put(disabled) replace");
    // The text after the assertion is evaluated only when it fails, so p.error is read only when
    // it is set. ASSERT also leaves the test here, because the fields of cmd are not worth
    // comparing after a refusal.
    ASSERT_FALSE(p.error) << p.error->line();
    EXPECT_EQ(p.cmd.verb, Verb::Define);
    EXPECT_EQ(p.cmd.name, "APP.IN");
    EXPECT_EQ(p.cmd.type, QueueType::Local);
    EXPECT_EQ(p.cmd.set.maxdepth, 10);
    EXPECT_EQ(p.cmd.set.descr, "In q");
    EXPECT_EQ(p.cmd.set.put, false);
    EXPECT_TRUE(p.cmd.replace);
  }
  {
    ParseResult p = parse("DISPLAY QUEUE(APP.*) TYPE(ALL) DESCR WHERE(DEPTH GE 5)");
    ASSERT_FALSE(p.error) << p.error->line();
    EXPECT_TRUE(p.cmd.generic);
    // The asterisk is taken off and recorded in generic, so APP.* leaves the prefix to match.
    EXPECT_EQ(p.cmd.name, "APP.");
    // TYPE(ALL) leaves type unset rather than giving it a value of its own.
    EXPECT_FALSE(p.cmd.type);
    EXPECT_TRUE(p.cmd.shown[static_cast<size_t>(QAttr::Descr)]);
    EXPECT_TRUE(p.cmd.shown[static_cast<size_t>(QAttr::Depth)]);  // the WHERE attribute
    EXPECT_FALSE(p.cmd.shown[static_cast<size_t>(QAttr::Maxdepth)]);
    ASSERT_TRUE(p.cmd.where);
    EXPECT_EQ(p.cmd.where->op, Op::Ge);
    EXPECT_EQ(p.cmd.where->number, 5);
  }
  {
    ParseResult p = parse("DEL QUEUE('lower.q') PURGE");
    ASSERT_FALSE(p.error);
    EXPECT_EQ(p.cmd.name, "lower.q");  // quoted names keep their case
    EXPECT_TRUE(p.cmd.purge);
  }
  {
    ParseResult p = parse("DIS QMGR CONNS");
    ASSERT_FALSE(p.error);
    // Only CONNS was named, so one flag is set.
    EXPECT_EQ(p.cmd.mshown.count(), 1u);
  }
  // These include edges of what is accepted: the largest MAXDEPTH, a MAXMSGLEN of 0, an empty
  // DESCR, a DEFINE with LIKE in place of TYPE, and a name containing slash, percent, underscore
  // and dot.
  for (const char* ok : {"PING QMGR", "ALT QMGR DESCR(x)", "CLEAR QUEUE(A)", "DIS QUEUE(*)",
                         "DEFINE QUEUE(B) LIKE(A)", "ALTER QUEUE(A) TYPE(ALIAS) TARGET(B)",
                         "DEF QUEUE(A/B%C_D.E) TYPE(MODEL) DEFTYPE(PERMANENT)",
                         "DIS QUEUE(A*) WHERE(DESCR EQ 'x*')", "DIS QUEUE(A) WHERE(PUT NE DISABLED)",
                         "DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(999999999) MAXMSGLEN(0) DESCR('')"}) {
    ParseResult p = parse(ok);
    EXPECT_FALSE(p.error) << ok << ": " << p.error->line();
  }
}

// Neighbouring rows mark where one refusal ends and the next begins. MAXDEPTH(1000000000) is one
// above the accepted 999999999 and gives 8001, as does a far longer run of nines, while 1e3 is not
// read as a number and gives 8007. Of a contradicting pair the later word is named: REPLACE
// NOREPLACE reports NOREPLACE, NOPURGE PURGE reports PURGE. ALTER with only TYPE is still 6017,
// since TYPE does not count as a change.
TEST(Parser, RefusesWithTheNumberAndTheWord) {
  struct Case {
    const char* in;
    int number;
    const char* names;
  } cases[] = {
      {"   ", 6001, ""},
      {"SHOW QMGR", 6002, "SHOW"},
      {"DISP QMGR", 6002, "DISP"},
      {"PING", 6011, "PING"},
      {"PING QUEUE(A)", 6010, "QUEUE"},
      {"DEFINE QMGR", 6010, "QMGR"},
      {"DEFINE CHANNEL(X)", 6010, "CHANNEL"},
      {"PING QMGR NOW", 6003, "NOW"},
      {"DEF QUEUE(A) TYPE(LOCAL) COLOUR(RED)", 6003, "COLOUR"},
      {"DEF QUEUE(A) TYPE(LOCAL) 'x'", 6003, "'x'"},
      {"DEF QUEUE(A) TYPE(LOCAL) )", 6003, ")"},
      {"DEF QUEUE(A) TYPE((LOCAL))", 6003, "("},
      {"DEF QUEUE(A) TYPE(LOCAL", 6005, "TYPE"},
      {"DEF QUEUE(A) DESCR(my text) TYPE(LOCAL)", 6003, "TEXT"},
      {"DEF QUEUE(A)", 6012, "TYPE"},
      {"DEF QUEUE TYPE(LOCAL)", 6007, "QUEUE"},
      {"DEF QUEUE() TYPE(LOCAL)", 6007, "QUEUE"},
      {"DEF QUEUE(A) TYPE", 6007, "TYPE"},
      {"DEF QUEUE(A) TYPE(LOCAL) REPLACE(YES)", 6008, "REPLACE"},
      {"PING(1) QMGR", 6008, "PING"},
      {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(1) MAXDEPTH(2)", 6009, "MAXDEPTH"},
      {"DEF QUEUE(A) TYPE(LOCAL) REPLACE NOREPLACE", 6016, "NOREPLACE"},
      {"DEL QUEUE(A) NOPURGE PURGE", 6016, "PURGE"},
      {"DEF QUEUE(A-B) TYPE(LOCAL)", 6013, "A-B"},
      {"DEF QUEUE(AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA) TYPE(LOCAL)", 6013, "AAAA"},
      {"DEF QUEUE(A*) TYPE(LOCAL)", 6014, "A*"},
      {"DIS QUEUE(A-*)", 6013, "A-*"},
      {"ALTER QUEUE(A)", 6017, "A"},
      {"ALTER QUEUE(A) TYPE(LOCAL)", 6017, "A"},
      {"DIS QUEUE(A) WHERE(DEPTH GT)", 6018, "DEPTH"},
      {"DIS QUEUE(A) WHERE(DEPTH IS 5)", 6019, "IS"},
      {"DIS QUEUE(A) WHERE(SIZE GT 5)", 6003, "SIZE"},
      {"DIS QUEUE(A) WHERE(DEPTH GT many)", 8007, "MANY"},
      {"DIS QUEUE(A) WHERE(PUT EQ OFF)", 8002, "OFF"},
      {"DIS QUEUE(A) DESCR('x')", 6008, "DESCR"},
      {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(-1)", 8001, "-1"},
      {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(1000000000)", 8001, "1000000000"},
      {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(99999999999999999999999)", 8001, "9999"},
      {"DEF QUEUE(A) TYPE(LOCAL) MAXMSGLEN(1e3)", 8007, "1E3"},
      {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH()", 6007, "MAXDEPTH"},
      {"DEF QUEUE(A) TYPE(LOCAL) PERSIST(MAYBE)", 8002, "MAYBE"},
      {"DEF QUEUE(A) TYPE(LOCAL) GET(ON)", 8002, "ON"},
      {"DEF QUEUE(A) TYPE(REMOTE)", 8009, "REMOTE"},
      {"DEF QUEUE(A) TYPE(ALL)", 8009, "ALL"},
      {"DEF QUEUE(A) TYPE(LOCAL) DEPTH(5)", 8004, "DEPTH"},
      {"DEF QUEUE(A) TYPE(LOCAL) CREATED(x)", 8004, "CREATED"},
      {"ALT QMGR CMDQ(X)", 8004, "CMDQ"},
      {"ALT QMGR", 6012, "DESCR"},
      {"ALT QMGR VERBOSE", 6003, "VERBOSE"},
      {"DIS QMGR FOO", 6003, "FOO"},
      {"DEF QUEUE(A) TYPE(ALIAS) TARGET(B-C)", 6013, "B-C"},
      {"DEF QUEUE(A) LIKE(*) TYPE(LOCAL)", 6013, "*"},
      {"ALTER QUEUE(A) LIKE(B)", 6003, "LIKE"},
      {"CLEAR QUEUE(A) PURGE", 6003, "PURGE"},
  };
  for (const Case& c : cases) {
    ParseResult p = parse(c.in);
    // Stops the test before the lines below dereference p.error.
    ASSERT_TRUE(p.error) << c.in;
    EXPECT_EQ(p.error->number, c.number) << c.in << ": " << p.error->line();
    EXPECT_NE(p.error->text.find(c.names), std::string::npos) << c.in << ": " << p.error->line();
  }
}

TEST(Parser, DescrLimitIs64Characters) {
  EXPECT_FALSE(parse("ALT QMGR DESCR('" + std::string(64, 'x') + "')").error);
  // One character more than the accepted 64 gives 8005.
  ParseResult p = parse("DEF QUEUE(A) TYPE(LOCAL) DESCR('" + std::string(65, 'x') + "')");
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->number, 8005);
}

}  // namespace
}  // namespace kz::kzqm::kzsc
