// The package library exports exactly its three functions and their
// lower-case aliases, as the dynamic symbol table shows them.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "process.h"

namespace {

TEST(Exports, ExactlyTheSixNames) {
  kztest::Process nm({"nm", "-D", "--defined-only", ADMCMD_LIBRARY}, {.err = ""});
  std::string out;
  ASSERT_TRUE(nm.read_all(out, std::chrono::seconds(30))) << nm.error();
  ASSERT_EQ(nm.wait_exit(std::chrono::seconds(5)), 0) << out;

  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    if (f >> addr >> type >> name) names.insert(name);
  }
  std::set<std::string> expect = {"ADMCMDC",    "ADMCMDINIT", "ADMCMDTERM",
                                  "admcmdc",    "admcmdinit", "admcmdterm"};
  EXPECT_EQ(names, expect) << out;
}

}  // namespace
