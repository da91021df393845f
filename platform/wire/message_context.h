// What a put writes into a message descriptor: a new message identifier
// where the caller left it zero, the put date and time, the putting
// application and user. One unit for kzqm's engine and the broker backend,
// so a message looks the same whichever served the put. Not thread-safe:
// one MessageContext per engine or per connection.
#ifndef KZ_WIRE_MESSAGE_CONTEXT_H
#define KZ_WIRE_MESSAGE_CONTEXT_H

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kzic.h"

namespace kz::wire {

class MessageContext {
 public:
  // Identifiers are "KZM ", the first 8 characters of qmgr (blank-padded),
  // run and a counter: run must keep this maker's identifiers apart from
  // every other's (a start time in microseconds, with a process id mixed in
  // where several processes make them for one queue manager).
  MessageContext(std::string_view qmgr, uint64_t run);

  // Fills md as a put does at now (UTC): MsgId when all zero, BackoutCount
  // 0, UserIdentifier, PutApplType KZAT_UNIX, PutApplName, PutDate
  // "YYYYMMDD", PutTime "HHMMSSTH"; the accounting token, identity and
  // origin data are cleared (default context is the only context a put has).
  void fill(KZMD& md, std::string_view appl, std::string_view user,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  KZBYTE prefix_[12];  // "KZM " and the queue manager's name
  uint64_t run_;
  uint32_t counter_ = 0;
  // Date and time to the second, formatted once a second rather than per put.
  int64_t stamp_sec_ = -1;
  char stamp_[14] = {};  // YYYYMMDDHHMMSS of stamp_sec_
};

}  // namespace kz::wire

#endif
