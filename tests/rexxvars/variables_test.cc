// The seven variable functions against the real variable pool: values,
// return codes, letter case, stems and their exact trace lines.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "rexx_harness.h"
#include "rexxvars.h"

namespace {

using rexx_harness::run;
using rexx_harness::set_return;
using rexx_harness::text;

// TGETVAR(name) and TGETVAR1(stem.): "<length>:<value>", or "null".
std::string describe(const RXSTRING& v) {
  // A null pointer and an empty value are told apart here: a refused name shows as null, a
  // variable holding '' as "0:".
  if (v.strptr == nullptr) return "null";
  return std::to_string(v.strlength) + ":" + text(v);
}

APIRET APIENTRY TGETVAR(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  // The descriptor goes in without a buffer. The odd length 99 would show up in the described text
  // if get_var set the pointer but left the length alone.
  RXSTRING v = {99, nullptr};
  get_var(argv[0], &v);
  set_return(ret, describe(v));
  // describe has already copied the bytes into its own string. The storage that came back belongs
  // to this caller, and a refused fetch leaves nothing to release.
  if (v.strptr != nullptr) RexxFreeMemory(v.strptr);
  return 0;
}

APIRET APIENTRY TGETVAR1(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  RXSTRING v = {99, nullptr};
  // get_var1 takes the stem with its period and reads element 1, so 's.' fetches s.1.
  get_var1(argv[0], &v);
  set_return(ret, describe(v));
  if (v.strptr != nullptr) RexxFreeMemory(v.strptr);
  return 0;
}

APIRET APIENTRY TGETVARL(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  // No case expects 12345, so a fetch that failed without writing its result would be caught: the
  // expected 0 has to be stored by get_varl itself.
  KZLONG v = 12345;
  get_varl(argv[0], &v);
  set_return(ret, std::to_string(v));
  return 0;
}

APIRET APIENTRY TGETVAR0(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  KZLONG v = 12345;
  get_var0(argv[0], &v);
  set_return(ret, std::to_string(v));
  return 0;
}

// TPUTVAR(name, value): the argument descriptors as they are.
APIRET APIENTRY TPUTVAR(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  put_var(argv[0], argv[1]);
  set_return(ret, "");
  return 0;
}

APIRET APIENTRY TPUTVAR0(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  // The argument arrives as REXX text and is narrowed to 32 bits, so '-1' reaches put_var0 as -1
  // and is expected back as the unsigned 4294967295.
  put_var0(argv[0], static_cast<int32_t>(atol(text(argv[1]).c_str())));
  set_return(ret, "");
  return 0;
}

// TPUTVAR1(stem., bytes [, length]): length defaults to the bytes' length.
APIRET APIENTRY TPUTVAR1(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  KZLONG len = static_cast<KZLONG>(argv[1].strlength);
  // The third argument lets a case give a length that differs from the bytes: 3 with 'abcdef'
  // stores abc, and -1 stores nothing.
  if (argc > 2) len = static_cast<KZLONG>(atol(text(argv[2]).c_str()));
  // The pointer travels without its own length, so a length given by a case must not exceed the
  // bytes in argv[1].
  put_var1(argv[0], len, argv[1].strptr);
  set_return(ret, "");
  return 0;
}

// The functions are registered once, before the first test, under the names the REXX snippets
// call. ASSERT_TRUE ends the setup at the first name refused.
class Variables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(rexx_harness::add_function("TGETVAR", TGETVAR));
    ASSERT_TRUE(rexx_harness::add_function("TGETVAR1", TGETVAR1));
    ASSERT_TRUE(rexx_harness::add_function("TGETVARL", TGETVARL));
    ASSERT_TRUE(rexx_harness::add_function("TGETVAR0", TGETVAR0));
    ASSERT_TRUE(rexx_harness::add_function("TPUTVAR", TPUTVAR));
    ASSERT_TRUE(rexx_harness::add_function("TPUTVAR0", TPUTVAR0));
    ASSERT_TRUE(rexx_harness::add_function("TPUTVAR1", TPUTVAR1));
  }
};

// Runs body, which may use the macro's argument as v, and returns its result.
std::string result_of(const std::string& body, const std::string& v = "") {
  // The value goes in as an argument and not as source text, so a case may hold tabs, blanks or
  // 601 digits without REXX quoting.
  auto r = run("v = arg(1)\n" + body, {v});
  // A snippet that does not start, or writes an error, is reported here with its message and not
  // just as a wrong result further on.
  EXPECT_EQ(r.start_rc, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  return r.result;
}

TEST_F(Variables, NumericFetchReadsTheLeadingNumber) {
  // Results stay within a signed 32-bit number: 99999999999 becomes 2147483647 and -99999999999
  // becomes -2147483648. Leading white space and one sign are accepted, but a digit must follow
  // the sign at once, so "- 3" gives 0.
  struct Case {
    std::string value;
    std::string expect;
  } cases[] = {
      {" 42abc", "42"},
      {"-7", "-7"},
      {"+5", "5"},
      {"\t 8", "8"},
      {"abc", "0"},
      {"", "0"},
      {"- 3", "0"},
      {std::string(601, '1'), "0"},          // cut by the pool: rc 4, no number
      {std::string(600, '1'), "2147483647"},  // fits, clamped
      {"99999999999", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"-99999999999", "-2147483648"},
      {"2147483647", "2147483647"},
  };
  for (const Case& c : cases) {
    // Each value goes through both fetches, by the full name X here and by the stem s. below, so
    // the two must read numbers alike.
    EXPECT_EQ(result_of("x = v; return TGETVARL('X')", c.value), c.expect) << "[" << c.value << "]";
    EXPECT_EQ(result_of("s.0 = v; return TGETVAR0('s.')", c.value), c.expect) << "[" << c.value << "]";
  }
}

// An unset variable yields its own upper-case name, X or S.0, which starts with no number and so
// reads as 0. The name 'a b' is refused by the pool and gives 0 as well. The last check shows that
// the same stem call does return a number once s.0 is set.
TEST_F(Variables, NumericFetchOfUnsetOrBadNameGivesZero) {
  EXPECT_EQ(result_of("drop x; return TGETVARL('X')"), "0");
  EXPECT_EQ(result_of("drop s.; return TGETVAR0('s.')"), "0");
  EXPECT_EQ(result_of("return TGETVARL('a b')"), "0");
  EXPECT_EQ(result_of("s.0 = 3; return TGETVAR0('s.')"), "3");
}

TEST_F(Variables, FetchIntoInterpreterStorage) {
  // Names are looked up as REXX symbols: 'abc' and 'ABC' reach one variable, and 's.i' with i = 2
  // reads s.2. The value of 5000 characters is far beyond the 600 the numeric fetch takes, so this
  // path must not share that limit.
  struct Case {
    std::string body;
    std::string expect;
  } cases[] = {
      {"abc = 'hello'; return TGETVAR('abc')", "5:hello"},
      {"abc = 'hello'; return TGETVAR('ABC')", "5:hello"},
      {"abc = ''; return TGETVAR('abc')", "0:"},
      {"drop resp.; return TGETVAR('resp.')", "5:RESP."},
      {"x = copies('z', 5000); return TGETVAR('x') == '5000:'copies('z', 5000)", "1"},
      {"s.1 = 'one'; return TGETVAR1('s.')", "3:one"},
      {"drop s.; return TGETVAR1('s.')", "3:S.1"},
      {"i = 2; s.2 = 'two'; return TGETVAR('s.i')", "3:two"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_of(c.body), c.expect) << c.body;
}

TEST_F(Variables, SetsStoreExactlyTheirValue) {
  // c2x shows the stored bytes in hexadecimal: 'ab', a zero byte and 'cd' must give 6162006364,
  // where a set that stopped at the zero byte would leave 6162. The brackets around s.1 make an
  // empty value visible, and show that length 0 replaces 'old'.
  struct Case {
    std::string body;
    std::string expect;
  } cases[] = {
      {"call TPUTVAR0 'resp.', 0; return resp.0", "0"},
      {"call TPUTVAR0 'resp.', 12; return resp.0", "12"},
      {"call TPUTVAR0 'resp.', -1; return resp.0", "4294967295"},
      {"call TPUTVAR 'x', 'ab'||'00'x||'cd'; return c2x(x)", "6162006364"},
      {"call TPUTVAR 'S.7', 'line'; return s.7", "line"},
      {"call TPUTVAR 'x', ''; return length(x)", "0"},
      {"s.1 = 'old'; call TPUTVAR1 's.', '', 0; return '['s.1']'", "[]"},
      {"call TPUTVAR1 's.', 'a'||'00'x||'b'; return c2x(s.1)", "610062"},
      {"call TPUTVAR1 's.', 'abcdef', 3; return s.1", "abc"},
      // A negative length is refused rather than handed to the pool.
      {"s.1 = 'old'; call TPUTVAR1 's.', 'abc', -1; return s.1", "old"},
      // A name the pool refuses leaves everything as it was.
      {"x = 'old'; call TPUTVAR 'x y', 'new'; return x", "old"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_of(c.body), c.expect) << c.body;
}

// A composed name must fit 599 characters; a longer one is refused with
// the pool's bad-name code, and nothing is read or written.
TEST_F(Variables, ComposedNameBeyondTheBufferIsRefused) {
  // The appended 0 or 1 counts towards the limit: 597 letters and the period make 598, and with
  // the digit 599, which fits. One letter more makes 600.
  std::string s598 = std::string(597, 'A') + ".";
  std::string s599 = std::string(598, 'A') + ".";
  EXPECT_EQ(result_of("call TPUTVAR0 v, 4; return TGETVAR0(v)", s598), "4");
  // Both the set and the fetch are refused here, so the 0 is what a failed fetch gives, not a
  // stored value.
  EXPECT_EQ(result_of("call TPUTVAR0 v, 4; return TGETVAR0(v)", s599), "0");
  EXPECT_EQ(result_of("return TGETVAR1(v)", s599), "null");
  // Nothing is appended by get_var, yet a plain name of 600 characters is refused too.
  EXPECT_EQ(result_of("return TGETVAR(v)", std::string(600, 'A')), "null");

  auto r = run("admcmdtrace = 'GV'; return TGETVAR0(arg(1))", {s599});
  // The refused line shows the stem as it was given, without the 0 that an accepted fetch shows,
  // as in parm.0. The newline in front ties the match to the start of a line.
  EXPECT_NE(r.output.find("\nrc 8 " + s599 + " -><- 0/0\n"), std::string::npos)
      << r.output;
}

TEST_F(Variables, GetVarTraceLines) {
  auto r = run("admcmdtrace = 'GV'; abc = 'hi'; call TGETVAR 'abc'; drop resp.;"
               "call TGETVAR 'resp.'");
  // For a fetch, rc 1 is no failure: the dropped stem still yields its name RESP. as the value.
  // The blank before the newline of each Leaving line is part of the exact text.
  EXPECT_EQ(r.output,
            "Entering get_var for abc\n"
            "rc 0 abc ->hi<- 2/2\n"
            "Leaving get_var \n"
            "Entering get_var for resp.\n"
            "rc 1 resp. ->RESP.<- 5/5\n"
            "Leaving get_var \n");
}

TEST_F(Variables, NumericFetchTraceLines) {
  auto r = run("admcmdtrace = 'GV'; parm.0 = 12; call TGETVAR0 'parm.'; x = copies('9', 601);"
               "call TGETVARL 'x'; call TGETVARL 'a b'; drop y; call TGETVARL 'y'");
  // x holds 601 nines, and the trace shows the 600 that fitted. With rc 4 both counts in 600/600
  // speak of what was fetched, not of the variable's full length.
  std::string nines(600, '9');
  EXPECT_EQ(r.output,
            "Entering get_var0 for parm.\n"
            "rc 0 parm.0 ->12<- 2/2\n"
            "Leaving get_var0 \n"
            "Entering get_varl for x\n"
            "rc 4 x ->" + nines + "<- 600/600\n"
            "Leaving get_varl \n"
            "Entering get_varl for a b\n"
            "rc 8 a b -><- 0/0\n"
            "Leaving get_varl \n"
            "Entering get_varl for y\n"
            "rc 1 y ->Y<- 1/1\n"
            "Leaving get_varl \n");
}

// A set of a variable that had no value reports the pool's flag 1.
TEST_F(Variables, SetTraceLines) {
  auto r = run("admcmdtrace = 'PV'; drop x; call TPUTVAR 'x', 'ab'||'00'x||'cd';"
               "resp.0 = 5; call TPUTVAR0 'resp.', 12");
  // In 2/5 the first number counts the characters shown, which end at the zero byte, and the
  // second is the length of the value. resp.0 had a value beforehand, so its set reports 0.
  EXPECT_EQ(r.output,
            "Entering put_var for x\n"
            "rc 1 x ->ab<- 2/5\n"
            "Leaving put_var \n"
            "Entering put_var0 for resp.\n"
            "rc 0 resp.0 ->12<- 2/2\n"
            "Leaving put_var0 \n");
}

// The pointer line is the only hexadecimal; every number after it, on the
// same line and the next, stays decimal.
TEST_F(Variables, PutVar1PointerLineThenDecimal) {
  auto r = run("admcmdtrace = 'PV'; resp.1 = ''; call TPUTVAR1 'resp.', 'abcdefghijkl', 12");
  const std::string& o = r.output;
  // The address changes from run to run, so the output is checked in three pieces: this fixed
  // beginning, the digits between hex and end, and the exact rest.
  ASSERT_EQ(o.rfind("Entering put_var1 for resp.\nPointer is 0x", 0), 0u) << o;
  size_t hex = std::string("Entering put_var1 for resp.\nPointer is 0x").size();
  size_t end = o.find(" Len is 12\n", hex);
  ASSERT_NE(end, std::string::npos) << o;
  EXPECT_EQ(o.substr(hex, end - hex).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(o.substr(end), " Len is 12\nrc 0 resp.1 ->abcdefghijkl<- 12/12\nLeaving put_var1 \n");
}

TEST_F(Variables, CategoriesSelectTheirLines) {
  const std::string body =
      "call TGETVAR 'x'; call TGETVARL 'x'; call TGETVAR0 's.'; call TGETVAR1 's.';"
      "call TPUTVAR 'x', 1; call TPUTVAR0 's.', 1; call TPUTVAR1 's.', 1";
  // A traced call writes three lines, and put_var1 a fourth for its pointer. The four fetches thus
  // give 12 lines under GV, the three sets 3 + 3 + 4 = 10 under PV, and both together 22. COMPV
  // contains PV and so selects the same 10.
  struct Case {
    const char* trace;  // null: ADMCMDTRACE dropped
    size_t lines;
  } cases[] = {{nullptr, 0}, {"GV", 12}, {"PV", 10}, {"GV PV", 22}, {"*", 22},
               {"gv pv", 0}, {"COM", 0}, {"COMPV", 10}};
  for (const Case& c : cases) {
    std::string set = c.trace ? std::string("admcmdtrace = '") + c.trace + "';" : "drop admcmdtrace;";
    auto r = run(set + body);
    size_t lines = 0;
    for (char ch : r.output) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines) << (c.trace ? c.trace : "unset") << "\n" << r.output;
  }
}

}  // namespace
