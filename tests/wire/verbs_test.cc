// The verbs' codec: every request and answer encoded then decoded field by
// field, the same payloads damaged (cut at every byte, a byte too many,
// counts and lengths beyond the limits), and how a client reads an answer.
#include "wire/verbs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kz::wire {
namespace {

using Fields = std::vector<std::string>;

// A record whose every byte differs from its neighbours, so that a field
// read from the wrong offset shows.
template <class Record>
Record patterned(uint8_t seed) {
  // The record starts uninitialised because the loop writes all sizeof r bytes, padding included.
  // This suits plain records, where raw bytes may be overwritten.
  Record r;
  auto* p = reinterpret_cast<uint8_t*>(&r);
  // The sum is cut to its low byte. Seed 1 gives 1, 8, 15 and so on, and the sequence repeats only
  // after 256 bytes because 7 is odd. Rows give their records different seeds, so two records of
  // one type swapped inside a message also show.
  for (size_t i = 0; i < sizeof r; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return r;
}

// Gives two lower-case digits a byte, high half first, so a failed comparison prints the bytes
// themselves: 0xFF becomes "ff".
std::string hex(const void* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Integer fields narrower than 64 bits widen to this overload, so a pid of 0xFFFFFFFF shows as
// 4294967295 and a handle of -3 keeps its sign.
std::string show(int64_t v) { return std::to_string(v); }
// The quotes make trailing blanks visible in a failure, as in the "QUEUE.NAME   " of the inq
// answer row.
std::string show(const std::string& s) { return '"' + s + '"'; }
// Compares a status by its two codes; its text takes no part in the comparison.
std::string show(const Status& st) {
  return std::to_string(st.completion()) + "/" + std::to_string(st.reason());
}
// The size comes first, so empty data shows as "0:" and kSmall as "7:68656c6c6f00ff".
std::string show(std::span<const uint8_t> s) { return std::to_string(s.size()) + ":" + hex(s.data(), s.size()); }
// Each number is followed by a comma, so {3, 2016, 7} shows as "3,2016,7," and an empty list as an
// empty string.
std::string show(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) s += std::to_string(x) + ",";
  return s;
}
// The record overloads compare whole structures byte for byte, padding included, so a row passes
// only if the codec brings back every byte of its records.
std::string show(const KZOD& r) { return hex(&r, sizeof r); }
std::string show(const KZMD& r) { return hex(&r, sizeof r); }
std::string show(const KZPMO& r) { return hex(&r, sizeof r); }
std::string show(const KZGMO& r) { return hex(&r, sizeof r); }

// Expands to text such as "hobj=-3", with the member's type choosing the show overload. It reads a
// variable called m, so every fields function that uses it must name its parameter so.
#define FIELD(name) std::string(#name "=") + show(m.name)

// The tests compare messages only through these lists. A member added to a message but not listed
// here could be lost by the codec without a test failing.
Fields fields(const Hello& m) {
  return {FIELD(version), FIELD(flags), FIELD(qmgr), FIELD(appl), FIELD(pid), FIELD(token)};
}
Fields fields(const HelloAnswer& m) { return {FIELD(status), FIELD(version), FIELD(qmgr), FIELD(pid)}; }
template <Verb V>
Fields fields(const BareRequest<V>&) {
  // There is nothing to compare for such a request, so its row checks the header, that an empty
  // payload decodes and that a single extra byte is refused.
  return {};
}
template <Verb V>
Fields fields(const CodesAnswer<V>& m) {
  return {FIELD(status)};
}
Fields fields(const OpenRequest& m) { return {FIELD(options), FIELD(od)}; }
Fields fields(const OpenAnswer& m) { return {FIELD(status), FIELD(hobj), FIELD(od)}; }
Fields fields(const CloseRequest& m) { return {FIELD(hobj), FIELD(options)}; }
Fields fields(const PutRequest& m) { return {FIELD(hobj), FIELD(md), FIELD(pmo), FIELD(data)}; }
Fields fields(const PutAnswer& m) { return {FIELD(status), FIELD(md), FIELD(pmo)}; }
Fields fields(const GetRequest& m) { return {FIELD(hobj), FIELD(md), FIELD(gmo), FIELD(buffer_length)}; }
Fields fields(const GetAnswer& m) {
  return {FIELD(status), FIELD(md), FIELD(gmo), FIELD(data_length), FIELD(data)};
}
Fields fields(const GetAheadRequest& m) {
  // The embedded get is listed by its own overload, so a field added there is covered here as
  // well.
  Fields f = fields(m.get);
  f.insert(f.end(), {FIELD(settled), FIELD(max_count), FIELD(max_bytes)});
  return f;
}
Fields fields(const GetAheadAnswer& m) {
  Fields f = fields(m.get);
  // Each further message adds two unnamed entries, so a lost or extra message changes the length
  // of the list. The row with two more has 5 + 2 * 2 = 9 entries.
  for (const AheadMessage& a : m.ahead) f.insert(f.end(), {show(a.md), show(a.data)});
  return f;
}
Fields fields(const SettleRequest& m) { return {FIELD(hobj), FIELD(settled)}; }
Fields fields(const InqRequest& m) {
  return {FIELD(hobj), FIELD(selectors), FIELD(int_count), FIELD(char_length)};
}
Fields fields(const InqAnswer& m) { return {FIELD(status), FIELD(ints), FIELD(chars)}; }
Fields fields(const SetRequest& m) { return {FIELD(hobj), FIELD(selectors), FIELD(ints), FIELD(chars)}; }
Fields fields(const ErrorAnswer& m) { return {FIELD(reason), FIELD(text)}; }

#undef FIELD

// One message as it goes over the wire, and a way to read a payload back.
struct Row {
  std::string what;
  uint16_t verb = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> frame;  // header, payload, tail
  // The fields of the message as they were before encoding, which the decoded ones must equal.
  Fields sent;
  // Hides the message type, so that rows of all verbs fit in one vector. It sets got only when
  // decoding succeeds; after an error got keeps what it held.
  std::function<Status(std::span<const uint8_t> payload, Fields& got)> decode;
  std::span<const uint8_t> payload() const {
    // A view into frame, valid while the row lives and frame is not changed.
    return std::span<const uint8_t>(frame).subspan(kHeaderSize);
  }
};

template <class Message>
Row row(std::string what, const Message& m) {
  // The frame's tail may still point at the caller's data, so it has to be used while that data is
  // alive.
  Frame f = frame(m);
  Row r{std::move(what), static_cast<uint16_t>(Message::kVerb), Message::kFlags, f.bytes, fields(m),
        [](std::span<const uint8_t> payload, Fields& got) {
          Reader in(payload);
          Message out;
          // This status tells whether the payload could be read, not how the verb went: an answer
          // carrying KZRC_Q_FULL decodes with an ok status here and has the failure in its own
          // status field.
          Status st = decode(in, out);
          // The fields are turned into strings of their own before out goes away, so got may
          // outlive both out and the payload.
          if (st.ok()) got = fields(out);
          return st;
        }};
  // Joins the tail to the copied bytes, so that the row owns one contiguous frame, as a receiver
  // would see it, and no longer depends on the message's data.
  r.frame.insert(r.frame.end(), f.tail.begin(), f.tail.end());
  return r;
}

// The zero and 0xFF bytes show that data is carried by length and not as text. Both buffers live
// at namespace scope because messages can refer to their data without copying it.
const std::vector<uint8_t> kSmall = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
// One byte above kInlineData, which is enough for the encoder to leave the data in the tail. The
// parentheses matter: they ask for that many bytes of 'B', where braces would list two elements.
const std::vector<uint8_t> kBig(kInlineData + 1, 'B');

const std::vector<Row>& rows() {
  // Built on the first call and shared by the tests afterwards, so the payload views taken from
  // these rows stay valid. The order counts too: one test fetches the open answer by its index, 6.
  static const std::vector<Row> all = [] {
    std::vector<int32_t> max_selectors(kMaxSelectors);
    // The values all differ, so a selector lost or moved in the longest lists shows.
    for (int32_t i = 0; i < kMaxSelectors; ++i) max_selectors[i] = 2000 + i;
    return std::vector<Row>{
        row("hello", Hello{.version = 2, .flags = kHelloKeep, .qmgr = "QM1", .appl = "prog",
                           .pid = 4242, .token = "secret"}),
        row("hello with the longest token",
            Hello{.version = 1, .flags = 0, .qmgr = std::string(48, 'Q'), .appl = std::string(28, 'a'),
                  .pid = 0xFFFFFFFF, .token = std::string(kMaxTokenLength, 't')}),
        row("hello answer", HelloAnswer{.status = {}, .version = 1, .qmgr = "QM1", .pid = 77}),
        row("disc", DiscRequest{}),
        row("disc answer", DiscAnswer{.status = Status::failed(KZRC_BACKED_OUT)}),
        row("open", OpenRequest{.options = 8324, .od = patterned<KZOD>(1)}),
        row("open answer", OpenAnswer{.status = Status::warning(KZRC_OBJECT_IN_USE), .hobj = 17,
                                      .od = patterned<KZOD>(2)}),
        row("close", CloseRequest{.hobj = -3, .options = 1}),
        row("close answer", CloseAnswer{.status = Status::failed(KZRC_HOBJ_ERROR)}),
        row("put", PutRequest{.hobj = 5, .md = patterned<KZMD>(3), .pmo = patterned<KZPMO>(4),
                              .data = kSmall}),
        row("put without data", PutRequest{.hobj = 5, .md = patterned<KZMD>(5),
                                           .pmo = patterned<KZPMO>(6), .data = {}}),
        row("put of a big message", PutRequest{.hobj = 6, .md = patterned<KZMD>(7),
                                               .pmo = patterned<KZPMO>(8), .data = kBig}),
        row("put answer", PutAnswer{.status = Status::failed(KZRC_Q_FULL), .md = patterned<KZMD>(9),
                                    .pmo = patterned<KZPMO>(10)}),
        row("get", GetRequest{.hobj = 7, .md = patterned<KZMD>(11), .gmo = patterned<KZGMO>(12),
                              .buffer_length = 10000}),
        row("get answer", GetAnswer{.status = Status::warning(KZRC_TRUNCATED_MSG_ACCEPTED),
                                    .md = patterned<KZMD>(13), .gmo = patterned<KZGMO>(14),
                                    .data_length = 99, .data = kSmall}),
        row("get answer without data", GetAnswer{.status = Status::failed(KZRC_NO_MSG_AVAILABLE),
                                                 .md = patterned<KZMD>(15),
                                                 .gmo = patterned<KZGMO>(16), .data_length = 0,
                                                 .data = {}}),
        row("get ahead",
            GetAheadRequest{.get = {.hobj = 7, .md = patterned<KZMD>(17), .gmo = patterned<KZGMO>(18),
                                    .buffer_length = 4096},
                            .settled = 5, .max_count = kMaxAheadCount, .max_bytes = kMaxAheadBytes}),
        row("get ahead answer with two more",
            GetAheadAnswer{.get = {.status = {}, .md = patterned<KZMD>(19), .gmo = patterned<KZGMO>(20),
                                   .data_length = 7, .data = kSmall},
                           .ahead = {{patterned<KZMD>(21), kSmall}, {patterned<KZMD>(22), {}}}}),
        row("get ahead answer without more",
            GetAheadAnswer{.get = {.status = Status::failed(KZRC_NO_MSG_AVAILABLE),
                                   .md = patterned<KZMD>(23), .gmo = patterned<KZGMO>(24),
                                   .data_length = 0, .data = {}},
                           .ahead = {}}),
        row("settle", SettleRequest{.hobj = 7, .settled = 3}),
        row("settle answer", SettleAnswer{.status = Status::failed(KZRC_HOBJ_ERROR)}),
        row("inq", InqRequest{.hobj = 8, .selectors = {3, 2016, 7}, .int_count = 2, .char_length = 48}),
        row("inq of the most selectors",
            InqRequest{.hobj = 8, .selectors = max_selectors, .int_count = 0, .char_length = 0}),
        row("inq answer", InqAnswer{.status = Status::warning(KZRC_CHAR_LENGTH_ERROR),
                                    .ints = {1, -2, 999999999}, .chars = "QUEUE.NAME   "}),
        row("inq answer at the limits",
            InqAnswer{.status = {}, .ints = max_selectors, .chars = std::string(kMaxCharAttrLength, 'c')}),
        row("set", SetRequest{.hobj = 9, .selectors = {9, 2013}, .ints = {1}, .chars = "description"}),
        row("set at the limits", SetRequest{.hobj = 9, .selectors = max_selectors, .ints = max_selectors,
                                            .chars = std::string(kMaxCharAttrLength, 'd')}),
        row("set answer", SetAnswer{.status = Status::failed(KZRC_SET_VALUE_ERROR)}),
        row("cmit", CmitRequest{}),
        row("cmit answer", CmitAnswer{.status = Status::failed(KZRC_BACKED_OUT)}),
        row("back", BackRequest{}),
        row("back answer", BackAnswer{.status = {}}),
        row("shutdown", ShutdownRequest{}),
        row("shutdown answer", ShutdownAnswer{.status = Status::failed(KZRC_NOT_AUTHORIZED)}),
        row("error", ErrorAnswer{.reason = KZRC_QMGR_NAME_MISMATCH, .text = "this is queue manager QM2"}),
    };
  }();
  return all;
}

TEST(VerbCodec, EveryMessageComesBackFieldByField) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    FrameHeader h;
    Status err;
    // Parsing has to succeed before the rest means anything, since the checks below read the
    // header it fills in.
    ASSERT_EQ(parse_frame(r.frame.data(), r.frame.size(), kMaxPayload, h, err), Parse::Frame);
    EXPECT_EQ(h.verb, r.verb);
    EXPECT_EQ(h.flags, r.flags);
    EXPECT_EQ(h.length, r.frame.size() - kHeaderSize) << "the length counts the tail";
    Fields got;
    Status st = r.decode(r.payload(), got);
    // Stops here on failure, because got would still be empty and the comparison would only add
    // noise.
    ASSERT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(got, r.sent);
  }
}

TEST(VerbCodec, DamagedPayloadsAreRefused) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    const std::span<const uint8_t> payload = r.payload();
    Fields got;
    // Tries each length from 0 to one short of the whole, so no message may have an optional
    // ending. An empty payload has no shorter form and skips the loop.
    for (size_t n = 0; n < payload.size(); ++n) {
      Status st = r.decode(payload.first(n), got);
      // An assertion, so the first cut that is accepted ends the test instead of reporting the
      // thousands of cuts a big payload allows.
      ASSERT_EQ(st.reason(), KZRC_PROTOCOL_ERROR) << "cut to " << n << " bytes";
    }
    std::vector<uint8_t> longer(payload.begin(), payload.end());
    // A decoder must use up the whole payload. The added byte is zero, so even a harmless-looking
    // remainder has to be refused.
    longer.push_back(0);
    EXPECT_EQ(r.decode(longer, got).reason(), KZRC_PROTOCOL_ERROR) << "a byte too many";
  }
}

// The payload of a row with a count patched in (width 4 or 2 bytes at
// offset at) and extra bytes appended, so that what the count announces is
// there and only its limit can refuse it.
std::vector<uint8_t> patched(const Row& r, size_t at, size_t width, uint32_t value, size_t extra = 0) {
  std::vector<uint8_t> p(r.payload().begin(), r.payload().end());
  // Writes the low byte first, the order of the wire: 0x7FFFFFFF becomes FF FF FF 7F. Using at
  // makes an offset outside the payload throw instead of writing past the end.
  for (size_t i = 0; i < width; ++i) p.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
  p.resize(p.size() + extra, 'z');
  return p;
}

// For rows that exceed a limit as built: the encoder writes their counts as they are, so the
// payload needs no patch.
std::vector<uint8_t> unpatched(const Row& r) { return {r.payload().begin(), r.payload().end()}; }

TEST(VerbCodec, CountsBeyondTheLimitsAreRefusedBeforeAllocating) {
  // One element over the limit and really encoded, so the payload is long enough and the refusal
  // must come from the limit.
  const std::vector<int32_t> too_many(kMaxSelectors + 1, 3);
  const std::string too_long(kMaxCharAttrLength + 1, 'c');
  const Row inq = row("inq", InqRequest{.hobj = 1, .selectors = {3}, .int_count = 1, .char_length = 1});
  const Row inq_many = row("inq", InqRequest{.hobj = 1, .selectors = too_many, .int_count = 0,
                                             .char_length = 0});
  // The one selector and one integer fix the offsets patched below: hobj at 0, selector count at
  // 4, selector at 8, integer count at 12, integer at 16, character length at 20. Changing these
  // lists moves the later ones.
  const Row set = row("set", SetRequest{.hobj = 1, .selectors = {3}, .ints = {1}, .chars = "x"});
  const Row set_ints = row("set", SetRequest{.hobj = 1, .selectors = {3}, .ints = too_many, .chars = ""});
  const Row set_chars = row("set", SetRequest{.hobj = 1, .selectors = {3}, .ints = {}, .chars = too_long});
  // Carries 7 bytes of data, so patching the length to 8 announces just one more than the payload
  // holds.
  const Row put = row("put", PutRequest{.hobj = 1, .md = {}, .pmo = {}, .data = kSmall});
  const Row get = row("get answer", GetAnswer{.status = {}, .md = {}, .gmo = {}, .data_length = 7,
                                              .data = kSmall});
  const Row inq_ints = row("inq answer", InqAnswer{.status = {}, .ints = too_many, .chars = ""});
  const Row inq_chars = row("inq answer", InqAnswer{.status = {}, .ints = {}, .chars = too_long});
  // The token is one byte, so a length of kMaxTokenLength + 1 with kMaxTokenLength bytes appended
  // is exactly filled, leaving the limit as the only ground for refusal. The error row below works
  // the same way with kMaxErrorText.
  const Row hello = row("hello", Hello{.version = 2, .flags = 0, .qmgr = "Q", .appl = "a", .pid = 1,
                                       .token = "t"});
  const Row error = row("error", ErrorAnswer{.reason = 1, .text = "x"});
  const Row ahead = row("get ahead", GetAheadRequest{.get = {}, .settled = 0, .max_count = 1,
                                                     .max_bytes = 1});
  const Row ahead_answer =
      row("get ahead answer", GetAheadAnswer{.get = {}, .ahead = {{KZMD{}, kSmall}}});
  // The cases patch max_count at ahead_at + 4 and max_bytes at ahead_at + 8.
  const size_t ahead_at = 8 + sizeof(KZMD) + sizeof(KZGMO);  // after the get's fields and settled
  // Holds only while the embedded get has no data, as in ahead_answer; data there would push the
  // count further on. The first further message follows the count: its KZMD, then its data length,
  // then its bytes.
  const size_t ahead_count_at = 8 + sizeof(KZMD) + sizeof(KZGMO) + 8;  // after the got message
  const size_t put_length = 4 + sizeof(KZMD) + sizeof(KZPMO);
  const size_t get_length = 8 + sizeof(KZMD) + sizeof(KZGMO) + 4;
  // All of a message one byte over 100 MiB, made in place.
  std::vector<uint8_t> put_over(put_length + 4 + kMaxMsgLength + 1, 0);
  // Only the data length is filled in, low byte first; the rest of the payload stays zero.
  for (size_t i = 0; i < 4; ++i) put_over[put_length + i] = static_cast<uint8_t>((kMaxMsgLength + 1) >> (8 * i));
  struct Case {
    const char* what;
    // A reference, so the row must be a named local that outlives the table of cases.
    const Row& base;  // whose decode reads the payload
    std::vector<uint8_t> payload;
    // A bad selector count has a reason of its own, for inq and set alike; the other counts and
    // lengths give the general protocol error.
    int32_t reason;
  };
  const Case cases[] = {
      {"inq: selector count above the limit", inq_many, unpatched(inq_many), KZRC_SELECTOR_COUNT_ERROR},
      {"inq: negative selector count", inq, patched(inq, 4, 4, 0xFFFFFFFF), KZRC_SELECTOR_COUNT_ERROR},
      {"set: two thousand million selectors", set, patched(set, 4, 4, 0x7FFFFFFF),
       KZRC_SELECTOR_COUNT_ERROR},
      {"set: integers above the limit", set_ints, unpatched(set_ints), KZRC_PROTOCOL_ERROR},
      {"set: negative integer count", set, patched(set, 12, 4, 0xFFFFFFFF), KZRC_PROTOCOL_ERROR},
      {"set: characters above the limit", set_chars, unpatched(set_chars), KZRC_PROTOCOL_ERROR},
      {"set: negative character length", set, patched(set, 20, 4, 0x80000000), KZRC_PROTOCOL_ERROR},
      {"put: data above 100 MiB", put, put_over, KZRC_PROTOCOL_ERROR},
      {"put: negative data length", put, patched(put, put_length, 4, 0xFFFFFFFF), KZRC_PROTOCOL_ERROR},
      {"put: more data than the payload holds", put, patched(put, put_length, 4, 8), KZRC_PROTOCOL_ERROR},
      {"get answer: negative data length", get, patched(get, get_length, 4, 0xFFFFFFFF),
       KZRC_PROTOCOL_ERROR},
      {"get ahead: more messages than the limit", ahead,
       patched(ahead, ahead_at + 4, 4, kMaxAheadCount + 1), KZRC_PROTOCOL_ERROR},
      {"get ahead: negative message count", ahead, patched(ahead, ahead_at + 4, 4, 0xFFFFFFFF),
       KZRC_PROTOCOL_ERROR},
      {"get ahead: more bytes than the limit", ahead, patched(ahead, ahead_at + 8, 4, kMaxAheadBytes + 1),
       KZRC_PROTOCOL_ERROR},
      {"get ahead answer: more messages than the limit", ahead_answer,
       patched(ahead_answer, ahead_count_at, 4, kMaxAheadCount + 1), KZRC_PROTOCOL_ERROR},
      {"get ahead answer: a message longer than the limit", ahead_answer,
       patched(ahead_answer, ahead_count_at + 4 + sizeof(KZMD), 4, kMaxAheadBytes + 1),
       KZRC_PROTOCOL_ERROR},
      {"get ahead answer: more data than the payload holds", ahead_answer,
       patched(ahead_answer, ahead_count_at + 4 + sizeof(KZMD), 4, 8), KZRC_PROTOCOL_ERROR},
      {"inq answer: integers above the limit", inq_ints, unpatched(inq_ints), KZRC_PROTOCOL_ERROR},
      {"inq answer: characters above the limit", inq_chars, unpatched(inq_chars), KZRC_PROTOCOL_ERROR},
      {"hello: token above the limit", hello, patched(hello, 84, 2, kMaxTokenLength + 1, kMaxTokenLength),
       KZRC_PROTOCOL_ERROR},
      {"error: text above the limit", error, patched(error, 8, 2, kMaxErrorText + 1, kMaxErrorText),
       KZRC_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    Fields got;
    // Patched values are read as signed: 0xFFFFFFFF arrives as -1, and 0x80000000 as the lowest
    // 32-bit number. The case of 0x7FFFFFFF selectors would need over 8 GB if space were taken
    // before the count was checked.
    EXPECT_EQ(c.base.decode(c.payload, got).reason(), c.reason) << c.what;
  }
}

TEST(VerbCodec, BigMessageDataIsTheFramesTailNotACopy) {
  // The request is a temporary, but the tail points into kBig, which outlives the frame.
  Frame big = frame(PutRequest{.hobj = 1, .md = {}, .pmo = {}, .data = kBig});
  // Equal addresses, not just equal contents, prove that the data was not copied.
  EXPECT_EQ(big.tail.data(), kBig.data());
  EXPECT_EQ(big.tail.size(), kBig.size());
  // Header, hobj, the two records and the 4-byte data length: everything but the data itself.
  EXPECT_EQ(big.bytes.size(), kHeaderSize + 4 + sizeof(KZMD) + sizeof(KZPMO) + 4);
  Frame small = frame(PutRequest{.hobj = 1, .md = {}, .pmo = {}, .data = kSmall});
  EXPECT_TRUE(small.tail.empty());

  // What is cut is cut by the encoder, so that the frame stays readable.
  Frame error = frame(ErrorAnswer{.reason = 7, .text = std::string(500, 'e')});
  // The reader looks into error.bytes, so that frame must stay alive until decoding is done.
  Reader r(std::span<const uint8_t>(error.bytes).subspan(kHeaderSize));
  ErrorAnswer back;
  ASSERT_TRUE(decode(r, back).ok());
  // Expects exactly the first kMaxErrorText characters, which relies on that limit being below the
  // 500 given.
  EXPECT_EQ(back.text, std::string(kMaxErrorText, 'e'));
}

TEST(VerbCodec, AClientReadsAnswersRefusalsAndStrangers) {
  const Row open_answer = rows()[6];
  // Guards the index above: a row inserted earlier in the table would otherwise put another
  // message here.
  ASSERT_EQ(open_answer.what, "open answer");
  const Row error = row("error", ErrorAnswer{.reason = KZRC_NOT_AUTHORIZED, .text = "no"});
  const Row request = row("open", OpenRequest{.options = 1, .od = {}});
  // Its status is a success, so the protocol error expected for it can come only from the verb not
  // matching.
  const Row other = row("close answer", CloseAnswer{.status = {}});
  struct Case {
    const char* what;
    const Row& frame;
    int32_t reason;  // of the status read_answer gives
    // True only when the peer sent an error answer. A frame that does not belong here is a
    // protocol error found by the client, and not a refusal.
    bool refused;
  };
  const Case cases[] = {
      {"the answer", open_answer, KZRC_NONE, false},
      {"a refusal", error, KZRC_NOT_AUTHORIZED, true},
      {"a request instead of an answer", request, KZRC_PROTOCOL_ERROR, false},
      {"the answer to another verb", other, KZRC_PROTOCOL_ERROR, false},
  };
  for (const Case& c : cases) {
    FrameHeader h;
    Status err;
    ASSERT_EQ(parse_frame(c.frame.frame.data(), c.frame.frame.size(), kMaxPayload, h, err),
              Parse::Frame);
    OpenAnswer out;
    // Starts as the opposite of what is expected, so read_answer must set it in every case;
    // leaving it untouched fails the check.
    bool refused = !c.refused;
    Status st = read_answer(h, c.frame.payload(), out, refused);
    EXPECT_EQ(st.reason(), c.reason) << c.what;
    EXPECT_EQ(refused, c.refused) << c.what;
    if (c.refused) {
      // The text of the error answer has to reach the caller through the returned status.
      EXPECT_EQ(st.text(), "no");
    }
    if (st.ok()) {
      // The open answer carries the warning KZRC_OBJECT_IN_USE, yet read_answer gives KZRC_NONE
      // for it: the returned status covers the reading, and the verb's own result is in
      // out.status, compared here with the other fields.
      EXPECT_EQ(fields(out), open_answer.sent);
    }
  }
}

}  // namespace
}  // namespace kz::wire
