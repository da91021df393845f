/*
 * Turns each verb's request and answer into payload bytes and back. An encoder writes its fields
 * in the order the matching decoder reads them, so the two have to change together. Fixed fields
 * are read straight through and judged once at the end, whereas a count or length is tested before
 * it sizes a vector or a view. On the client, answer_frame first sorts a received frame into the
 * expected answer, a refusal or a protocol error, and only then does the answer's own decode run
 * on the same Reader.
 */
#include "wire/verbs.h"

#include <algorithm>

namespace kz::wire {

namespace {

Status malformed(bool answer) {
  return Status::failed(KZRC_PROTOCOL_ERROR, answer ? "unreadable answer" : "malformed request");
}

void write_ints(Writer& w, const std::vector<int32_t>& v) {
  for (int32_t x : v) w.i32(x);
}

// n values, n already checked against its limit.
void read_ints(Reader& r, size_t n, std::vector<int32_t>& out) {
  // Does not test r itself: the values mean nothing until the caller has seen r.ok() after this
  // returns.
  out.resize(n);
  for (int32_t& x : out) x = r.i32();
}

void write_counted_ints(Writer& w, const std::vector<int32_t>& v) {
  w.u32(static_cast<uint32_t>(v.size()));
  write_ints(w, v);
}

// False stands for an unreadable count, one over the limit and a list cut short alike; the caller
// picks the status. The limit comes before read_ints because that resizes to whatever n says.
bool read_counted_ints(Reader& r, std::vector<int32_t>& out) {
  const uint32_t n = r.u32();
  if (!r.ok() || n > static_cast<uint32_t>(kMaxSelectors)) return false;
  read_ints(r, n, out);
  return r.ok();
}

void write_counted_text(Writer& w, std::string_view s) {
  w.u32(static_cast<uint32_t>(s.size()));
  w.bytes(s.data(), s.size());
}

// Copies the characters out, so unlike the span from read_data the text does not depend on the
// frame's lifetime.
bool read_counted_text(Reader& r, std::string& out) {
  const uint32_t n = r.u32();
  if (!r.ok() || n > static_cast<uint32_t>(kMaxCharAttrLength)) return false;
  const uint8_t* p = r.view(n);
  if (!r.ok()) return false;
  out.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

// The count and the selectors that KZINQ and KZSET start with.
void write_selectors(Writer& w, const std::vector<int32_t>& sels) {
  w.i32(static_cast<int32_t>(sels.size()));
  write_ints(w, sels);
}

Status read_selectors(Reader& r, std::vector<int32_t>& sels) {
  const int32_t count = r.i32();
  if (!r.ok()) return malformed(false);
  // The count is signed so that -1 is caught here; cast to size_t first it would become a huge
  // size. The rest of the payload stays unread on this path.
  if (count < 0 || count > kMaxSelectors) return Status::failed(KZRC_SELECTOR_COUNT_ERROR);
  read_ints(r, static_cast<size_t>(count), sels);
  return r.ok() ? Status() : malformed(false);
}

// len bytes in place, len checked against the message limit.
bool read_data(Reader& r, uint32_t len, std::span<const uint8_t>& out) {
  // An unreadable length is refused before len is used, and the span is made only once the view is
  // known to have succeeded.
  if (!r.ok() || len > kMaxMsgLength) return false;
  const uint8_t* p = r.view(len);
  if (!r.ok()) return false;
  out = std::span<const uint8_t>(p, len);
  return true;
}

}  // namespace

void encode_codes(Writer& w, const Status& st) {
  w.i32(st.completion());
  w.i32(st.reason());
}

// The returned Status tells whether the codes could be read; st receives what the peer reported.
// An answer to a failed verb therefore returns ok here with st failed, and the callers go on to
// read its fields.
Status decode_codes(Reader& r, Status& st) {
  const int32_t cc = r.i32();
  const int32_t rc = r.i32();
  if (!r.ok()) return malformed(true);
  // No text travels with the codes, so st has an empty one. Status::of turns any completion other
  // than OK or warning into failed, and also OK paired with a reason other than KZRC_NONE.
  st = Status::of(cc, rc);
  return {};
}

// For decoders such as CloseRequest's this is the only check, so it must come after the last
// field.
Status decode_end(Reader& r, bool answer) { return r.at_end() ? Status() : malformed(answer); }

void encode(Writer& w, const Hello& m) {
  w.u16(m.version);
  w.u16(m.flags);
  w.fixed_text(m.qmgr, 48);
  w.fixed_text(m.appl, 28);
  w.u32(m.pid);
  // A longer token is cut rather than reported, which keeps the length within what decode accepts.
  const size_t n = std::min<size_t>(m.token.size(), kMaxTokenLength);
  w.u16(static_cast<uint16_t>(n));
  w.bytes(m.token.data(), n);
}

Status decode(Reader& r, Hello& m) {
  const Status bad = Status::failed(KZRC_PROTOCOL_ERROR, "malformed handshake");
  m.version = r.u16();
  m.flags = r.u16();
  m.qmgr = r.fixed_text(48);
  m.appl = r.fixed_text(28);
  m.pid = r.u32();
  const uint16_t n = r.u16();
  if (!r.ok() || n > kMaxTokenLength) return bad;
  const uint8_t* t = r.view(n);
  if (!r.ok()) return bad;
  m.token.assign(reinterpret_cast<const char*>(t), n);
  return r.at_end() ? Status() : bad;
}

void encode(Writer& w, const HelloAnswer& m) {
  encode_codes(w, m.status);
  w.u16(m.version);
  // Holds two bytes that decode reads and drops; removing them on one side would shift qmgr and
  // pid.
  w.u16(0);
  w.fixed_text(m.qmgr, 48);
  w.u32(m.pid);
}

Status decode(Reader& r, HelloAnswer& m) {
  if (Status st = decode_codes(r, m.status); !st.ok()) return st;
  m.version = r.u16();
  r.u16();
  m.qmgr = r.fixed_text(48);
  m.pid = r.u32();
  return decode_end(r, true);
}

void encode(Writer& w, const OpenRequest& m) {
  w.i32(m.options);
  w.record(m.od);
}

Status decode(Reader& r, OpenRequest& m) {
  m.options = r.i32();
  r.record(m.od);
  return decode_end(r, false);
}

void encode(Writer& w, const OpenAnswer& m) {
  encode_codes(w, m.status);
  w.i32(m.hobj);
  w.record(m.od);
}

Status decode(Reader& r, OpenAnswer& m) {
  if (Status st = decode_codes(r, m.status); !st.ok()) return st;
  m.hobj = r.i32();
  r.record(m.od);
  return decode_end(r, true);
}

void encode(Writer& w, const CloseRequest& m) {
  w.i32(m.hobj);
  w.i32(m.options);
}

Status decode(Reader& r, CloseRequest& m) {
  m.hobj = r.i32();
  m.options = r.i32();
  return decode_end(r, false);
}

void encode(Writer& w, const PutRequest& m) {
  w.i32(m.hobj);
  w.record(m.md);
  w.record(m.pmo);
  w.u32(static_cast<uint32_t>(m.data.size()));
  // Exactly 65536 bytes still go inline, 65537 become the tail. The length before them is written
  // the same way, so decode need not know which was chosen.
  if (m.data.size() <= kInlineData) {
    w.bytes(m.data.data(), m.data.size());
  } else {
    w.tail(m.data);
  }
}

Status decode(Reader& r, PutRequest& m) {
  m.hobj = r.i32();
  r.record(m.md);
  r.record(m.pmo);
  const uint32_t len = r.u32();
  if (!read_data(r, len, m.data)) return malformed(false);
  return decode_end(r, false);
}

void encode(Writer& w, const PutAnswer& m) {
  encode_codes(w, m.status);
  w.record(m.md);
  w.record(m.pmo);
}

Status decode(Reader& r, PutAnswer& m) {
  if (Status st = decode_codes(r, m.status); !st.ok()) return st;
  r.record(m.md);
  r.record(m.pmo);
  return decode_end(r, true);
}

// The get's fields, which GetAhead begins with.
void write_get(Writer& w, const GetRequest& m) {
  w.i32(m.hobj);
  w.record(m.md);
  w.record(m.gmo);
  w.i32(m.buffer_length);
}

// Leaves checking to its callers, as GetAhead has more fields after these.
void read_get(Reader& r, GetRequest& m) {
  m.hobj = r.i32();
  r.record(m.md);
  r.record(m.gmo);
  m.buffer_length = r.i32();
}

void write_got(Writer& w, const GetAnswer& m) {
  encode_codes(w, m.status);
  w.record(m.md);
  w.record(m.gmo);
  w.i32(m.data_length);
  // Separate from data_length: a 1000-byte message returned into a 100-byte buffer can have 1000
  // there and 100 here.
  w.u32(static_cast<uint32_t>(m.data.size()));
  w.bytes(m.data.data(), m.data.size());
}

// Does not call decode_end, because in a GetAheadAnswer the read-ahead messages follow.
Status read_got(Reader& r, GetAnswer& m) {
  if (Status st = decode_codes(r, m.status); !st.ok()) return st;
  r.record(m.md);
  r.record(m.gmo);
  m.data_length = r.i32();
  const uint32_t n = r.u32();
  if (!read_data(r, n, m.data)) return malformed(true);
  return {};
}

void encode(Writer& w, const GetRequest& m) { write_get(w, m); }

Status decode(Reader& r, GetRequest& m) {
  read_get(r, m);
  return decode_end(r, false);
}

void encode(Writer& w, const GetAnswer& m) { write_got(w, m); }

Status decode(Reader& r, GetAnswer& m) {
  if (Status st = read_got(r, m); !st.ok()) return st;
  return decode_end(r, true);
}

void encode(Writer& w, const GetAheadRequest& m) {
  write_get(w, m.get);
  w.u32(m.settled);
  w.i32(m.max_count);
  w.u32(m.max_bytes);
}

Status decode(Reader& r, GetAheadRequest& m) {
  read_get(r, m.get);
  m.settled = r.u32();
  m.max_count = r.i32();
  m.max_bytes = r.u32();
  // settled passes without a limit; only the two fields that bound the next answer are checked.
  if (!r.ok() || m.max_count < 0 || m.max_count > kMaxAheadCount || m.max_bytes > kMaxAheadBytes)
    return malformed(false);
  return decode_end(r, false);
}

// Writes whatever it is given: the caller keeps the count and the summed ahead_cost within the
// limits, or decode refuses the whole answer.
void encode(Writer& w, const GetAheadAnswer& m) {
  write_got(w, m.get);
  w.u32(static_cast<uint32_t>(m.ahead.size()));
  for (const AheadMessage& a : m.ahead) {
    w.record(a.md);
    w.u32(static_cast<uint32_t>(a.data.size()));
    w.bytes(a.data.data(), a.data.size());
  }
}

Status decode(Reader& r, GetAheadAnswer& m) {
  if (Status st = read_got(r, m.get); !st.ok()) return st;
  const uint32_t n = r.u32();
  if (!r.ok() || n > static_cast<uint32_t>(kMaxAheadCount)) return malformed(true);
  m.ahead.resize(n);
  size_t total = 0;
  for (AheadMessage& a : m.ahead) {
    r.record(a.md);
    const uint32_t len = r.u32();
    if (!r.ok() || len > kMaxAheadBytes) return malformed(true);
    // Counts the descriptor and length field too, so empty messages also use up the allowance. A
    // single len of 1048576 passes the test above but is refused here, being over by sizeof(KZMD)
    // + 4.
    total += ahead_cost(len);
    if (total > kMaxAheadBytes || !read_data(r, len, a.data)) return malformed(true);
  }
  return decode_end(r, true);
}

void encode(Writer& w, const SettleRequest& m) {
  w.i32(m.hobj);
  w.u32(m.settled);
}

Status decode(Reader& r, SettleRequest& m) {
  m.hobj = r.i32();
  m.settled = r.u32();
  return decode_end(r, false);
}

void encode(Writer& w, const InqRequest& m) {
  w.i32(m.hobj);
  write_selectors(w, m.selectors);
  w.i32(m.int_count);
  w.i32(m.char_length);
}

Status decode(Reader& r, InqRequest& m) {
  m.hobj = r.i32();
  if (Status st = read_selectors(r, m.selectors); !st.ok()) return st;
  m.int_count = r.i32();
  m.char_length = r.i32();
  return decode_end(r, false);
}

void encode(Writer& w, const InqAnswer& m) {
  encode_codes(w, m.status);
  write_counted_ints(w, m.ints);
  write_counted_text(w, m.chars);
}

Status decode(Reader& r, InqAnswer& m) {
  if (Status st = decode_codes(r, m.status); !st.ok()) return st;
  if (!read_counted_ints(r, m.ints) || !read_counted_text(r, m.chars)) return malformed(true);
  return decode_end(r, true);
}

void encode(Writer& w, const SetRequest& m) {
  w.i32(m.hobj);
  write_selectors(w, m.selectors);
  write_counted_ints(w, m.ints);
  write_counted_text(w, m.chars);
}

Status decode(Reader& r, SetRequest& m) {
  m.hobj = r.i32();
  if (Status st = read_selectors(r, m.selectors); !st.ok()) return st;
  // The number of ints is not compared with the number of selectors; a request where they disagree
  // still decodes.
  if (!read_counted_ints(r, m.ints) || !read_counted_text(r, m.chars)) return malformed(false);
  return decode_end(r, false);
}

void encode(Writer& w, const ErrorAnswer& m) {
  encode_codes(w, Status::failed(m.reason));
  const size_t n = std::min(m.text.size(), kMaxErrorText);
  w.u16(static_cast<uint16_t>(n));
  w.bytes(m.text.data(), n);
}

Status decode(Reader& r, ErrorAnswer& m) {
  r.i32();  // always failed
  m.reason = r.i32();
  const uint16_t n = r.u16();
  if (!r.ok() || n > kMaxErrorText) return malformed(true);
  const uint8_t* p = r.view(n);
  if (!r.ok()) return malformed(true);
  m.text.assign(reinterpret_cast<const char*>(p), n);
  return decode_end(r, true);
}

// Error is tested before the expected verb, since it can answer any request. refused becomes true
// only after the Error payload was read in full, so an unreadable refusal counts as a protocol
// error. On ok nothing has been read from r, which the answer's decode relies on.
Status answer_frame(const FrameHeader& h, Verb verb, Reader& r, bool& refused) {
  refused = false;
  if (!(h.flags & kFlagResponse)) return malformed(true);
  if (h.verb == static_cast<uint16_t>(Verb::Error)) {
    ErrorAnswer e;
    if (Status st = decode(r, e); !st.ok()) return st;
    refused = true;
    // The completion is set here, not taken from the frame, so even a reason of KZRC_NONE gives a
    // failed status.
    return Status::of(KZCC_FAILED, e.reason, std::move(e.text));
  }
  if (h.verb != static_cast<uint16_t>(verb))
    return Status::failed(KZRC_PROTOCOL_ERROR, "answer to another verb");
  return {};
}

}  // namespace kz::wire
