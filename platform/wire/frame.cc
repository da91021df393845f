/*
 * Turns headers and payload values into little-endian bytes and back. A Writer lays down a header
 * with length 0, appends the payload and learns the real length only in finish. On the receiving
 * side parse_frame judges the bytes at the front of a stream, and a Reader then walks the payload,
 * each of its reads going through view, where the bounds are checked.
 */
#include "wire/frame.h"

#include <algorithm>
#include <utility>

namespace kz::wire {

namespace {
void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t load_u32(const uint8_t* p) {
  // Widened before shifting: a byte of 0x80 or more shifted by 24 would not fit an int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

void put_header(uint8_t* out, const FrameHeader& h) {
  store_u32(out, kMagic);
  store_u16(out + 4, h.verb);
  store_u16(out + 6, h.flags);
  store_u32(out + 8, h.length);
}

Parse parse_frame(const uint8_t* p, size_t n, uint32_t limit, FrameHeader& h, Status& err) {
  // The magic is checked as soon as its bytes are there, so garbage is
  // refused without waiting for a length that never comes.
  for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) {
    // The low byte travels first, so 0x4B is expected at p[0] and 0x57 at p[1].
    if (p[i] != static_cast<uint8_t>(kMagic >> (8 * i))) {
      err = Status::failed(KZRC_PROTOCOL_ERROR, "bad frame magic");
      return Parse::Bad;
    }
  }
  if (n < kHeaderSize) return Parse::NeedMore;
  h.verb = load_u16(p + 4);
  h.flags = load_u16(p + 6);
  h.length = load_u32(p + 8);
  if (h.length > limit) {
    err = Status::failed(KZRC_PROTOCOL_ERROR, "frame longer than the limit");
    return Parse::Bad;
  }
  // Subtracting cannot wrap, as n is at least 12 here; a sum with h.length could on a 32-bit
  // size_t. For a length of 100, 111 bytes are too few and 112 enough; further bytes belong to the
  // next frame.
  if (n - kHeaderSize < h.length) return Parse::NeedMore;
  return Parse::Frame;
}

Writer::Writer(Verb v, uint16_t flags) {
  buf_.reserve(1024);  // a put or get frame with a small message, without growing
  buf_.resize(kHeaderSize);
  put_header(buf_.data(), FrameHeader{static_cast<uint16_t>(v), flags, 0});
}

void Writer::i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
void Writer::u32(uint32_t v) {
  // An offset, not a pointer, because resize may move the buffer.
  size_t at = buf_.size();
  buf_.resize(at + 4);
  store_u32(buf_.data() + at, v);
}
void Writer::u16(uint16_t v) {
  size_t at = buf_.size();
  buf_.resize(at + 2);
  store_u16(buf_.data() + at, v);
}
void Writer::bytes(const void* p, size_t n) {
  if (n == 0) return;
  const auto* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}
void Writer::fixed_text(std::string_view s, size_t width) {
  size_t at = buf_.size();
  buf_.resize(at + width, 0);
  std::memcpy(buf_.data() + at, s.data(), std::min(s.size(), width));
}
Frame Writer::finish() {
  // With 20 payload bytes in buf_ and a tail of 1000, this stores 32 - 12 + 1000 = 1020.
  store_u32(buf_.data() + 8, static_cast<uint32_t>(buf_.size() - kHeaderSize + tail_.size()));
  return Frame{std::move(buf_), std::exchange(tail_, {})};
}

int32_t Reader::i32() { return static_cast<int32_t>(u32()); }
uint32_t Reader::u32() {
  const uint8_t* p = view(4);
  return p ? load_u32(p) : 0;
}
uint16_t Reader::u16() {
  const uint8_t* p = view(2);
  return p ? load_u16(p) : 0;
}
bool Reader::bytes(void* out, size_t n) {
  const uint8_t* p = view(n);
  if (!p) return false;
  if (n) std::memcpy(out, p, n);
  return true;
}
const uint8_t* Reader::view(size_t n) {
  // A failed read consumes nothing but sticks: with 3 bytes left, u32 fails, and so does a u16
  // after it.
  if (!ok_ || n > n_) {
    ok_ = false;
    return nullptr;
  }
  const uint8_t* p = p_;
  p_ += n;
  n_ -= n;
  return p;
}
std::string Reader::fixed_text(size_t width) {
  const uint8_t* p = view(width);
  if (!p) return {};
  size_t len = 0;
  while (len < width && p[len] != 0) ++len;
  // The whole width is consumed however short the text is, so the next field starts in its place.
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace kz::wire
