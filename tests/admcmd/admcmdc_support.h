// What the ADMCMDC tests share: running a REXX program that calls ADMCMDC
// on the package loaded into the test process (the client double in place of
// the client library). Single-threaded, like the harness.
#ifndef ADMCMD_TESTS_ADMCMD_ADMCMDC_SUPPORT_H
#define ADMCMD_TESTS_ADMCMD_ADMCMDC_SUPPORT_H

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "rexx_harness.h"

namespace admcmdc_test {

struct Outcome {
  std::string result;  // ADMCMDC's result string
  std::string output;  // trace lines, the buffer address shown as 0x*, then the listing
};

// Runs setup, then res = ADMCMDC(args), then lists each variable of the
// blank-separated names that has a value, as NAME=<value>.
inline Outcome call_admcmdc(const std::string& setup, const std::string& args,
                            const std::string& list = "RESP.0 RESP.1 RESP.2 RESP.3") {
  std::string why;
  EXPECT_TRUE(rexx_harness::preload_package(&why)) << why;
  auto r = rexx_harness::run(
      "call RxFuncAdd 'ADMCMDC', 'ADMCMD', 'ADMCMDC'\n" + setup +
      "\nres = ADMCMDC(" + args + ")\n"
      "drop admcmdtrace\n"
      "list = '" + list + "'\n"
      "do w = 1 to words(list)\n"
      "  n = word(list, w)\n"
      "  if symbol(n) == 'VAR' then say n'=<'value(n)'>'\n"
      "end\n"
      "return res\n");
  // A nonzero return to the interpreter would raise an error here.
  EXPECT_EQ(r.start_rc, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  Outcome o;
  o.result = r.result;
  o.output = std::regex_replace(r.output, std::regex("PTR is 0x[0-9a-fA-F]+"), "PTR is 0x*");
  return o;
}

}  // namespace admcmdc_test

#endif
