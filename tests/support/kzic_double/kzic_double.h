// Scripting interface of the client-library test double (libkzic.so, target
// kzic_double): tests queue verb answers and read back every call received.
// One state per process, shared with any package loaded into it; mutex-guarded.
//
// A test executable links kzic_double; libadmcmd.so, loaded into it later by an
// embedded interpreter, needs soname libkzic.so and so binds to this double.
//
// Example:
//
//   namespace kd = kzic_double;
//   kd::reset();
//   kd::script(kd::Verb::conn, {.handle = 7});
//   kd::script(kd::Verb::open, {.handle = 3, .object_name = "ADMCMD.0001"});
//   kd::script(kd::Verb::get, {.md = reply_md, .data = reply_bytes});
//   kd::script(kd::Verb::get, kd::fail(KZRC_NO_MSG_AVAILABLE));
//   ... code under test calls the verbs ...
//   auto opens = kd::calls(kd::Verb::open);
//   EXPECT_EQ(opens[0].options, KZOO_OUTPUT);
//   EXPECT_EQ(kd::name_of(opens[0].od->ObjectName), "SYSTEM.ADMIN.COMMAND.QUEUE");
//
// Every call is recorded as received. Then the library's own argument checks
// apply (platform/kzic/verb_args.h, the same functions libkzic.so calls): a
// call they refuse gets their codes (or nothing, with a null completion or
// reason pointer) and takes no answer. Handles are not checked: a test
// scripts the ones it wants.
//
// A verb takes the oldest answer scripted for it; when none is left it gives
// the verb's default answer: success for every verb but KZGET, whose default is
// failed with KZRC_NO_MSG_AVAILABLE (an empty queue).
#ifndef ADMCMD_TESTS_KZIC_DOUBLE_H
#define ADMCMD_TESTS_KZIC_DOUBLE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kzic.h"

namespace kzic_double {

enum class Verb { conn, disc, open, close, put, get, inq, set, cmit, back };

// "KZCONN", "KZDISC", ... for messages.
const char* verb_name(Verb verb);

// What one verb call does. Fields not given keep their defaults, so a
// designated initializer names only what matters (in this order).
struct Answer {
  KZLONG cc = KZCC_OK;
  KZLONG reason = KZRC_NONE;
  // KZCONN, KZOPEN: the handle written out. When empty, an answer that is not
  // failed hands out the next handle of a counter (1, 2, ... since reset) and
  // a failed one leaves the handle as given.
  // KZDISC, KZCLOSE: the value written back through the handle pointer. When
  // empty, an answer that is not failed writes 0 and a failed one leaves it.
  std::optional<KZLONG> handle;
  // KZOPEN: the whole descriptor written over the caller's, then ObjectName
  // (zero-filled, at most 48 bytes) as for a dynamic queue.
  std::optional<KZOD> od;
  std::optional<std::string> object_name;
  // KZPUT, KZGET: the whole message descriptor written over the caller's.
  std::optional<KZMD> md;
  // KZGET: the message bytes, copied into the buffer up to its length, and the
  // data length written out (the size of data when empty).
  std::string data;
  std::optional<KZLONG> data_length;
  // KZINQ: attribute values, copied up to the counts and length given.
  std::vector<KZLONG> int_attrs;
  std::string char_attrs;
  // Before answering: sleep (elapsed time only), then keep the processor busy.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds spin{0};
};

// A failed (or, with cc, another) answer carrying only codes.
Answer fail(KZLONG reason, KZLONG cc = KZCC_FAILED);

// One verb call as the verb received it, before the answer changed anything.
// Fields a verb has no argument for stay empty or zero.
struct Call {
  Verb verb = Verb::conn;
  KZHCONN hconn = 0;  // the connection handle (KZDISC: read through its pointer)
  KZHOBJ hobj = 0;    // the object handle (KZCLOSE: read through its pointer)
  std::string qmgr_name;  // KZCONN: all 48 bytes of the name, zeros included
  KZLONG options = 0;     // KZOPEN, KZCLOSE
  std::optional<KZOD> od;
  std::optional<KZMD> md;
  std::optional<KZPMO> pmo;
  std::optional<KZGMO> gmo;
  KZLONG buffer_length = 0;  // KZPUT data length, KZGET buffer length
  std::string data;          // KZPUT: the bytes of the buffer
  KZLONG selector_count = 0;  // KZINQ, KZSET
  std::vector<KZLONG> selectors;
  KZLONG int_count = 0;
  KZLONG char_length = 0;
  std::vector<KZLONG> int_attrs;  // KZSET: the integers given
  std::string char_attrs;         // KZSET: the characters given
  // Addresses as passed, to tell which record or buffer a caller handed over.
  const void* handle_ptr = nullptr;  // KZCONN/KZDISC connection, KZOPEN/KZCLOSE object
  const void* od_ptr = nullptr;
  const void* md_ptr = nullptr;
  const void* pmo_ptr = nullptr;
  const void* gmo_ptr = nullptr;
  const void* buffer_ptr = nullptr;
  const void* data_length_ptr = nullptr;
  const void* selectors_ptr = nullptr;
  const void* int_attrs_ptr = nullptr;
  const void* char_attrs_ptr = nullptr;
};

// Forgets scripted answers, defaults set, recorded calls and handle counters.
void reset();
// Queues one answer for the next call of the verb.
void script(Verb verb, const Answer& answer);
// Replaces the verb's default answer until the next reset.
void set_default(Verb verb, const Answer& answer);
// Scripted answers of the verb not yet taken.
std::size_t pending(Verb verb);
// Every call since reset, in order; or only those of one verb.
std::vector<Call> calls();
std::vector<Call> calls(Verb verb);

// A character field up to its first zero byte, and a string as a zero-padded
// field: helpers for building and checking records.
template <std::size_t N>
std::string name_of(const KZCHAR (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}
template <std::size_t N>
std::string bytes_of(const KZCHAR (&field)[N]) {
  return std::string(reinterpret_cast<const char*>(field), N);
}
void fill(KZCHAR* field, std::size_t width, const std::string& text);

}  // namespace kzic_double

#endif
