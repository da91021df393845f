#include "kzqm/kzsc/lexer.h"

#include <gtest/gtest.h>

namespace kz::kzqm::kzsc {
namespace {

// Only quoted tokens get quotes back, and a quote inside the text is not doubled again: X('''')
// holds one quote character, so it prints as three in a row.
std::string render(const LexResult& r) {
  std::string out;
  for (const Token& t : r.tokens) {
    if (!out.empty()) out += '|';
    out += t.kind == TokenKind::Quoted ? "'" + t.text + "'" : t.text;
  }
  return out;
}

TEST(Lexer, SplitsFoldsAndUnquotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"dis queue(app.*) all", "DIS|QUEUE|(|APP.*|)|ALL"},
      {"  DEF   QUEUE ( A )  ", "DEF|QUEUE|(|A|)"},
      {"ALTER QMGR DESCR('Mixed Case')", "ALTER|QMGR|DESCR|(|'Mixed Case'|)"},
      {"X('it''s')", "X|(|'it's'|)"},
      {"X('''')", "X|(|'''|)"},
      {"X('')", "X|(|''|)"},
      {"A'b'c", "A|'b'|C"},
      {"tab\tsep", "TAB|SEP"},
      {"PING QMGR        ", "PING|QMGR"},  // request padding
      {"", ""},
  };
  for (const Case& c : cases) {
    LexResult r = lex(c.in);
    EXPECT_FALSE(r.error) << c.in;
    EXPECT_EQ(render(r), c.out) << c.in;
  }
}

// The row with the zero byte gives its length of 9, since a string built from the bare literal
// would end at PING.
TEST(Lexer, RefusesWithTheNumberAndTheCause) {
  struct Case {
    std::string in;
    int number;
    std::string names;
  } cases[] = {
      {"DESCR('open", 6004, "'open"},
      {"X('a'')", 6004, "'a'')"},
      {std::string("PING\0QMGR", 9), 6006, "X'00'"},
      {"DESCR('a\nb')", 6006, "X'0A'"},
      {"A\x7f", 6006, "X'7F'"},
      {"DESCR('a\tb')", 6006, "X'09'"},
      {std::string(5001, 'A'), 6015, "5001"},
  };
  for (const Case& c : cases) {
    LexResult r = lex(c.in);
    ASSERT_TRUE(r.error) << c.in;
    EXPECT_EQ(r.error->number, c.number) << c.in;
    EXPECT_NE(r.error->text.find(c.names), std::string::npos) << r.error->line();
  }
}

TEST(Lexer, LengthLimitCountsWithoutPadding) {
  // That is 5003 characters in all, while 5001 letters without blanks are refused above.
  EXPECT_FALSE(lex(std::string(5000, 'A') + "   ").error);
}

}  // namespace
}  // namespace kz::kzqm::kzsc
