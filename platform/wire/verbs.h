// The payload of every verb's request and answer, as one codec that both
// sides use: the client library's kzqm backend encodes requests and decodes
// answers, kzqm's session and control commands the other way round. Decoding
// checks every count and length against the limits before anything is
// allocated, and that nothing is left over. docs/wire.md describes the
// layouts. Plain values and functions, no shared state.
#ifndef KZ_WIRE_VERBS_H
#define KZ_WIRE_VERBS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzic.h"
#include "wire/frame.h"
#include "wire/status.h"

namespace kz::wire {

// Each message names its verb and whether it is an answer (flag bit 0). An
// answer starts with the completion and reason codes (status); its fields
// follow, always present, also on failure. Views (std::span) point into the
// frame they were decoded from, or at the data an encoded frame is made of.

// The handshake. Flag kHelloKeep (version 2 on): after Disc the connection
// stays open for the next Hello of the same process instead of closing.
inline constexpr uint16_t kHelloKeep = 1;

struct Hello {
  static constexpr Verb kVerb = Verb::Hello;
  static constexpr uint16_t kFlags = 0;
  uint16_t version = kProtocolVersion;
  uint16_t flags = 0;
  std::string qmgr;   // asked for; empty: whichever runs there
  std::string appl;   // program name, at most 28 characters
  uint32_t pid = 0;
  std::string token;  // access token for TCP listeners that need one
};
struct HelloAnswer {
  static constexpr Verb kVerb = Verb::Hello;
  static constexpr uint16_t kFlags = kFlagResponse;
  Status status;
  uint16_t version = kProtocolVersion;  // the request's
  std::string qmgr;
  uint32_t pid = 0;
};

// A request without fields (Disc, Cmit, Back, Shutdown) and an answer with
// nothing after the codes (those, Close and Set).
template <Verb V>
struct BareRequest {
  static constexpr Verb kVerb = V;
  static constexpr uint16_t kFlags = 0;
};
template <Verb V>
struct CodesAnswer {
  static constexpr Verb kVerb = V;
  static constexpr uint16_t kFlags = kFlagResponse;
  Status status;
};

using DiscRequest = BareRequest<Verb::Disc>;
using DiscAnswer = CodesAnswer<Verb::Disc>;

struct OpenRequest {
  static constexpr Verb kVerb = Verb::Open;
  static constexpr uint16_t kFlags = 0;
  int32_t options = 0;
  KZOD od{};
};
struct OpenAnswer {
  static constexpr Verb kVerb = Verb::Open;
  static constexpr uint16_t kFlags = kFlagResponse;
  Status status;
  KZHOBJ hobj = 0;  // 0 on failure
  KZOD od{};        // as the server left it (a dynamic queue's name)
};

struct CloseRequest {
  static constexpr Verb kVerb = Verb::Close;
  static constexpr uint16_t kFlags = 0;
  KZHOBJ hobj = 0;
  int32_t options = 0;
};
using CloseAnswer = CodesAnswer<Verb::Close>;

// Data up to kInlineData travels in the frame; more is the frame's tail,
// sent from the caller's buffer without a copy. The bytes are the same.
inline constexpr size_t kInlineData = 64 * 1024;

struct PutRequest {
  static constexpr Verb kVerb = Verb::Put;
  static constexpr uint16_t kFlags = 0;
  KZHOBJ hobj = 0;
  KZMD md{};
  KZPMO pmo{};
  std::span<const uint8_t> data;  // at most kMaxMsgLength bytes
};
struct PutAnswer {
  static constexpr Verb kVerb = Verb::Put;
  static constexpr uint16_t kFlags = kFlagResponse;
  Status status;
  KZMD md{};
  KZPMO pmo{};
};

struct GetRequest {
  static constexpr Verb kVerb = Verb::Get;
  static constexpr uint16_t kFlags = 0;
  KZHOBJ hobj = 0;
  KZMD md{};
  KZGMO gmo{};
  int32_t buffer_length = 0;
};
struct GetAnswer {
  static constexpr Verb kVerb = Verb::Get;
  static constexpr uint16_t kFlags = kFlagResponse;
  Status status;
  KZMD md{};
  KZGMO gmo{};
  int32_t data_length = 0;         // the message's full length
  std::span<const uint8_t> data;   // what is returned, at most kMaxMsgLength bytes
};

// Read-ahead on a handle opened for exclusive input, got from outside
// syncpoint: the answer to the get brings along up to max_count of the
// non-persistent messages right behind it (at most max_bytes counted by
// ahead_cost), which the server holds for the handle until a Settle, the
// next GetAhead on it, its close or the end of the connection. settled: how
// many of the handle's previous read-ahead messages the caller has got;
// they leave the queue, the rest are ready again in their places.
inline constexpr int32_t kMaxAheadCount = 256;
inline constexpr uint32_t kMaxAheadBytes = 1024 * 1024;
constexpr size_t ahead_cost(size_t data_length) { return sizeof(KZMD) + 4 + data_length; }

struct GetAheadRequest {
  static constexpr Verb kVerb = Verb::GetAhead;
  static constexpr uint16_t kFlags = 0;
  GetRequest get;
  uint32_t settled = 0;
  int32_t max_count = 0;  // at most kMaxAheadCount
  uint32_t max_bytes = 0;  // at most kMaxAheadBytes
};
struct AheadMessage {
  KZMD md{};
  std::span<const uint8_t> data;
};
struct GetAheadAnswer {
  static constexpr Verb kVerb = Verb::GetAhead;
  static constexpr uint16_t kFlags = kFlagResponse;
  GetAnswer get;
  std::vector<AheadMessage> ahead;  // in queue order
};

struct SettleRequest {
  static constexpr Verb kVerb = Verb::Settle;
  static constexpr uint16_t kFlags = 0;
  KZHOBJ hobj = 0;
  uint32_t settled = 0;
};
using SettleAnswer = CodesAnswer<Verb::Settle>;

// A selector count outside 0..kMaxSelectors decodes as
// KZRC_SELECTOR_COUNT_ERROR, an answer of its own, not as a malformed request.
struct InqRequest {
  static constexpr Verb kVerb = Verb::Inq;
  static constexpr uint16_t kFlags = 0;
  KZHOBJ hobj = 0;
  std::vector<int32_t> selectors;
  int32_t int_count = 0;    // integers the caller has room for
  int32_t char_length = 0;  // characters the caller has room for
};
struct InqAnswer {
  static constexpr Verb kVerb = Verb::Inq;
  static constexpr uint16_t kFlags = kFlagResponse;
  Status status;
  std::vector<int32_t> ints;  // at most kMaxSelectors
  std::string chars;          // at most kMaxCharAttrLength
};

struct SetRequest {
  static constexpr Verb kVerb = Verb::Set;
  static constexpr uint16_t kFlags = 0;
  KZHOBJ hobj = 0;
  std::vector<int32_t> selectors;
  std::vector<int32_t> ints;  // at most kMaxSelectors
  std::string chars;          // at most kMaxCharAttrLength
};
using SetAnswer = CodesAnswer<Verb::Set>;

using CmitRequest = BareRequest<Verb::Cmit>;
using CmitAnswer = CodesAnswer<Verb::Cmit>;
using BackRequest = BareRequest<Verb::Back>;
using BackAnswer = CodesAnswer<Verb::Back>;
using ShutdownRequest = BareRequest<Verb::Shutdown>;
using ShutdownAnswer = CodesAnswer<Verb::Shutdown>;

// The server's refusal of a request it could not read or will not serve:
// completion failed, the reason, a text for people (cut to kMaxErrorText).
struct ErrorAnswer {
  static constexpr Verb kVerb = Verb::Error;
  static constexpr uint16_t kFlags = kFlagResponse;
  int32_t reason = KZRC_PROTOCOL_ERROR;
  std::string text;
};

// One encode and one decode per message. encode appends the payload; decode
// reads a whole payload and fails with KZRC_PROTOCOL_ERROR on anything that
// does not match the layout.
void encode(Writer& w, const Hello& m);
Status decode(Reader& r, Hello& m);
void encode(Writer& w, const HelloAnswer& m);
Status decode(Reader& r, HelloAnswer& m);
void encode(Writer& w, const OpenRequest& m);
Status decode(Reader& r, OpenRequest& m);
void encode(Writer& w, const OpenAnswer& m);
Status decode(Reader& r, OpenAnswer& m);
void encode(Writer& w, const CloseRequest& m);
Status decode(Reader& r, CloseRequest& m);
void encode(Writer& w, const PutRequest& m);
Status decode(Reader& r, PutRequest& m);
void encode(Writer& w, const PutAnswer& m);
Status decode(Reader& r, PutAnswer& m);
void encode(Writer& w, const GetRequest& m);
Status decode(Reader& r, GetRequest& m);
void encode(Writer& w, const GetAnswer& m);
Status decode(Reader& r, GetAnswer& m);
void encode(Writer& w, const GetAheadRequest& m);
Status decode(Reader& r, GetAheadRequest& m);
void encode(Writer& w, const GetAheadAnswer& m);
Status decode(Reader& r, GetAheadAnswer& m);
void encode(Writer& w, const SettleRequest& m);
Status decode(Reader& r, SettleRequest& m);
void encode(Writer& w, const InqRequest& m);
Status decode(Reader& r, InqRequest& m);
void encode(Writer& w, const InqAnswer& m);
Status decode(Reader& r, InqAnswer& m);
void encode(Writer& w, const SetRequest& m);
Status decode(Reader& r, SetRequest& m);
void encode(Writer& w, const ErrorAnswer& m);
Status decode(Reader& r, ErrorAnswer& m);

// What the bare messages share.
void encode_codes(Writer& w, const Status& st);
Status decode_codes(Reader& r, Status& st);
Status decode_end(Reader& r, bool answer);

template <Verb V>
void encode(Writer&, const BareRequest<V>&) {}
template <Verb V>
Status decode(Reader& r, BareRequest<V>&) {
  return decode_end(r, false);
}
template <Verb V>
void encode(Writer& w, const CodesAnswer<V>& m) {
  encode_codes(w, m.status);
}
template <Verb V>
Status decode(Reader& r, CodesAnswer<V>& m) {
  if (Status st = decode_codes(r, m.status); !st.ok()) return st;
  return decode_end(r, true);
}

// The whole frame of one message.
template <class Message>
Frame frame(const Message& m) {
  Writer w(Message::kVerb, Message::kFlags);
  encode(w, m);
  return w.finish();
}

// The Hello and Error frames as bytes, for whoever speaks the protocol
// without a client connection (tests, the accept-time refusal).
inline std::vector<uint8_t> encode_hello(const Hello& h) { return frame(h).bytes; }
inline std::vector<uint8_t> encode_error(int32_t reason, std::string_view text) {
  return frame(ErrorAnswer{reason, std::string(text)}).bytes;
}

// Reads a received frame as the answer to a request of Answer's verb. Ok:
// out holds it. Failed with refused set: the server refused the request in
// an Error frame (its reason and text), out untouched, the connection goes
// on. Failed otherwise: the frame is no such answer (KZRC_PROTOCOL_ERROR).
Status answer_frame(const FrameHeader& h, Verb verb, Reader& r, bool& refused);
template <class Answer>
Status read_answer(const FrameHeader& h, std::span<const uint8_t> payload, Answer& out,
                   bool& refused) {
  Reader r(payload);
  if (Status st = answer_frame(h, Answer::kVerb, r, refused); !st.ok()) return st;
  return decode(r, out);
}

}  // namespace kz::wire

#endif
