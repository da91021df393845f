/*
 * Stamps a message descriptor for a put. The constructor fixes the first 12 bytes of the
 * identifiers; fill completes them with run and a counter, overwrites the context fields, and
 * reuses the formatted date and time while puts fall in the same second.
 */
#include "wire/message_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kz::wire {

namespace {

// The records' character fields: zero-padded, cut at their width.
void set_text(KZCHAR* field, size_t width, std::string_view s) {
  std::memset(field, 0, width);
  std::memcpy(field, s.data(), std::min(s.size(), width));
}

}  // namespace

MessageContext::MessageContext(std::string_view qmgr, uint64_t run) : run_(run) {
  std::memcpy(prefix_, "KZM ", 4);
  // Blanks first, then the name over them: "QM1" gives "KZM QM1" and five blanks.
  std::memset(prefix_ + 4, ' ', 8);
  std::memcpy(prefix_ + 4, qmgr.data(), std::min<size_t>(qmgr.size(), 8));
}

void MessageContext::fill(KZMD& md, std::string_view appl, std::string_view user,
                          std::chrono::system_clock::time_point now) {
  if (std::all_of(md.MsgId, md.MsgId + sizeof md.MsgId, [](KZBYTE b) { return b == 0; })) {
    // Unique across restarts as long as the clock does not go back.
    const uint32_t n = ++counter_;
    // 12 + 8 + 4 bytes, the two numbers in the host's byte order. An identifier the caller
    // supplied is kept and uses up no counter value.
    std::memcpy(md.MsgId, prefix_, 12);
    std::memcpy(md.MsgId + 12, &run_, 8);
    std::memcpy(md.MsgId + 20, &n, 4);
  }
  md.BackoutCount = 0;
  set_text(md.UserIdentifier, sizeof md.UserIdentifier, user);
  std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
  std::memset(md.ApplIdentityData, 0, sizeof md.ApplIdentityData);
  md.PutApplType = KZAT_UNIX;
  set_text(md.PutApplName, sizeof md.PutApplName, appl);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t sec = ms / 1000;
  if (sec != stamp_sec_) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // The remainder keeps the year to four digits, so the text is 14 characters; stamp_ takes them
    // without the terminating zero.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", (tm.tm_year + 1900) % 10000,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(stamp_, buf, sizeof stamp_);
    stamp_sec_ = sec;
  }
  // Taken from each put's own time, as the stamp stops at the second: 987 ms gives 98, so
  // 14:05:09.987 becomes "14050998".
  const int hundredths = static_cast<int>(ms % 1000 / 10);
  std::memcpy(md.PutDate, stamp_, 8);
  std::memcpy(md.PutTime, stamp_ + 8, 6);
  md.PutTime[6] = static_cast<KZCHAR>('0' + hundredths / 10);
  md.PutTime[7] = static_cast<KZCHAR>('0' + hundredths % 10);
  std::memset(md.ApplOriginData, 0, sizeof md.ApplOriginData);
}

}  // namespace kz::wire
