// The bytes received on one connection, cut into frames: the client
// library's connection, kzqm's sessions and its control commands read
// through it. It grows with what has arrived, never at once to the length a
// header announces, and only for a frame whose length passed its limit; it
// shrinks back after a big frame. One owner, one thread at a time.
#ifndef KZ_WIRE_FRAME_BUFFER_H
#define KZ_WIRE_FRAME_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "wire/frame.h"
#include "wire/socket.h"
#include "wire/status.h"

namespace kz::wire {

class FrameBuffer {
 public:
  static constexpr size_t kDefaultSize = 16 * 1024;
  explicit FrameBuffer(size_t initial = kDefaultSize);
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  // A buffer moved from is empty and gets its room again when used.
  FrameBuffer(FrameBuffer&& o) noexcept { *this = std::move(o); }
  FrameBuffer& operator=(FrameBuffer&& o) noexcept;

  // Looks at the frame at the front. Frame: h holds its header, payload()
  // its bytes. NeedMore: receive more. Bad: never a frame; why is in err.
  Parse parse(uint32_t limit, FrameHeader& h, Status& err);
  // The payload of the frame parse found; valid until consume or space.
  std::span<const uint8_t> payload() const;
  // Drops the frame parse found (nothing when there is none).
  void consume();

  // Room for the bytes parse asked for, grown as far as needed but at most
  // doubled; receive into it, then say how much came.
  std::span<uint8_t> space();
  void received(size_t n) { end_ += n; }

  size_t size() const { return end_ - begin_; }  // bytes held
  size_t capacity() const { return capacity_; }

 private:
  // Moves what is held to the front and makes the room capacity. realloc
  // grows in place where it can and keeps the pages it has, so a big frame
  // costs about its own size in new memory, not the sum of every step.
  void grow(size_t capacity);
  // Back to the first size after a big frame. The big room is freed whole,
  // not cut down in place, so that the allocator can hand the same memory
  // to the next big frame instead of fresh pages.
  void shrink();
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  std::unique_ptr<uint8_t, Free> data_;
  size_t initial_ = kDefaultSize;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // the front frame starts here
  size_t end_ = 0;
  size_t need_ = kHeaderSize;  // bytes the front frame needs in all, as far as known
  size_t frame_ = 0;           // size of the frame parse found; 0: none
};

// Receives on a blocking socket until a whole frame is at the front of in,
// within the deadline: ok with h set, a bad frame's status, or the socket's
// (KZRC_CONNECTION_BROKEN, KZRC_SERVER_TIMEOUT).
Status receive_frame(int fd, FrameBuffer& in, uint32_t limit, Deadline deadline, FrameHeader& h);
// The same through any receive that works as recv_some does (a TLS channel).
using Receive = std::function<Status(std::span<uint8_t> room, size_t& got)>;
Status receive_frame(FrameBuffer& in, uint32_t limit, FrameHeader& h, const Receive& receive);

}  // namespace kz::wire

#endif
