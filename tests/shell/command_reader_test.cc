#include "shell/command_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kz::shell {
namespace {

struct Outcome {
  std::vector<std::string> commands;
  std::string unfinished;
};

// A command as the tables write it: one over the limit as "<LENGTH: TEXT>"
// with the text the reader kept of it.
std::string shown(const Command& c) {
  return c.too_long ? "<" + std::to_string(c.length) + ": " + c.text + ">" : c.text;
}

// The lines given to the reader in pieces of at most piece characters.
Outcome read_all(const std::vector<std::string>& lines, size_t max_length, size_t piece) {
  CommandReader reader(max_length);
  Outcome o;
  for (const std::string& l : lines) {
    for (size_t at = 0; at < l.size(); at += piece) reader.take(std::string_view(l).substr(at, piece));
    if (auto c = reader.end_line()) o.commands.push_back(shown(*c));
  }
  if (reader.pending()) o.unfinished = shown(reader.take_pending());
  return o;
}

struct Case {
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::string> commands;
  std::string unfinished;
};

// Each case reads the same whether its lines come whole or in pieces.
void check(const Case& c, size_t max_length) {
  for (size_t piece : {std::string::npos, size_t{1}, size_t{3}}) {
    Outcome o = read_all(c.lines, max_length, piece);
    EXPECT_EQ(o.commands, c.commands) << c.what << ", pieces of " << piece;
    EXPECT_EQ(o.unfinished, c.unfinished) << c.what << ", pieces of " << piece;
  }
}

TEST(CommandReader, JoinsContinuedLinesAndSkipsTheRest) {
  const Case cases[] = {
      {"one per line", {"PING QMGR", "DIS QMGR"}, {"PING QMGR", "DIS QMGR"}, ""},
      {"blank lines and comments", {"", "   ", "* a comment", "  * indented", "PING QMGR"},
       {"PING QMGR"}, ""},
      {"trailing blanks and CR dropped", {"PING QMGR  \r"}, {"PING QMGR"}, ""},
      {"leading blanks kept", {"  PING QMGR"}, {"  PING QMGR"}, ""},
      {"+ drops the next line's leading blanks",
       {"DEFINE QUEUE(A) +", "     TYPE(LOCAL)"}, {"DEFINE QUEUE(A) TYPE(LOCAL)"}, ""},
      {"+ joins without a blank of its own", {"DIS QU+", "  EUE(A)"}, {"DIS QUEUE(A)"}, ""},
      {"- keeps the next line's leading blanks",
       {"ALTER QMGR DESCR('two-", "  blanks')"}, {"ALTER QMGR DESCR('two  blanks')"}, ""},
      {"blanks before the mark kept", {"DIS   -", "QMGR"}, {"DIS   QMGR"}, ""},
      {"several continuations", {"DEF +", "QUEUE(A) +", "TYPE(LOCAL) -", "MAXDEPTH(1)"},
       {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(1)"}, ""},
      {"comments between continued lines", {"DIS +", "* here", "", "QMGR"}, {"DIS QMGR"}, ""},
      {"blanks and CRs alone between continued lines", {"DIS +", " \r \r", "QMGR"},
       {"DIS QMGR"}, ""},
      {"a CR before the text is part of it", {"DIS +", " \r *X"}, {"DIS \r *X"}, ""},
      {"a mark after trailing blanks", {"DIS +   ", "QMGR"}, {"DIS QMGR"}, ""},
      {"a line of marks alone", {"DIS +", "+", "-", "QMGR"}, {"DIS QMGR"}, ""},
      {"unfinished at the end", {"PING QMGR", "DIS +"}, {"PING QMGR"}, "DIS "},
  };
  for (const Case& c : cases) check(c, 5000);
}

// What was read past the limit is only counted, however much comes.
TEST(CommandReader, ACommandOverTheLimitKeepsItsLengthAndItsBeginning) {
  const Case cases[] = {
      {"at the limit", {"0123456789"}, {"0123456789"}, ""},
      {"one over", {"0123456789A"}, {"<11: 0123456789>"}, ""},
      {"a mark that reaches past it is not counted", {"012345678+", "9"}, {"0123456789"}, ""},
      {"what follows that mark is", {"0123456789+", "A"}, {"<11: 0123456789>"}, ""},
      {"trailing blanks are not counted", {"0123456789          \r"}, {"0123456789"}, ""},
      {"nor leading blanks after a +", {"0123+", "            456789"}, {"0123456789"}, ""},
      {"blanks inside are", {"01234           5"}, {"<17: 01234     >"}, ""},
      {"continued lines add up", {"01234+", "56789+", "A-", "B"}, {"<12: 0123456789>"}, ""},
      {"the next command is read whole", {"0123456789ABC", "PING"}, {"<13: 0123456789>", "PING"},
       ""},
      {"unfinished at the end", {"0123456789AB +"}, {}, "<13: 0123456789>"},
  };
  for (const Case& c : cases) check(c, 10);
}

}  // namespace
}  // namespace kz::shell
