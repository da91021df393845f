// ADMCMDINIT and ADMCMDTERM as a user meets them: REXX programs run by the
// regina executable, which loads the built package from the library folder;
// and the same package loaded into the test harness.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "rexx_harness.h"

namespace {

using namespace std::chrono_literals;

const std::string kInitOk = "0 0 0 ADMCMDINIT OK Rexx KZSC Functions version 1.0 registered \n";
const std::string kTermOk =
    "0 0 0 ADMCMDTERM OK Rexx KZSC Functions version 1.0 ended. "
    "Rexx KZSC Functions are no longer available \n";

struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs one program of this folder the way a user does, bounded in time.
Outcome run_program(const std::string& name) {
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" ADMCMD_LIBRARY_DIR};
  kztest::Process regina({REGINA_EXECUTABLE, PROGRAM_DIR "/" + name}, {.env = env, .err = ""});
  Outcome o;
  if (regina.read_all(o.output, 30s)) o.status = regina.wait_exit(5s);
  o.output += regina.error();
  return o;
}

TEST(Registration, ProgramsSeeExactResultsAndTrace) {
  struct Case {
    const char* program;
    std::string expect;
  } cases[] = {
      {"init_term.rexx",
       "Entering admcmdinit\n"
       "Registration of ADMCMDC RC 0\n"
       "Registration of ADMCMDTERM RC 0\n"
       "Leaving admcmdinit \n" +
           kInitOk + "0 0\n" +
           "Entering admcmdterm\n"
           "Deregistration of ADMCMDC RC 0\n"
           "Deregistration of ADMCMDTERM RC 0\n"
           "Deregistration of ADMCMDINIT RC 0\n"
           "Leaving admcmdterm \n" +
           kTermOk + "1 1 1\n"},
      // The second registration is refused (already there): only the trace shows it.
      {"twice.rexx", kInitOk +
                         "Entering admcmdinit\n"
                         "Registration of ADMCMDC RC 10\n"
                         "Registration of ADMCMDTERM RC 10\n"
                         "Leaving admcmdinit \n" +
                         kInitOk + kTermOk},
      {"term_alone.rexx",
       "Entering admcmdterm\n"
       "Deregistration of ADMCMDC RC 30\n"
       "Deregistration of ADMCMDTERM RC 0\n"
       "Deregistration of ADMCMDINIT RC 30\n"
       "Leaving admcmdterm \n" +
           kTermOk},
      {"again.rexx",
       "1\n"
       "Entering admcmdinit\n"
       "Registration of ADMCMDC RC 0\n"
       "Registration of ADMCMDTERM RC 0\n"
       "Leaving admcmdinit \n" +
           kInitOk +
           "Entering admcmdterm\n"
           "Deregistration of ADMCMDC RC 0\n"
           "Deregistration of ADMCMDTERM RC 0\n"
           "Deregistration of ADMCMDINIT RC 30\n"
           "Leaving admcmdterm \n" +
           kTermOk},
  };
  for (const Case& c : cases) {
    Outcome o = run_program(c.program);
    EXPECT_EQ(o.status, 0) << c.program;
    EXPECT_EQ(o.output, c.expect) << c.program;
  }
}

// The harness loads the built package so that RxFuncAdd finds module ADMCMD
// without LD_LIBRARY_PATH.
TEST(Registration, HarnessLoadsThePackage) {
  std::string why;
  ASSERT_TRUE(rexx_harness::preload_package(&why)) << why;
  auto r = rexx_harness::run(
      "call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'\n"
      "admcmdtrace = 'TERM'\n"
      "a = ADMCMDINIT()\n"
      "b = ADMCMDTERM()\n"
      "return a || '|' || b");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.result, kInitOk.substr(0, kInitOk.size() - 1) + "|" +
                          kTermOk.substr(0, kTermOk.size() - 1));
  EXPECT_EQ(r.output,
            "Entering admcmdterm\n"
            "Deregistration of ADMCMDC RC 0\n"
            "Deregistration of ADMCMDTERM RC 0\n"
            "Deregistration of ADMCMDINIT RC 0\n"
            "Leaving admcmdterm \n");
}

}  // namespace
