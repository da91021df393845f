// The escape request builder on byte arrays, and the reply decoder run inside
// the real interpreter: its trace lines and the response lines it stores.
// Each reply is handed to the decoder in a heap block of exactly its data
// length, so a read outside the data shows under AddressSanitizer.
#include "escape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin_bytes.h"
#include "rexx_harness.h"

namespace {

using admin_bytes::at;

// The text comes in already padded to a multiple of 4, as the builder adds no blanks itself. The
// wanted length is 72 fixed bytes plus the text, for example 72 + 8 = 80.
struct BuildCase {
  std::string padded;
  KZLONG want_len;
};

TEST(BuildEscapeRequest, LaysOutHeaderIntegerAndString) {
  const BuildCase cases[] = {
      {"ABCD", 76},
      {"ABCDE   ", 80},
      {std::string(4996, 'x') + "    ", 5072},
      {std::string(5000, 'y'), 5072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded.size());
    // The area starts out filled with a nonzero byte, so a field the builder forgot to write, or a
    // tail it did not clear, cannot pass as zero.
    std::vector<char> area(HDXAREA_LEN, '\x5a');
    KZLONG n = KZLONG(c.padded.size());
    ASSERT_EQ(build_escape_request(area.data(), c.padded.data(), n), c.want_len);
    std::string b(area.begin(), area.end());
    // Eighteen 4-byte fields make up the 72 bytes before the text: nine for the header, four for
    // the integer and five for the string. The string's own length field counts its 20 fixed bytes
    // and the text, so it is 28 for a text of 8.
    const KZLONG want[] = {1, 36, 1, 38, 1, 1, 0, 0, 2,  // header
                           3, 16, 1017, 1,               // escape type
                           4, 20 + n, 3014, 0, n};       // escape text
    for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(at(b, 4 * i), want[i]) << "field " << i;
    EXPECT_EQ(b.substr(72, n), c.padded);
    // Other tests compare what was put with admin_bytes::request, so that helper is held here to
    // the literal layout above; if the two drifted apart, those tests would prove nothing.
    EXPECT_EQ(b.substr(0, c.want_len), admin_bytes::request(c.padded)) << "the tests' builder agrees";
    EXPECT_EQ(b.substr(72 + n), std::string(HDXAREA_LEN - 72 - n, '\0')) << "rest not zeroed";
  }
  std::vector<char> area(HDXAREA_LEN);
  EXPECT_EQ(build_escape_request(area.data(), "ABCDE   ", 8), 80);
  // The text starts at 72 and ABCDE takes five bytes, so its three padding blanks sit at 77 to 79.
  EXPECT_EQ(std::string(area.data() + 77, 3), "   ");
}

// The decoder's view of the reply under test.
std::string g_reply;
// Kept apart from the reply's size so that a case can claim fewer bytes than it built. Both values
// are globals because the interpreter calls DECODE with REXX strings alone; decode() has to set
// them before each run.
KZLONG g_datalen = 0;

// DECODE(m, vresp, prefix): decodes g_reply as reply m; returns "last" or "more".
APIRET APIENTRY DECODE(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  // A nonzero return raises an error in the REXX program, which decode() then reports through its
  // check on the run's errors.
  if (argc != 3) return 40;
  int32_t m = std::stoi(rexx_harness::text(argv[0]));
  // A negative length is raised to 0 before the conversion to size_t, where it would otherwise
  // become huge, and the result is capped at the bytes that exist. The decoder itself is still
  // given the length as the case states it.
  size_t n = std::min(g_reply.size(), size_t(std::max<KZLONG>(g_datalen, 0)));
  std::vector<char> exact(g_reply.begin(), g_reply.begin() + n);
  int last = decode_reply(exact.data(), g_datalen, m, argv[1], argv[2]);
  rexx_harness::set_return(ret, last == 1 ? "last" : "more");
  return 0;
}

// Decodes with the trace categories given, then lists what the stem R. holds.
std::string decode(const std::string& reply, KZLONG datalen, int m,
                   const std::string& trace = "COM") {
  g_reply = reply;
  g_datalen = datalen;
  EXPECT_TRUE(rexx_harness::add_function("DECODE", DECODE));
  // SYMBOL tells assigned elements from unassigned ones, which would otherwise print their own
  // names. Lines are listed for 1 to 3 only, so a case with a higher message number would show its
  // count but not its text. The trace appears before the "returns" line because the decoder writes
  // it while it runs.
  auto r = rexx_harness::run(
      "parse arg m, trace\n"
      "admcmdtrace = trace\n"
      "last = DECODE(m, 'R.', 'R.')\n"
      "drop admcmdtrace\n"
      "say 'returns' last\n"
      "if symbol('R.0') == 'VAR' then say 'R.0=' || r.0\n"
      "do i = 1 to 3\n"
      "  if symbol('R.'i) == 'VAR' then say 'R.'i'=<' || r.i || '>'\n"
      "end\n",
      {std::to_string(m), trace});
  EXPECT_EQ(r.start_rc, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  return r.output;
}

// The wanted text is the complete output of one run: trace, the "returns" line, then the stem.
// Comparing it whole also catches a line that should not be there.
struct DecodeCase {
  const char* what;
  std::string reply;
  KZLONG datalen;  // -1: the reply's size
  // The caller's number, which names the stored line and is independent of the number inside the
  // reply: a reply that calls itself 9, decoded as 2, is traced as "Message 2 = KZ Message 9" and
  // stored in R.2.
  int m;
  std::string want;
};

// 23 bytes of text and 17 blanks; the trailing blanks have to survive into the stored line.
std::string padded40() { return "KZS006I Queue created. " + std::string(17, ' '); }

using namespace admin_bytes;

// The walk moves on by each parameter's own length, which is how type 99 is passed over and the
// string behind it still found. A parameter count of 0 or less ends it at once, even with data
// following. Where a reply has several strings they share one line, so the last one stays.
TEST(DecodeReply, SoundReplies) {
  const DecodeCase cases[] = {
      {"integer then string keeps all 40 bytes", header(1, 1, 0, 2) + integer(1017, 1) +
       str(padded40()), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n"
       " Integer Parm 1017 Value 1\n"
       "returns last\nR.0=1\nR.1=<" + padded40() + ">\n"},
      {"control 0 is not the last", header(9, 0, 3008, 1) + str("more to come"), -1, 2,
       "Message 2 = KZ Message 9 (more) has KZ RC 3008, 1 parms\n"
       "returns more\nR.0=2\nR.2=<more to come>\n"},
      {"no parameters stores nothing", header(1, 1, 0, 0) + str("ignored"), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 0 parms\nreturns last\n"},
      {"negative parameter count stores nothing", header(1, 0, 0, -3) + str("ignored"), -1, 1,
       "Message 1 = KZ Message 1 (more) has KZ RC 0, -3 parms\nreturns more\n"},
      {"empty string still sets the count", header(4, 1, 0, 1) + str(""), -1, 3,
       "Message 3 = KZ Message 4 (last) has KZ RC 0, 1 parms\nreturns last\nR.0=3\nR.3=<>\n"},
      {"string list keeps its last string", header(1, 1, 0, 1) +
       str_list({"first     ", "second    ", "third     "}), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n"
       "returns last\nR.0=1\nR.1=<third     >\n"},
      {"string list of count 0 and -1 stores nothing", header(1, 1, 0, 2) +
       str_list({"aaaa"}, 0) + str_list({"bbbb"}, -1), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\nreturns last\n"},
      {"integer list values one per line", header(1, 1, 0, 1) + int_list(1020, {5, 6, 7}), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n"
       " Integer parm 1020 Values \n5\n6\n7\nreturns last\n"},
      {"integer list of count 0 is silent, negative shows no values", header(1, 1, 0, 2) +
       int_list(1, {}) + int_list(2, {}, -4), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n"
       " Integer parm 2 Values \nreturns last\n"},
      {"unknown type stepped over", header(1, 1, 0, 3) + param(99, "twelve bytes") +
       integer(7, -7) + str("after"), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 3 parms\n"
       " Integer Parm 7 Value -7\nreturns last\nR.0=1\nR.1=<after>\n"},
      {"text with a zero byte kept whole", header(1, 1, 0, 1) + str(std::string("a\0b ", 4)),
       -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\nreturns last\nR.0=1\nR.1=<" +
       std::string("a\0b ", 4) + ">\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KZLONG len = c.datalen < 0 ? KZLONG(c.reply.size()) : c.datalen;
    EXPECT_EQ(decode(c.reply, len, c.m), c.want);
  }
}

// Builds the expected trace line for damage. Parameters count from 1 and k = 0 means the header;
// the offset is where the damaged structure starts, not where the data runs out.
std::string damaged(int m, int k, int off, int datalen) {
  std::string where = k == 0 ? std::string("header") : "parameter " + std::to_string(k);
  return " Message " + std::to_string(m) + " damaged: " + where + " at offset " +
         std::to_string(off) + " does not lie within the data length " +
         std::to_string(datalen) + ", rest not read\n";
}

// A damaged reply ends the walk where the damage starts: what was stored
// stays, the trace says so, and Control still decides the end.
TEST(DecodeReply, DamagedRepliesEndTheWalk) {
  // The first parameter covers bytes 36 to 59 and the second would need 60 to 88. Cutting at 80
  // therefore splits the second one's text, and cutting at 66 leaves six bytes of its fixed part.
  const std::string two = header(1, 1, 0, 2) + str("kept") + str("lost text");  // 24 + 29
  // A length of 0 has to stop the walk, or it would read offset 36 again for each of the five
  // parameters counted. Lists are checked before their first string is stored, so a bad one leaves
  // "kept" in place. Header fields beyond the data count as 0: with 20 bytes the number 6 is still
  // read, but Control is not, so the reply is taken as "more" with no parameters.
  const DecodeCase cases[] = {
      {"string cut by the data length", two, 36 + 24 + 20, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n" + damaged(1, 2, 60, 80) +
       "returns last\nR.0=1\nR.1=<kept>\n"},
      {"fixed part cut", two, 36 + 24 + 6, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n" + damaged(1, 2, 60, 66) +
       "returns last\nR.0=1\nR.1=<kept>\n"},
      {"more parameters counted than sent", header(1, 0, 0, 3) + str("kept"), -1, 1,
       "Message 1 = KZ Message 1 (more) has KZ RC 0, 3 parms\n" + damaged(1, 2, 60, 60) +
       "returns more\nR.0=1\nR.1=<kept>\n"},
      {"StrucLength 0", header(1, 1, 0, 5) + str("text", 0), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 5 parms\n" + damaged(1, 1, 36, 60) +
       "returns last\n"},
      {"StrucLength below the fixed part", header(1, 1, 0, 2) + integer(1, 2) +
       str("text", 12), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n Integer Parm 1 Value 2\n" +
       damaged(1, 2, 52, 76) + "returns last\n"},
      {"negative StrucLength", header(1, 0, 0, 1) + integer(1, 2, -16), -1, 1,
       "Message 1 = KZ Message 1 (more) has KZ RC 0, 1 parms\n" + damaged(1, 1, 36, 52) +
       "returns more\n"},
      {"StrucLength beyond the data", header(1, 1, 0, 1) + str("text", 4000), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n" + damaged(1, 1, 36, 60) +
       "returns last\n"},
      {"StringLength beyond the parameter", header(1, 1, 0, 1) + str_n("text", 400), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n" + damaged(1, 1, 36, 60) +
       "returns last\n"},
      {"negative StringLength", header(1, 1, 0, 1) + str_n("text", -4), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n" + damaged(1, 1, 36, 60) +
       "returns last\n"},
      {"string list longer than the data stores none of it", header(1, 1, 0, 2) + str("kept") +
       str_list({"aaaa", "bbbb"}, 0x7fffffff, 0x7fffffff), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n" + damaged(1, 2, 60, 92) +
       "returns last\nR.0=1\nR.1=<kept>\n"},
      {"integer list longer than the data", header(1, 1, 0, 1) + int_list(9, {1, 2}, 3), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n" + damaged(1, 1, 36, 60) +
       "returns last\n"},
      {"header cut after MsgSeqNumber", header(6, 1, 5, 1) + str("never"), 20, 1,
       "Message 1 = KZ Message 6 (more) has KZ RC 0, 0 parms\n" + damaged(1, 0, 0, 20) +
       "returns more\n"},
      {"no data at all", header(6, 1, 5, 1), 0, 2,
       "Message 2 = KZ Message 0 (more) has KZ RC 0, 0 parms\n" + damaged(2, 0, 0, 0) +
       "returns more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case's 0 is a real length here, the empty reply; only a negative value asks for the whole
    // reply.
    KZLONG len = c.datalen < 0 ? KZLONG(c.reply.size()) : c.datalen;
    EXPECT_EQ(decode(c.reply, len, c.m), c.want);
  }
}

// The PV lines of n stores of line 1 of R.; the pool answers 1 (a new
// variable) to the first set of a variable in the run, 0 after.
std::string stores(int n, const std::string& text, bool first_new = true) {
  std::string len = std::to_string(text.size());
  std::string out;
  for (int i = 0; i < n; i++) {
    // With first_new false the variables already exist from an earlier store in the same run, so
    // even the first set answers 0. Each store sets the count before the line, and both get the
    // same answer because they are created together.
    std::string rc = first_new && i == 0 ? "1" : "0";
    out += "Entering put_var0 for R.\nrc " + rc + " R.0 ->1<- 1/1\nLeaving put_var0 \n"
           "Entering put_var for R.1\nrc " + rc + " R.1 ->" + text + "<- " + len + "/" + len +
           "\nLeaving put_var \n";
  }
  return out;
}

// Every string of a list is stored in turn as the line, with its trace.
// Empty strings take no bytes, so their count is not bounded by the data:
// the line is stored at most as many times as the parameter has bytes (24
// for a list with no strings), which leaves the same line and count.
TEST(DecodeReply, StringListShapes) {
  // The largest KZLONG, used as a count no reply could back with data unless its strings are
  // empty.
  const KZLONG huge = 0x7fffffff;
  const std::string head = "Message 1 = KZ Message 1 (last) has KZ RC 0, 1 parms\n";
  const std::string one = "returns last\nR.0=1\nR.1=<>\n";
  // A list's fixed part is 24 bytes, which sets the limit when no strings follow: a count of 24 is
  // stored in full without a note, 25 is stored 24 times with one. With 16 more bytes in the
  // parameter the limit is 40. Strings of length 4 do take room, so a huge count of them fails the
  // length check at offset 36 and nothing is stored.
  const DecodeCase cases[] = {
      {"count 0, length 0", header(1, 1, 0, 1) + str_list({}, 0, 0), -1, 1,
       head + "returns last\n"},
      {"count 1, length 0", header(1, 1, 0, 1) + str_list({}, 1, 0), -1, 1,
       head + stores(1, "") + one},
      {"count 3, length 0", header(1, 1, 0, 1) + str_list({}, 3, 0), -1, 1,
       head + stores(3, "") + one},
      {"count 24, length 0: as many as the parameter's bytes", header(1, 1, 0, 1) +
       str_list({}, 24, 0), -1, 1, head + stores(24, "") + one},
      {"count 25, length 0: one store more than bytes", header(1, 1, 0, 1) +
       str_list({}, 25, 0), -1, 1, head + stores(24, "") +
       " Message 1 parameter 1: a list of 25 empty strings, stored 24 times\n" + one},
      {"huge count, length 0", header(1, 1, 0, 1) + str_list({}, huge, 0), -1, 1,
       head + stores(24, "") +
       " Message 1 parameter 1: a list of 2147483647 empty strings, stored 24 times\n" + one},
      {"huge count, length 0, padded parameter: its bytes bound the stores", header(1, 1, 0, 1) +
       str_list({std::string(16, 'x')}, huge, 0), -1, 1,
       head + stores(40, "") +
       " Message 1 parameter 1: a list of 2147483647 empty strings, stored 40 times\n" + one},
      {"huge count, length 0, after a text: the line ends empty", header(1, 1, 0, 2) +
       str("abcd") + str_list({}, huge, 0), -1, 1,
       "Message 1 = KZ Message 1 (last) has KZ RC 0, 2 parms\n" + stores(1, "abcd") +
       stores(24, "", false) +
       " Message 1 parameter 2: a list of 2147483647 empty strings, stored 24 times\n" + one},
      {"count 0, length 4", header(1, 1, 0, 1) + str_list({"abcd"}, 0), -1, 1,
       head + "returns last\n"},
      {"count 1, length 4", header(1, 1, 0, 1) + str_list({"abcd"}), -1, 1,
       head + stores(1, "abcd") + "returns last\nR.0=1\nR.1=<abcd>\n"},
      {"count 3, length 4", header(1, 1, 0, 1) + str_list({"abcd", "efgh", "ijkl"}), -1, 1,
       head + stores(1, "abcd") + stores(1, "efgh", false) + stores(1, "ijkl", false) +
       "returns last\nR.0=1\nR.1=<ijkl>\n"},
      {"huge count, length 4: refused by the data length", header(1, 1, 0, 1) +
       str_list({"abcd", "efgh"}, huge), -1, 1, head + damaged(1, 1, 36, 68) + "returns last\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KZLONG len = c.datalen < 0 ? KZLONG(c.reply.size()) : c.datalen;
    // PV adds the lines of each single store. With COM alone the result would show just the final
    // line, and the number of stores could not be checked.
    EXPECT_EQ(decode(c.reply, len, c.m, "COM PV"), c.want);
  }
}

}  // namespace
