#include "shell/response_line.h"

#include <gtest/gtest.h>

namespace kz::shell {
namespace {

using Kind = ResponseLine::Kind;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ResponseLine, ReadsMessagesAndObjects) {
  struct Case {
    const char* what;
    const char* line;
    Kind kind;
    const char* id;
    // The identifier's last letter, 'I' for KZS0019I; 0 when the line is not a message.
    char severity;
    const char* text;
    // Compared in order, with quoting already undone: DESCR('It''s (x) ') must give It's (x) with
    // its trailing blank kept.
    Fields fields;
  } cases[] = {
      {"information", "KZS0019I 2 objects displayed", Kind::Message, "KZS0019I", 'I',
       "2 objects displayed", {}},
      {"warning", "KZS5001W No queue matches A*", Kind::Message, "KZS5001W", 'W',
       "No queue matches A*", {}},
      {"error", "KZS7001E Queue A not found", Kind::Message, "KZS7001E", 'E',
       "Queue A not found", {}},
      {"a queue", "QUEUE(APP.IN) TYPE(LOCAL) MAXDEPTH(5000)", Kind::Object, "", 0, "",
       {{"QUEUE", "APP.IN"}, {"TYPE", "LOCAL"}, {"MAXDEPTH", "5000"}}},
      {"a value with a blank", "QUEUE(A) CREATED(2026-12-22 18.47.05)", Kind::Object, "", 0, "",
       {{"QUEUE", "A"}, {"CREATED", "2026-12-22 18.47.05"}}},
      {"a quoted value with quotes and parentheses", "QUEUE(A) DESCR('It''s (x) ') PUT(ENABLED)",
       Kind::Object, "", 0, "", {{"QUEUE", "A"}, {"DESCR", "It's (x) "}, {"PUT", "ENABLED"}}},
      {"an empty quoted value", "QMNAME(Q) DESCR('')", Kind::Object, "", 0, "",
       {{"QMNAME", "Q"}, {"DESCR", ""}}},
      {"another severity letter", "KZS0019X text", Kind::Other, "", 0, "KZS0019X text", {}},
      {"no blank after the identifier", "KZS0019Itext", Kind::Other, "", 0, "KZS0019Itext", {}},
      {"an unclosed value", "QUEUE(A", Kind::Other, "", 0, "QUEUE(A", {}},
      {"an unclosed quote", "DESCR('x)", Kind::Other, "", 0, "DESCR('x)", {}},
      {"two blanks between", "QUEUE(A)  TYPE(LOCAL)", Kind::Other, "", 0,
       "QUEUE(A)  TYPE(LOCAL)", {}},
      {"a lower-case name", "queue(A)", Kind::Other, "", 0, "queue(A)", {}},
      {"empty", "", Kind::Other, "", 0, "", {}},
  };
  // EXPECT lets the remaining cases run after a mismatch, and what names the one that failed.
  for (const Case& c : cases) {
    ResponseLine r = read_line(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.id, c.id) << c.what;
    EXPECT_EQ(r.severity, c.severity) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r.fields, c.fields) << c.what;
  }
}

}  // namespace
}  // namespace kz::shell
