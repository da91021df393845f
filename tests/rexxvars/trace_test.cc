// The trace switch against the real variable pool, and the shape of the
// lines the tline helpers write.
#include <gtest/gtest.h>

#include <string>

#include "rexx_harness.h"
#include "rexxvars.h"
#include "trace.h"

namespace {

using rexx_harness::run;
using rexx_harness::set_return;
using rexx_harness::text;

// TISTRACE(category [, 'held']): istrace's answer, asked with the switch
// held or not.
APIRET APIENTRY TISTRACE(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  const bool hold = argc > 1 && text(argv[1]) == "held";
  if (hold) trace_hold();
  set_return(ret, std::to_string(istrace(text(argv[0]).c_str())));
  if (hold) trace_release();
  return 0;
}

// THELD(value): the COM answer held, after setting ADMCMDTRACE to value
// while held, and after the release.
APIRET APIENTRY THELD(PCSZ, ULONG, PRXSTRING argv, PCSZ, PRXSTRING ret) {
  trace_hold();
  const int before = istrace("COM");
  char name[] = "ADMCMDTRACE";
  put_var(RXSTRING{11, name}, argv[0]);
  const int held = istrace("COM");
  trace_release();
  set_return(ret, std::to_string(before) + " " + std::to_string(held) + " " +
                      std::to_string(istrace("COM")));
  return 0;
}

// TLINES(): a few lines through the helpers, for byte-exact comparison.
APIRET APIENTRY TLINES(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
  tline t;
  tl_start(&t);
  tl_text(&t, "Pointer is ");
  tl_ptr(&t, reinterpret_cast<const void*>(0xab10));
  tl_text(&t, " Len is ");
  tl_num(&t, 10);
  tl_text(&t, " ");
  tl_num(&t, -255);
  tl_write(&t);

  tl_start(&t);
  tl_unum(&t, 4294967295u);
  tl_text(&t, " ");
  tl_ptr(&t, nullptr);
  tl_text(&t, " ");
  tl_textn(&t, "abcdef", 3);
  tl_text(&t, "|");
  tl_textn(&t, "ab\0cd", 5);
  tl_text(&t, "|");
  tl_textn(&t, nullptr, 5);
  tl_text(&t, nullptr);
  tl_write(&t);

  tl_start(&t);
  tl_result(&t, 1, "parm.0", "12", 2);
  tl_write(&t);
  tl_start(&t);
  tl_result(&t, 0, "x", "ab\0cd", 5);
  tl_write(&t);
  tl_start(&t);
  tl_result(&t, 4, "y", nullptr, 0);
  tl_write(&t);
  tl_start(&t);
  tl_resultn(&t, 0, "namejunk", 4, "value", 3);
  tl_write(&t);

  // Too long for the buffer: cut, and still ended by its newline.
  std::string big(20000, 'x');
  tl_start(&t);
  tl_text(&t, big.c_str());
  tl_write(&t);
  set_return(ret, "");
  return 0;
}

class Trace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(rexx_harness::add_function("TISTRACE", TISTRACE));
    ASSERT_TRUE(rexx_harness::add_function("TLINES", TLINES));
    ASSERT_TRUE(rexx_harness::add_function("THELD", THELD));
  }
};

TEST_F(Trace, SwitchFollowsTheVariable) {
  const std::string c597(597, 'A');
  struct Case {
    std::string setting;  // REXX statement that sets up ADMCMDTRACE
    std::string category;
    int expect;
  } cases[] = {
      {"drop admcmdtrace", "COM", 0},
      {"drop admcmdtrace", "INIT", 0},
      {"admcmdtrace = '*'", "COM", 1},
      {"admcmdtrace = 'x*y'", "GV", 1},
      {"admcmdtrace = 'COM'", "COM", 1},
      {"admcmdtrace = 'COM'", "GV", 0},
      {"admcmdtrace = 'GV PV'", "GV", 1},
      {"admcmdtrace = 'GV PV'", "PV", 1},
      {"admcmdtrace = 'GV PV'", "COM", 0},
      {"admcmdtrace = 'gv'", "GV", 0},
      {"admcmdtrace = 'COMPV'", "COM", 1},
      {"admcmdtrace = 'COMPV'", "PV", 1},
      {"admcmdtrace = 'COMPV'", "GV", 0},
      {"admcmdtrace = 'INITTERM'", "INIT", 1},
      {"admcmdtrace = 'INITTERM'", "TERM", 1},
      {"admcmdtrace = ''", "COM", 0},
      {"ADMCMDTRACE = 'PV'", "PV", 1},
      {"AdmCmdTrace = 'PV'", "PV", 1},
      // The value ends at its first zero byte.
      {"admcmdtrace = 'GV'||'00'x||'COM'", "COM", 0},
      {"admcmdtrace = 'GV'||'00'x||'*'", "COM", 0},
      {"admcmdtrace = 'GV'||'00'x||'COM'", "GV", 1},
      // 600 characters fit; one more and the fetch fails, selecting nothing.
      {"admcmdtrace = '" + c597 + "COM'", "COM", 1},
      {"admcmdtrace = 'A" + c597 + "COM'", "COM", 0},
      {"admcmdtrace = '*" + c597 + "COM'", "COM", 0},
      // A category with an asterisk is on whatever the variable holds.
      {"drop admcmdtrace", "X*", 1},
      {"admcmdtrace = 'A" + c597 + "COM'", "*", 1},
  };
  for (const Case& c : cases) {
    for (const char* how : {"", "held"}) {
      auto r = run(c.setting + "; return TISTRACE(arg(1), arg(2))", {c.category, how});
      EXPECT_EQ(r.result, std::to_string(c.expect))
          << c.setting.substr(0, 40) << " / " << c.category << " " << how;
    }
  }
}

// Held, the switch keeps the value it had when taken until released.
TEST_F(Trace, HeldSwitchIgnoresChangesUntilReleased) {
  EXPECT_EQ(run("drop admcmdtrace; return THELD('COM')").result, "0 0 1");
  EXPECT_EQ(run("admcmdtrace = 'COM'; return THELD('')").result, "1 1 0");
}

// Nothing is remembered: each call reads the variable anew.
TEST_F(Trace, ChangeBetweenCallsTakesEffect) {
  auto r = run("a = TISTRACE('COM'); admcmdtrace = 'COM'; b = TISTRACE('COM');"
               "drop admcmdtrace; c = TISTRACE('COM'); return a b c");
  EXPECT_EQ(r.result, "0 1 0");
}

TEST_F(Trace, LineShapes) {
  auto r = run("call TLINES");
  std::string expect =
      "Pointer is 0xab10 Len is 10 -255\n"
      "4294967295 0x0 abc|ab|\n"
      "rc 1 parm.0 ->12<- 2/2\n"
      "rc 0 x ->ab<- 2/5\n"
      "rc 4 y -><- 0/0\n"
      "rc 0 name ->val<- 3/3\n" +
      std::string(sizeof(tline::text) - 1, 'x') + "\n";
  EXPECT_EQ(r.output, expect);
}

}  // namespace
