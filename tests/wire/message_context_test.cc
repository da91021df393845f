// What a put fills in a message descriptor (wire/message_context.h), as both
// kzqm's engine and the broker backend fill it.
#include "wire/message_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "records.h"

namespace {

using kz::wire::MessageContext;
using namespace std::chrono;

std::string text(const KZCHAR* f, size_t n) {
  // The fields have a fixed size and need no closing zero, so the length is given; zeros inside
  // are kept and compared.
  return std::string(reinterpret_cast<const char*>(f), n);
}

// 2026-12-23 16:57:08.459 UTC
const system_clock::time_point kAt =
    system_clock::time_point(seconds(1798045028)) + milliseconds(459);

TEST(MessageContext, FillsTheContextOfAPut) {
  // Eight different bytes, so a shifted or cut run shows. The run and the count are compared as
  // memcpy lays them out, in this machine's byte order.
  const uint64_t run = 0x0102030405060708ull;
  std::string run_bytes(8, '\0'), one(4, '\0');
  std::memcpy(run_bytes.data(), &run, 8);
  const uint32_t first = 1;
  std::memcpy(one.data(), &first, 4);
  MessageContext ctx("QMT", run);
  KZMD md = kztest::md_fresh();
  // Old contents that fill() must replace or clear. MsgId stays as md_fresh leaves it, and so gets
  // a new identifier.
  md.BackoutCount = 7;
  md.PutApplType = 1;
  std::memset(md.AccountingToken, 'a', sizeof md.AccountingToken);
  std::memset(md.ApplIdentityData, 'i', sizeof md.ApplIdentityData);
  std::memset(md.ApplOriginData, 'o', sizeof md.ApplOriginData);
  std::memset(md.UserIdentifier, 'u', sizeof md.UserIdentifier);
  ctx.fill(md, "a-program-name-longer-than-twenty-eight", "kz", kAt);

  // The 24 bytes of MsgId are 12 for "KZM " and the name padded to eight with blanks, 8 for the
  // run and 4 for the count. The time is cut, not rounded: 8.459 seconds end in 0845, where
  // rounding would give 0846.
  struct Field {
    const char* what;
    std::string got, want;
  } fields[] = {
      {"identifier: prefix and name", text(md.MsgId, 12), "KZM QMT     "},
      {"identifier: the run", text(md.MsgId + 12, 8), run_bytes},
      {"identifier: the first count", text(md.MsgId + 20, 4), one},
      {"user, zero-padded", text(md.UserIdentifier, 12), std::string("kz") + std::string(10, '\0')},
      {"application, cut", text(md.PutApplName, 28), "a-program-name-longer-than-t"},
      {"date", text(md.PutDate, 8), "20261223"},
      {"time to the hundredth", text(md.PutTime, 8), "16570845"},
      {"accounting cleared", text(md.AccountingToken, 32), std::string(32, '\0')},
      {"identity cleared", text(md.ApplIdentityData, 32), std::string(32, '\0')},
      {"origin cleared", text(md.ApplOriginData, 4), std::string(4, '\0')},
  };
  for (const Field& f : fields) EXPECT_EQ(f.got, f.want) << f.what;
  EXPECT_EQ(md.BackoutCount, 0);
  EXPECT_EQ(md.PutApplType, KZAT_UNIX);
}

TEST(MessageContext, NewIdentifiersOnlyWhereNoneWasGiven) {
  MessageContext ctx("A.QUEUE.MANAGER.NAME", 42);
  KZMD first = kztest::md_fresh(), second = kztest::md_fresh(), given = kztest::md_fresh();
  ctx.fill(first, "p", "u", kAt);
  ctx.fill(second, "p", "u", kAt);
  EXPECT_EQ(text(first.MsgId, 12), "KZM A.QUEUE.") << "eight characters of the name";
  // Same arguments and same instant: the count alone tells them apart.
  EXPECT_NE(std::memcmp(first.MsgId, second.MsgId, 24), 0);
  uint32_t n = 0;
  std::memcpy(&n, second.MsgId + 20, 4);
  EXPECT_EQ(n, 2u);

  std::memset(given.MsgId, 'g', 24);
  ctx.fill(given, "p", "u", kAt);
  EXPECT_EQ(text(given.MsgId, 24), std::string(24, 'g')) << "a caller's identifier is kept";
  KZMD after = kztest::md_fresh();
  ctx.fill(after, "p", "u", kAt);
  std::memcpy(&n, after.MsgId + 20, 4);
  EXPECT_EQ(n, 3u) << "a kept identifier uses no count";

  // Both identifiers carry count 1 and the same name, so the difference comes from the run.
  MessageContext other("A.QUEUE.MANAGER.NAME", 43);
  KZMD theirs = kztest::md_fresh();
  other.fill(theirs, "p", "u", kAt);
  EXPECT_NE(std::memcmp(first.MsgId, theirs.MsgId, 24), 0) << "another run, another identifier";
}

TEST(MessageContext, TheStampFollowsTheClock) {
  // One context stamps all rows in this order, so whatever it keeps from one stamp must not show
  // wrongly in the next.
  MessageContext ctx("QMT", 1);
  // Counted from 459 ms: 500 more make 959, stamped 95; 541 more make a full second, so 08 turns
  // to 09 and the hundredths to 00. The last row's 1798070400 is a multiple of 86400, which is
  // midnight UTC.
  struct Row {
    const char* what;
    system_clock::time_point at;
    const char* date;
    const char* time;
  } rows[] = {
      {"a put", kAt, "20261223", "16570845"},
      {"the same second later", kAt + milliseconds(500), "20261223", "16570895"},
      {"the next second", kAt + milliseconds(541), "20261223", "16570900"},
      {"the clock set back", kAt - hours(24), "20261222", "16570845"},
      {"midnight", system_clock::time_point(seconds(1798070400)), "20261224", "00000000"},
  };
  for (const Row& r : rows) {
    KZMD md = kztest::md_fresh();
    ctx.fill(md, "p", "u", r.at);
    EXPECT_EQ(text(md.PutDate, 8), r.date) << r.what;
    EXPECT_EQ(text(md.PutTime, 8), r.time) << r.what;
  }
}

}  // namespace
