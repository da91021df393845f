// Frame parsing, the payload reader and address rules.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include "wire/address.h"

namespace kz {
namespace {

// Builds one real frame with Writer, then feeds it to parse_frame at different lengths and limits,
// so that a short buffer yields NeedMore while a broken or oversized frame yields Bad.
TEST(FrameParse, KeepsNeedMoreApartFromBadFrames) {
  wire::Writer w(wire::Verb::Put);
  w.u32(7);
  std::vector<uint8_t> frame = w.finish().bytes;
  wire::FrameHeader h;
  Status err;
  // Stops one byte short of the full frame, so the cuts include the empty buffer and ones inside
  // the four-byte payload.
  for (size_t n = 0; n < frame.size(); ++n)
    EXPECT_EQ(wire::parse_frame(frame.data(), n, 100, h, err), wire::Parse::NeedMore) << n;
  ASSERT_EQ(wire::parse_frame(frame.data(), frame.size(), 100, h, err), wire::Parse::Frame);
  EXPECT_EQ(h.verb, static_cast<uint16_t>(wire::Verb::Put));
  EXPECT_EQ(h.length, 4u);

  // Over the limit is refused from the header alone, before any payload.
  EXPECT_EQ(wire::parse_frame(frame.data(), wire::kHeaderSize, 3, h, err), wire::Parse::Bad);
  EXPECT_EQ(err.reason(), KZRC_PROTOCOL_ERROR);
  // Only the first byte, 'G', is passed below, so the parser must not wait for a full header
  // before refusing.
  std::vector<uint8_t> garbage = {'G', 'E', 'T', ' ', '/'};
  EXPECT_EQ(wire::parse_frame(garbage.data(), 1, 100, h, err), wire::Parse::Bad)
      << "a wrong first byte is bad at once";
}

TEST(FrameParse, ReaderStopsAtTheEndAndStaysFailed) {
  const uint8_t bytes[] = {1, 0, 0, 0, 2, 0};
  wire::Reader r(bytes, sizeof bytes);
  EXPECT_EQ(r.i32(), 1);
  EXPECT_EQ(r.i32(), 0) << "only two bytes left";
  EXPECT_FALSE(r.ok());
  // The two unread bytes, 2 and 0, would be enough for a u16, so getting 0 shows that the earlier
  // failure sticks.
  EXPECT_EQ(r.u16(), 0);

  wire::Hello in;
  in.qmgr = "QM1";
  in.appl = "prog";
  in.token = "secret";
  in.flags = wire::kHelloKeep;
  std::vector<uint8_t> f = wire::encode_hello(in);
  // decode reads the payload alone, so the reader starts just past the frame header.
  wire::Reader hr(f.data() + wire::kHeaderSize, f.size() - wire::kHeaderSize);
  wire::Hello out;
  ASSERT_TRUE(wire::decode(hr, out).ok());
  EXPECT_EQ(out.qmgr, "QM1");
  EXPECT_EQ(out.token, "secret");
  EXPECT_EQ(out.flags, wire::kHelloKeep);
  // Dropping the last payload byte must make decode fail rather than accept a partial Hello.
  wire::Reader cut(f.data() + wire::kHeaderSize, f.size() - wire::kHeaderSize - 1);
  EXPECT_FALSE(wire::decode(cut, out).ok());
}

TEST(Addresses, ParseAndNames) {
  struct Case {
    const char* text;
    bool ok;
    const char* round_trip;
  };
  // IPv6 brackets separate host from port on input but are absent from text(), so "tcp:[::1]:99"
  // comes back as "tcp:::1:99". Port 70000 fails because it exceeds 65535.
  const Case cases[] = {
      {"unix:/tmp/x.sock", true, "unix:/tmp/x.sock"},
      {"tcp:127.0.0.1:1414", true, "tcp:127.0.0.1:1414"},
      {"tcp:[::1]:99", true, "tcp:::1:99"},
      {"tcp:host", false, ""},
      {"tcp:host:70000", false, ""},
      {"tcp:host:12a", false, ""},
      {"tls:qm.example:1415", true, "tls:qm.example:1415"},
      {"tls:[::1]:1415", true, "tls:::1:1415"},
      {"tls:qm.example", false, ""},
      {"unix:", false, ""},
      {"http://x", false, ""},
  };
  for (const Case& c : cases) {
    Address a;
    EXPECT_EQ(parse_address(c.text, a).ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.text(), c.round_trip);
    }
  }
  for (const std::string& good : {std::string("QM1"), std::string("a.b_c%d"), std::string(48, 'Q')})
    EXPECT_TRUE(valid_qmgr_name(good)) << good;
  // The 49-character name pairs with the accepted 48-character one to pin the length limit.
  for (const std::string& bad : {std::string(""), std::string("../etc"), std::string("a/b"),
                                 std::string(".hidden"), std::string("with space"),
                                 std::string(49, 'Q')})
    EXPECT_FALSE(valid_qmgr_name(bad)) << bad;
}

}  // namespace
}  // namespace kz
