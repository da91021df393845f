/*
 * Gives a CommandReader one input line at a time and collects the commands it hands out. add
 * answers with a command when a line completes one, and with nothing while the command goes on or
 * the line is skipped. After the last line, pending tells whether a command was begun and not
 * ended, and take_pending gives its text.
 */
#include "shell/command_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace kzshell {
namespace {

struct Outcome {
  std::vector<std::string> commands;
  std::string unfinished;
};

Outcome read_all(const std::vector<std::string>& lines) {
  CommandReader reader;
  Outcome o;
  for (const std::string& l : lines)
    if (auto c = reader.add(l)) o.commands.push_back(*c);
  // A command still open here is not among the commands. "DIS +" leaves "DIS ", without the mark
  // but with the blank before it.
  if (reader.pending()) o.unfinished = reader.take_pending();
  return o;
}

TEST(CommandReader, JoinsContinuedLinesAndSkipsTheRest) {
  // Commands and leftover are compared together, so a started command cannot pass for a finished
  // one.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> commands;
    std::string unfinished;
  } cases[] = {
      {"one per line", {"PING QMGR", "DIS QMGR"}, {"PING QMGR", "DIS QMGR"}, ""},
      {"blank lines and comments", {"", "   ", "* a comment", "  * indented", "PING QMGR"},
       {"PING QMGR"}, ""},
      {"trailing blanks and CR dropped", {"PING QMGR  \r"}, {"PING QMGR"}, ""},
      {"+ drops the next line's leading blanks",
       {"DEFINE QUEUE(A) +", "     TYPE(LOCAL)"}, {"DEFINE QUEUE(A) TYPE(LOCAL)"}, ""},
      {"+ joins without a blank of its own", {"DIS QU+", "  EUE(A)"}, {"DIS QUEUE(A)"}, ""},
      {"- keeps the next line's leading blanks",
       {"ALTER QMGR DESCR('two-", "  blanks')"}, {"ALTER QMGR DESCR('two  blanks')"}, ""},
      {"blanks before the mark kept", {"DIS   -", "QMGR"}, {"DIS   QMGR"}, ""},
      {"several continuations", {"DEF +", "QUEUE(A) +", "TYPE(LOCAL) -", "MAXDEPTH(1)"},
       {"DEF QUEUE(A) TYPE(LOCAL) MAXDEPTH(1)"}, ""},
      {"comments between continued lines", {"DIS +", "* here", "", "QMGR"}, {"DIS QMGR"}, ""},
      {"a mark after trailing blanks", {"DIS +   ", "QMGR"}, {"DIS QMGR"}, ""},
      {"unfinished at the end", {"PING QMGR", "DIS +"}, {"PING QMGR"}, "DIS "},
  };
  for (const Case& c : cases) {
    Outcome o = read_all(c.lines);
    EXPECT_EQ(o.commands, c.commands) << c.what;
    EXPECT_EQ(o.unfinished, c.unfinished) << c.what;
  }
}

}  // namespace
}  // namespace kzshell
