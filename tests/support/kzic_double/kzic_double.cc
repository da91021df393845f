// The ten client verbs answering from a script after the library's own
// argument checks, and the scripting interface.
// The state lives in this shared library only, so every user in the process
// (the test, a package loaded by an embedded interpreter) sees the same one.
#include "kzic_double.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "kzic/verb_args.h"

namespace args = kz::kzic::verb_args;

namespace kzic_double {
namespace {

// Must equal the number of Verb enumerators: index() uses a verb's value directly as a subscript
// into arrays of this size.
constexpr std::size_t kVerbs = 10;
// Bounds on what a record copies from a caller's buffers, so that a wild
// length in a test cannot make the double read all of memory.
constexpr KZLONG kMaxCopy = 1 << 24;
// Limits recorded selectors and integers to 1024 values, while selector_count and int_count keep
// the number the caller passed.
constexpr KZLONG kMaxCount = 1024;

// Everything below mu is read and written with mu held. A verb's queue in scripted comes before
// its entry in defaults, and both are subscripted by index(verb).
struct State {
  std::mutex mu;
  std::array<std::deque<Answer>, kVerbs> scripted;
  std::array<std::optional<Answer>, kVerbs> defaults;
  std::vector<Call> calls;
  // Connections and objects count separately, so the first KZCONN and the first KZOPEN after a
  // reset can both yield 1. Starting at 1 keeps them apart from 0, which hand_back writes for a
  // released handle.
  KZLONG next_hconn = 1;
  KZLONG next_hobj = 1;
};

// A function-local static is built on first use, and its initialization is thread-safe, so a verb
// called during another file's static initialization still finds a ready state.
State& state() {
  static State s;
  return s;
}

std::size_t index(Verb v) { return static_cast<std::size_t>(v); }

// The last resort of take_answer. If KZGET succeeded here, code that reads until the queue is
// empty would loop for ever on an unscripted queue.
Answer builtin_default(Verb v) {
  if (v == Verb::get) return fail(KZRC_NO_MSG_AVAILABLE);
  return Answer{};
}

// Takes the lock itself and std::mutex is not recursive, so call it with the lock free. hand_out
// does so, since take_answer has released the lock by then.
KZLONG next_handle(bool conn) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return conn ? s.next_hconn++ : s.next_hobj++;
}

// Waiting and processor use happen outside the lock, as a verb of the real
// library would spend them.
void spend(const Answer& a) {
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  if (a.spin.count() > 0) {
    std::clock_t start = std::clock();
    // std::clock counts processor time of the whole process, so sleeping does not advance it but
    // other busy threads do. With CLOCKS_PER_SEC at 1000000, a spin of 20 ms is 20000 ticks.
    const double ticks = static_cast<double>(a.spin.count()) * CLOCKS_PER_SEC / 1000.0;
    // Being volatile, the counter must really be written, so the loop body cannot be optimized
    // away.
    volatile unsigned sink = 0;
    while (static_cast<double>(std::clock() - start) < ticks) sink = sink + 1;
  }
}

// Records the call and, when its arguments pass the library's own checks,
// takes the answer it gets, under the lock. Without an answer the checks
// have reported (or had nowhere to).
std::optional<Answer> take_answer(Call call, const kz::Status& checked, PKZLONG cc, PKZLONG rc) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Read before the next statement moves call away.
  Verb v = call.verb;
  // Recording comes before the checks, so calls() also shows the calls that were refused.
  s.calls.push_back(std::move(call));
  if (!args::reportable(cc, rc)) return std::nullopt;
  if (!checked.ok()) {
    args::report(checked, cc, rc);
    return std::nullopt;
  }
  // The order is scripted answer, set default, built-in default. With two answers scripted and a
  // default set, calls one and two take the scripted ones and call three onwards gets the default.
  auto& queue = s.scripted[index(v)];
  if (!queue.empty()) {
    Answer a = std::move(queue.front());
    queue.pop_front();
    return a;
  }
  // Returned as a copy and left in place, so it serves any number of calls.
  if (s.defaults[index(v)]) return *s.defaults[index(v)];
  return builtin_default(v);
}

// What a verb call does: recorded, checked, then answered after the time
// its answer spends.
std::optional<Answer> answer(Call call, const kz::Status& checked, PKZLONG cc, PKZLONG rc) {
  std::optional<Answer> a = take_answer(std::move(call), checked, cc, rc);
  // A refused call spends no time. The empty result tells the verb to return before it writes
  // through its output pointers, which may be the very arguments refused.
  if (a) spend(*a);
  return a;
}

void codes(const Answer& a, PKZLONG cc, PKZLONG reason) {
  *cc = a.cc;
  *reason = a.reason;
}

// KZCONN and KZOPEN hand out a handle; KZDISC and KZCLOSE write one back.
void hand_out(const Answer& a, KZLONG* h, bool conn) {
  // A scripted handle is written even when cc is failed, and it does not advance the counter.
  // After a reset, a scripted 1 followed by an unscripted success gives the handle 1 twice.
  if (a.handle) *h = *a.handle;
  else if (a.cc != KZCC_FAILED) *h = next_handle(conn);
}
void hand_back(const Answer& a, KZLONG* h) {
  if (a.handle) *h = *a.handle;
  else if (a.cc != KZCC_FAILED) *h = 0;
}

// A negative length must be caught before the cast to size_t, which would turn it into a huge one.
// Null gives an empty string too, so the record is made before the arguments are checked.
std::string bytes(const void* p, KZLONG n) {
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(std::min(n, kMaxCopy)));
}

std::vector<KZLONG> longs(const KZLONG* p, KZLONG n) {
  if (!p || n <= 0) return {};
  return std::vector<KZLONG>(p, p + std::min(n, kMaxCount));
}

// Takes a snapshot, so the record keeps what the caller passed even after the answer overwrites
// the descriptor. R must be trivially copyable for memcpy; the source need not be aligned.
template <typename R>
std::optional<R> copy_of(const void* p) {
  if (!p) return std::nullopt;
  R r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

// Leaves int_attrs and char_attrs empty, because for KZINQ those buffers are output and may be
// uninitialized. KZSET, where they are input, copies them itself.
void attribute_call(Call& c, KZHCONN hconn, KZHOBJ hobj, KZLONG nsel, PKZLONG sels,
                    KZLONG nint, PKZLONG ints, KZLONG nchar, PKZCHAR chars) {
  c.hconn = hconn;
  c.hobj = hobj;
  c.selector_count = nsel;
  c.selectors = longs(sels, nsel);
  c.int_count = nint;
  c.char_length = nchar;
  c.selectors_ptr = sels;
  c.int_attrs_ptr = ints;
  c.char_attrs_ptr = chars;
}

}  // namespace

// The table follows the order of the Verb enumerators: get has the value 5 and so finds "KZGET". A
// new verb needs its name at the same position.
const char* verb_name(Verb verb) {
  static const char* const names[kVerbs] = {"KZCONN", "KZDISC", "KZOPEN", "KZCLOSE", "KZPUT",
                                            "KZGET",  "KZINQ",  "KZSET",  "KZCMIT",  "KZBACK"};
  return names[index(verb)];
}

// Other fields keep their defaults, so handles and descriptors stay as the caller had them. KZGET
// still writes a data length of 0, the size of the empty data.
Answer fail(KZLONG reason, KZLONG cc) {
  Answer a;
  a.cc = cc;
  a.reason = reason;
  return a;
}

// A call still waiting in spend keeps the answer it took, and a handle it then draws comes from
// the restarted counters. Let running verbs finish before resetting.
void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& q : s.scripted) q.clear();
  for (auto& d : s.defaults) d.reset();
  s.calls.clear();
  s.next_hconn = 1;
  s.next_hobj = 1;
}

void script(Verb verb, const Answer& answer) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.scripted[index(verb)].push_back(answer);
}

void set_default(Verb verb, const Answer& answer) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.defaults[index(verb)] = answer;
}

// Zero at the end of a test shows that the scripted answers were all taken; a refused call leaves
// its answer in the queue.
std::size_t pending(Verb verb) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.scripted[index(verb)].size();
}

std::vector<Call> calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.calls;
}

// Works on the copy that calls() made under the lock, so moving elements out leaves the recorded
// calls intact.
std::vector<Call> calls(Verb verb) {
  std::vector<Call> all = calls();
  std::vector<Call> out;
  for (auto& c : all)
    if (c.verb == verb) out.push_back(std::move(c));
  return out;
}

// Text as long as the field or longer leaves no terminating zero: 50 characters in a field of 48
// store the first 48.
void fill(KZCHAR* field, std::size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace kzic_double

using kzic_double::Answer;
using kzic_double::Call;
using kzic_double::Verb;

extern "C" {

void KZCONN(PKZCHAR pQMgrName, PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::conn;
  // Reads the full 48 bytes, so a caller must pass a whole padded name field, not a short C
  // string.
  c.qmgr_name = kzic_double::bytes(pQMgrName, 48);
  c.handle_ptr = pHconn;
  auto a = kzic_double::answer(std::move(c), args::hconn(pHconn), pCompCode, pReason);
  if (!a) return;
  kzic_double::hand_out(*a, pHconn, true);
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZDISC(PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::disc;
  // Read now because hand_back may overwrite the handle. The null test is needed here since the
  // argument check runs later, inside answer.
  c.hconn = pHconn ? *pHconn : 0;
  c.handle_ptr = pHconn;
  auto a = kzic_double::answer(std::move(c), args::hconn(pHconn), pCompCode, pReason);
  if (!a) return;
  kzic_double::hand_back(*a, pHconn);
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZOPEN(KZHCONN Hconn, PKZVOID pObjDesc, KZLONG Options, PKZHOBJ pHobj, PKZLONG pCompCode,
            PKZLONG pReason) {
  Call c;
  c.verb = Verb::open;
  c.hconn = Hconn;
  c.options = Options;
  c.od = kzic_double::copy_of<KZOD>(pObjDesc);
  c.od_ptr = pObjDesc;
  c.handle_ptr = pHobj;
  auto a = kzic_double::answer(std::move(c), args::open(pObjDesc, pHobj), pCompCode, pReason);
  if (!a) return;
  auto* od = static_cast<KZOD*>(pObjDesc);
  // The descriptor goes first, so that a scripted object_name replaces the name inside od and not
  // the other way round.
  if (a->od) *od = *a->od;
  if (a->object_name) kzic_double::fill(od->ObjectName, sizeof od->ObjectName, *a->object_name);
  kzic_double::hand_out(*a, pHobj, false);
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZCLOSE(KZHCONN Hconn, PKZHOBJ pHobj, KZLONG Options, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::close;
  c.hconn = Hconn;
  c.hobj = pHobj ? *pHobj : 0;
  c.options = Options;
  c.handle_ptr = pHobj;
  auto a = kzic_double::answer(std::move(c), args::close(pHobj), pCompCode, pReason);
  if (!a) return;
  kzic_double::hand_back(*a, pHobj);
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZPUT(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pPutMsgOpts, KZLONG BufferLength,
           PKZVOID pBuffer, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::put;
  c.hconn = Hconn;
  c.hobj = Hobj;
  c.md = kzic_double::copy_of<KZMD>(pMsgDesc);
  c.pmo = kzic_double::copy_of<KZPMO>(pPutMsgOpts);
  c.buffer_length = BufferLength;
  c.data = kzic_double::bytes(pBuffer, BufferLength);
  c.md_ptr = pMsgDesc;
  c.pmo_ptr = pPutMsgOpts;
  c.buffer_ptr = pBuffer;
  auto a = kzic_double::answer(std::move(c), args::put(pMsgDesc, pPutMsgOpts, BufferLength, pBuffer),
                               pCompCode, pReason);
  if (!a) return;
  if (a->md) *static_cast<KZMD*>(pMsgDesc) = *a->md;
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZGET(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pGetMsgOpts, KZLONG BufferLength,
           PKZVOID pBuffer, PKZLONG pDataLength, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::get;
  c.hconn = Hconn;
  c.hobj = Hobj;
  c.md = kzic_double::copy_of<KZMD>(pMsgDesc);
  c.gmo = kzic_double::copy_of<KZGMO>(pGetMsgOpts);
  c.buffer_length = BufferLength;
  c.md_ptr = pMsgDesc;
  c.gmo_ptr = pGetMsgOpts;
  c.buffer_ptr = pBuffer;
  c.data_length_ptr = pDataLength;
  auto a = kzic_double::answer(
      std::move(c), args::get(pMsgDesc, pGetMsgOpts, BufferLength, pBuffer, pDataLength),
      pCompCode, pReason);
  if (!a) return;
  if (a->md) *static_cast<KZMD*>(pMsgDesc) = *a->md;
  // The copy stops at the buffer's end but the reported length does not: 10 bytes of data into a
  // buffer of 4 copies 4 and reports 10, unless data_length is scripted. The codes are not derived
  // from this, so a test of truncation must script them too.
  if (BufferLength > 0 && !a->data.empty())
    std::memcpy(pBuffer, a->data.data(),
                std::min(static_cast<std::size_t>(BufferLength), a->data.size()));
  *pDataLength = a->data_length.value_or(static_cast<KZLONG>(a->data.size()));
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZINQ(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength, PKZCHAR pCharAttrs,
           PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::inq;
  kzic_double::attribute_call(c, Hconn, Hobj, SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                              CharAttrLength, pCharAttrs);
  auto a = kzic_double::answer(std::move(c),
                               args::attributes(SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                                                CharAttrLength, pCharAttrs),
                               pCompCode, pReason);
  if (!a) return;
  // A short answer leaves the rest of the caller's array untouched: two scripted integers for a
  // count of three set the first two. The characters below behave alike and are not padded.
  if (IntAttrCount > 0)
    std::copy_n(a->int_attrs.begin(),
                std::min(static_cast<std::size_t>(IntAttrCount), a->int_attrs.size()), pIntAttrs);
  if (CharAttrLength > 0)
    std::memcpy(pCharAttrs, a->char_attrs.data(),
                std::min(static_cast<std::size_t>(CharAttrLength), a->char_attrs.size()));
  kzic_double::codes(*a, pCompCode, pReason);
}

void KZSET(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength, PKZCHAR pCharAttrs,
           PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::set;
  kzic_double::attribute_call(c, Hconn, Hobj, SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                              CharAttrLength, pCharAttrs);
  c.int_attrs = kzic_double::longs(pIntAttrs, IntAttrCount);
  c.char_attrs = kzic_double::bytes(pCharAttrs, CharAttrLength);
  auto a = kzic_double::answer(std::move(c),
                               args::attributes(SelectorCount, pSelectors, IntAttrCount, pIntAttrs,
                                                CharAttrLength, pCharAttrs),
                               pCompCode, pReason);
  if (a) kzic_double::codes(*a, pCompCode, pReason);
}

void KZCMIT(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::cmit;
  c.hconn = Hconn;
  // Besides the code pointers there is no argument to check, so a default Status is passed; Hconn
  // is recorded as given.
  auto a = kzic_double::answer(std::move(c), {}, pCompCode, pReason);
  if (a) kzic_double::codes(*a, pCompCode, pReason);
}

void KZBACK(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason) {
  Call c;
  c.verb = Verb::back;
  c.hconn = Hconn;
  auto a = kzic_double::answer(std::move(c), {}, pCompCode, pReason);
  if (a) kzic_double::codes(*a, pCompCode, pReason);
}

}  // extern "C"
