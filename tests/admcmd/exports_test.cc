// The package library exports exactly its three functions and their
// lower-case aliases, as the dynamic symbol table shows them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

namespace {

TEST(Exports, ExactlyTheSixNames) {
  FILE* p = popen("nm -D --defined-only '" ADMCMD_LIBRARY "' 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;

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
