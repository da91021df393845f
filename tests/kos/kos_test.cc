// The memory layer: what it hands out is usable and zeroed, and every misuse
// gets its own code without touching memory.
#include "kos.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(KosAllocMem, HandsOutZeroedWritableBlocks) {
  void* p = nullptr;
  ASSERT_EQ(KosAllocMem(&p, 10000, 0x13), KOS_OK);
  ASSERT_NE(p, nullptr);
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 10000; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
  std::memset(b, 0xAB, 10000);

  void* q = nullptr;
  ASSERT_EQ(KosAllocMem(&q, 1, KOS_PAG_COMMIT), KOS_OK);
  EXPECT_NE(p, q);
  EXPECT_EQ(KosFreeMem(p), KOS_OK);
  EXPECT_EQ(KosFreeMem(q), KOS_OK);
}

TEST(KosAllocMem, RefusesBadRequests) {
  struct Case {
    const char* what;
    uint32_t cb, flags, want;
  } cases[] = {
      {"read and write without commit", 100, KOS_PAG_READ | KOS_PAG_WRITE, KOS_NOT_COMMITTED},
      {"no flags", 100, 0, KOS_NOT_COMMITTED},
      {"unknown flag bit", 100, 0x13 | 0x100, KOS_NOT_COMMITTED},
      {"size 0", 0, 0x13, KOS_ZERO_SIZE},
  };
  for (const auto& c : cases) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(KosAllocMem(&p, c.cb, c.flags), c.want) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
  }
  EXPECT_EQ(KosAllocMem(nullptr, 100, 0x13), KOS_NULL_RESULT);
}

TEST(KosFreeMem, RefusesWhatItDidNotHandOut) {
  int local = 0;
  void* p = nullptr;
  ASSERT_EQ(KosAllocMem(&p, 64, 0x13), KOS_OK);
  EXPECT_EQ(KosFreeMem(&local), KOS_NOT_ALLOCATED);
  EXPECT_EQ(KosFreeMem(nullptr), KOS_NOT_ALLOCATED);
  EXPECT_EQ(KosFreeMem(static_cast<char*>(p) + 1), KOS_NOT_ALLOCATED);  // inside a block
  EXPECT_EQ(KosFreeMem(p), KOS_OK);
  EXPECT_EQ(KosFreeMem(p), KOS_NOT_ALLOCATED);  // twice
}

}  // namespace
