// The frame buffer: frames however they arrive, growth with what has
// arrived only, shrinking after a big frame, and the blocking receive.
#include "wire/frame_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "wire/verbs.h"

namespace kz::wire {
namespace {

std::vector<uint8_t> stream_of(const std::vector<Frame>& frames) {
  std::vector<uint8_t> all;
  for (const Frame& f : frames) {
    // A frame's tail follows its bytes directly in the stream.
    all.insert(all.end(), f.bytes.begin(), f.bytes.end());
    all.insert(all.end(), f.tail.begin(), f.tail.end());
  }
  return all;
}

// Feeds the bytes in chunks as a socket would deliver them and serves every
// frame that becomes whole; the payload sizes served, in order.
std::vector<size_t> serve(FrameBuffer& in, const std::vector<uint8_t>& bytes, size_t chunk) {
  // Parsing comes before feeding because one chunk may complete several frames, which are served
  // and consumed before more goes in. The input counts as ended only when parse finds no whole
  // frame in what is left.
  std::vector<size_t> served;
  size_t at = 0;
  for (;;) {
    FrameHeader h;
    Status err;
    const Parse p = in.parse(kMaxPayload, h, err);
    if (p == Parse::Bad) return served;
    if (p == Parse::Frame) {
      // Taken before consume(), which gives the frame up.
      served.push_back(in.payload().size());
      in.consume();
      continue;
    }
    if (at == bytes.size()) return served;
    const std::span<uint8_t> room = in.space();
    // Without room n would be 0 and the loop would never end.
    if (room.empty()) {
      ADD_FAILURE() << "no room for a frame that wants more";
      return served;
    }
    // With a chunk of 4096 and room for 1024, 1024 bytes go in and the rest waits for the next
    // turn.
    const size_t n = std::min({chunk, room.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    in.received(n);
    at += n;
  }
}

TEST(FrameBuffer, ServesFramesOneByOneHoweverTheyArrive) {
  const std::vector<uint8_t> big(200 * 1024, 'b');
  const std::vector<uint8_t> bytes = stream_of({
      frame(CmitRequest{}),
      frame(PutRequest{.hobj = 1, .md = {}, .pmo = {}, .data = big}),
      frame(CloseRequest{.hobj = 2, .options = 0}),
      frame(ErrorAnswer{.reason = 1, .text = "x"}),
  });
  const std::vector<size_t> payloads = {0, 4 + sizeof(KZMD) + sizeof(KZPMO) + 4 + big.size(), 8, 11};
  // One byte at a time splits headers and payloads everywhere; the last size offers the whole
  // stream, held back only by the room the buffer gives.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, bytes.size()}) {
    FrameBuffer in(1024);
    EXPECT_EQ(serve(in, bytes, chunk), payloads) << "in chunks of " << chunk;
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.capacity(), 1024u) << "back to its first size after the big frame";
  }
}

TEST(FrameBuffer, GrowsWithWhatArrivesNotWithWhatIsAnnounced) {
  FrameBuffer in(4096);
  std::vector<uint8_t> header(kHeaderSize);
  put_header(header.data(), FrameHeader{static_cast<uint16_t>(Verb::Put), 0, kMaxMsgLength});
  std::vector<uint8_t> megabyte(1024 * 1024, 'm');
  std::vector<uint8_t> stream = header;
  stream.insert(stream.end(), megabyte.begin(), megabyte.end());

  // Nothing is served, as the announced payload does not come.
  EXPECT_TRUE(serve(in, header, header.size()).empty());
  EXPECT_EQ(in.capacity(), 4096u) << "a header announcing 100 MiB allocates nothing";
  FrameBuffer more(4096);
  EXPECT_TRUE(serve(more, stream, 64 * 1024).empty());
  EXPECT_EQ(more.size(), stream.size());
  // 1 MiB and a header have arrived, so this allows 2 MiB and two headers, far below the length
  // announced.
  EXPECT_LE(more.capacity(), 2 * stream.size()) << "at most twice what has arrived";

  // Over the limit: refused from the header, before any growth.
  FrameBuffer hello(4096);
  FrameHeader h;
  Status err;
  std::copy(header.begin(), header.end(), hello.space().begin());
  hello.received(header.size());
  // The limit is the caller's: the header that serve() could wait on under kMaxPayload is Bad
  // under this one.
  EXPECT_EQ(hello.parse(kMaxHelloPayload, h, err), Parse::Bad);
  EXPECT_EQ(err.reason(), KZRC_PROTOCOL_ERROR);
  EXPECT_EQ(hello.capacity(), 4096u);
}

TEST(FrameBuffer, ReceiveFrameOnABlockingSocket) {
  const Frame good = frame(CloseRequest{.hobj = 5, .options = 0});
  const std::vector<uint8_t> half(good.bytes.begin(), good.bytes.begin() + 9);
  const std::vector<uint8_t> garbage = {'G', 'E', 'T', ' '};
  struct Case {
    const char* what;
    const std::vector<uint8_t>& sent;
    bool peer_closes;
    int32_t reason;
  };
  const Case cases[] = {
      {"a whole frame", good.bytes, false, KZRC_NONE},
      {"half a frame, then the peer closes", half, true, KZRC_CONNECTION_BROKEN},
      {"half a frame and nothing more", half, false, KZRC_SERVER_TIMEOUT},
      {"not our protocol", garbage, false, KZRC_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The Fds close both ends when the turn is over. Despite the test's name ours is made
    // non-blocking, so the waiting is receive_frame's own and bound by its deadline.
    Fd ours(fds[0]), theirs(fds[1]);
    ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
    // Sent before anyone reads: so few bytes fit in the socket's buffer, and one thread is enough.
    ASSERT_TRUE(send_all(theirs.get(), c.sent.data(), c.sent.size(), Deadline::max()).ok());
    // What was sent can still be read; the end of the stream comes after it.
    if (c.peer_closes) theirs.reset();
    FrameBuffer in;
    FrameHeader h;
    // The half frame with an open peer has to wait out the 50 ms. The four bytes of garbage must
    // be refused without waiting for more.
    Status st = receive_frame(ours.get(), in, kMaxPayload, Clock::now() + std::chrono::milliseconds(50), h);
    EXPECT_EQ(st.reason(), c.reason) << c.what;
    if (st.ok()) {
      Reader r(in.payload());
      CloseRequest back;
      ASSERT_TRUE(decode(r, back).ok());
      EXPECT_EQ(back.hobj, 5);
    }
  }
}

}  // namespace
}  // namespace kz::wire
