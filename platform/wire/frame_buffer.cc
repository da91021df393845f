/*
 * Holds received bytes between begin_ and end_ and cycles them: parse looks at the front, space
 * and received add bytes while it wants more, and consume drops a finished frame. What parse
 * leaves in need_ steers how far space grows, and frame_ tells payload and consume how much is
 * theirs.
 */
#include "wire/frame_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kz::wire {

// At least a header must fit, whatever size the caller asks for.
FrameBuffer::FrameBuffer(size_t initial) : initial_(std::max(initial, kHeaderSize)) {
  grow(initial_);
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& o) noexcept {
  data_ = std::move(o.data_);
  // Copied rather than cleared, so that space can give the emptied source its first size again.
  initial_ = o.initial_;
  capacity_ = std::exchange(o.capacity_, 0);
  begin_ = std::exchange(o.begin_, 0);
  end_ = std::exchange(o.end_, 0);
  need_ = std::exchange(o.need_, kHeaderSize);
  frame_ = std::exchange(o.frame_, 0);
  return *this;
}

Parse FrameBuffer::parse(uint32_t limit, FrameHeader& h, Status& err) {
  frame_ = 0;
  const Parse p = parse_frame(data_.get() + begin_, size(), limit, h, err);
  // Only a header whose length passed the limit says how far to grow.
  need_ = p == Parse::Bad || size() < kHeaderSize ? kHeaderSize : kHeaderSize + h.length;
  if (p == Parse::Frame) frame_ = need_;
  return p;
}

std::span<const uint8_t> FrameBuffer::payload() const {
  if (!frame_) return {};
  return {data_.get() + begin_ + kHeaderSize, frame_ - kHeaderSize};
}

void FrameBuffer::consume() {
  if (!frame_) return;
  // Bytes behind the frame stay: they may already be the start of the next one.
  begin_ += frame_;
  frame_ = 0;
  need_ = kHeaderSize;
  if (begin_ == end_) begin_ = end_ = 0;
  // A big frame's room is not kept for the rest of the connection.
  if (capacity_ > 4 * initial_ && size() <= initial_) shrink();
}

std::span<uint8_t> FrameBuffer::space() {
  // After NeedMore the span returned must not be empty, since recv_some into no room would look
  // like a closed connection. For a frame of 40012 bytes the default room goes from 16384 to
  // 32768, then to 40012 rather than 65536.
  size_t capacity = capacity_;
  // Full, and the frame at the front wants more: at most twice the room.
  if (size() == capacity_ && need_ > capacity_)
    capacity = std::max(initial_, std::min(capacity_ * 2, need_));
  if (begin_ > 0 || capacity != capacity_) grow(capacity);
  return {data_.get() + end_, capacity_ - end_};
}

void FrameBuffer::grow(size_t capacity) {
  if (begin_ > 0) std::memmove(data_.get(), data_.get() + begin_, size());
  end_ -= begin_;
  begin_ = 0;
  if (capacity == capacity_) return;
  void* p = std::realloc(data_.get(), capacity);
  if (!p) throw std::bad_alloc();
  // realloc has already disposed of the old block, so it must be let go, not freed again. On
  // failure the throw comes first and the old block stays owned.
  data_.release();
  data_.reset(static_cast<uint8_t*>(p));
  capacity_ = capacity;
}

// Needs size() <= initial_, which consume checks. The new block is obtained before any member
// changes, so a failed allocation leaves the buffer whole.
void FrameBuffer::shrink() {
  std::unique_ptr<uint8_t, Free> small(static_cast<uint8_t*>(std::malloc(initial_)));
  if (!small) throw std::bad_alloc();
  if (size() > 0) std::memcpy(small.get(), data_.get() + begin_, size());
  end_ -= begin_;
  begin_ = 0;
  data_ = std::move(small);
  capacity_ = initial_;
}

Status receive_frame(int fd, FrameBuffer& in, uint32_t limit, Deadline deadline, FrameHeader& h) {
  return receive_frame(in, limit, h, [&](std::span<uint8_t> room, size_t& got) {
    return recv_some(fd, room.data(), room.size(), deadline, got);
  });
}

// Parses before receiving, so a frame already buffered is returned without a receive. The caller
// must consume the previous frame first, or it gets the same one again.
Status receive_frame(FrameBuffer& in, uint32_t limit, FrameHeader& h, const Receive& receive) {
  for (;;) {
    Status err;
    switch (in.parse(limit, h, err)) {
      case Parse::Frame:
        return {};
      case Parse::Bad:
        return err;
      case Parse::NeedMore:
        break;
    }
    size_t got = 0;
    if (Status st = receive(in.space(), got); !st.ok()) return st;
    in.received(got);
  }
}

}  // namespace kz::wire
