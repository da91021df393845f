// The result string: into the interpreter's buffer when it fits, else into
// storage allocated through the REXX API.
#include <gtest/gtest.h>

#include <string>

#include "admcmd.h"

namespace {

TEST(SetResult, BufferOrAllocation) {
  struct Case {
    size_t buffer;  // capacity the interpreter offers; 0: no buffer
    size_t len;
    bool in_place;
  } cases[] = {{256, 10, true}, {256, 256, true}, {256, 257, false}, {256, 0, true},
               {10, 300, false}, {0, 5, false},   {0, 0, false}};
  for (const Case& c : cases) {
    std::string buf(c.buffer, '#');
    std::string text(c.len, 'r');
    RXSTRING ret = {c.buffer, c.buffer ? buf.data() : nullptr};
    set_result(&ret, text.data(), text.size());
    ASSERT_NE(ret.strptr, nullptr);
    EXPECT_EQ(ret.strptr == buf.data(), c.in_place) << c.buffer << "/" << c.len;
    EXPECT_EQ(std::string(ret.strptr, ret.strlength), text) << c.buffer << "/" << c.len;
    if (c.in_place && c.len < c.buffer) {
      EXPECT_EQ(buf[c.len], '#');  // nothing written past the text
    }
    if (!c.in_place) RexxFreeMemory(ret.strptr);
  }
}

}  // namespace
