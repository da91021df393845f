// The frame layer of the protocol between libkzic.so and kzqm: frame header,
// verb numbers, limits, and bounds-checked payload writing and reading. The
// verbs' payloads are in wire/verbs.h; docs/wire.md describes both. Plain
// functions and values, no shared state.
#ifndef KZ_WIRE_FRAME_H
#define KZ_WIRE_FRAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/status.h"

namespace kz::wire {

// Frame header: magic, verb, flags, payload length; integers little-endian.
inline constexpr uint32_t kMagic = 0x315A574B;  // the bytes "KWZ1"
inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr uint16_t kMinProtocolVersion = 1;  // still served: no kept connections
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint16_t kFlagResponse = 1;

// Limits, checked on both sides before anything is allocated.
inline constexpr uint32_t kMaxMsgLength = 100u * 1024 * 1024;
inline constexpr uint32_t kMaxPayload = kMaxMsgLength + 4096;
inline constexpr uint32_t kMaxHelloPayload = 4096;
inline constexpr uint32_t kMaxTokenLength = 1024;
inline constexpr int32_t kMaxSelectors = 256;
inline constexpr int32_t kMaxCharAttrLength = kMaxSelectors * 64;
inline constexpr size_t kMaxErrorText = 200;

enum class Verb : uint16_t {
  Hello = 1,
  Disc = 2,
  Open = 3,
  Close = 4,
  Put = 5,
  Get = 6,
  Inq = 7,
  Set = 8,
  Cmit = 9,
  Back = 10,
  GetAhead = 11,  // a get that may bring later messages along (read-ahead)
  Settle = 12,    // what became of the messages read ahead on a handle
  Shutdown = 20,  // kzqm stop: ask the server to end
  Error = 99,     // server only: the request could not be read; the connection ends
};

struct FrameHeader {
  uint16_t verb = 0;
  uint16_t flags = 0;
  uint32_t length = 0;
};

void put_header(uint8_t* out, const FrameHeader& h);

enum class Parse { NeedMore, Frame, Bad };

// Looks at the bytes received so far. Frame: h holds a header whose payload
// (of h.length bytes, at most limit) follows the header completely. Bad: the
// bytes can never become a frame; why is in err. NeedMore with a whole
// header: h holds it, its length checked against limit already.
Parse parse_frame(const uint8_t* p, size_t n, uint32_t limit, FrameHeader& h, Status& err);

// One frame ready to send: its bytes, then tail, sent from where it lies (a
// big message in the caller's buffer, not copied); the header's length
// counts both.
struct Frame {
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> tail;
};

// Builds one frame: header first, payload appended, length patched by finish.
class Writer {
 public:
  explicit Writer(Verb v, uint16_t flags = 0);
  void i32(int32_t v);
  void u32(uint32_t v);
  void u16(uint16_t v);
  void bytes(const void* p, size_t n);
  template <class Record>
  void record(const Record& r) { bytes(&r, sizeof r); }
  void fixed_text(std::string_view s, size_t width);  // zero-padded
  // The payload's last bytes, sent after the frame without a copy.
  void tail(std::span<const uint8_t> data) { tail_ = data; }
  // Patches the length and hands over the whole frame; the writer is empty after.
  Frame finish();

 private:
  std::vector<uint8_t> buf_;
  std::span<const uint8_t> tail_;
};

// Reads a payload; every read is checked against what is left. Once a read
// fails, the reader stays failed and returns zeros.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(std::span<const uint8_t> s) : p_(s.data()), n_(s.size()) {}
  int32_t i32();
  uint32_t u32();
  uint16_t u16();
  bool bytes(void* out, size_t n);
  const uint8_t* view(size_t n);  // n bytes in place, or null
  template <class Record>
  bool record(Record& r) { return bytes(&r, sizeof r); }
  std::string fixed_text(size_t width);  // up to the first zero byte
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && n_ == 0; }
  size_t left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  bool ok_ = true;
};

}  // namespace kz::wire

#endif
