/*
 * Checks the codec between admin messages and the command server: decode_request turns a
 * descriptor and a body into command text or an error, and encode_reply and reply_descriptor build
 * the answer. Damaged requests are made from a good one by changing one thing, so a refusal can be
 * put down to that change. Encoded replies are read back with read_reply, which ties their layout
 * to what a client expects.
 */
#include "kzqm/cmdserver/escape_codec.h"

#include <gtest/gtest.h>

#include "fake_queues.h"

namespace kzqm::escape {
namespace {

using namespace kzsc_test;

TEST(EscapeCodec, DecodesThePackagesRequest) {
  Request r = decode_request(request_md(), request_body("PING QMGR"));  // 9 bytes, 3 blanks
  ASSERT_FALSE(r.error) << r.error->line();
  EXPECT_EQ(r.text, "PING QMGR");
  // 5000 is a multiple of four, so this text has no padding to take off.
  r = decode_request(request_md(), request_body(std::string(5000, 'X')));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.text.size(), 5000u);
}

TEST(EscapeCodec, RefusesDamagedRequests) {
  const std::string good = request_body("PING QMGR");
  // Overwrites the four bytes at an offset in a copy of the good request. The header fills bytes 0
  // to 35, the integer parameter 36 to 51, and the string parameter starts at 52.
  auto with = [&](size_t at, int32_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::string body;
    // 8902 stands for another command number and 8903 for another escape type; damage to the
    // layout gives 8901.
    int number;
  } cases[] = {
      {"empty", "", 8901},
      {"header cut", good.substr(0, 35), 8901},
      {"header only", good.substr(0, 36), 8901},
      {"string cut", good.substr(0, good.size() - 1), 8901},
      {"trailing byte", good + "X", 8901},
      {"header type", with(0, 2), 8901},
      {"header length", with(4, 40), 8901},
      {"command number", with(12, 39), 8902},
      {"not last", with(20, 0), 8901},
      {"negative count", with(32, -1), 8901},
      {"huge count", with(32, 1000000), 8901},
      {"one parameter", with(32, 1), 8901},
      {"three parameters", with(32, 3), 8901},
      {"integer length 0", with(40, 0), 8901},
      {"integer length huge", with(40, 0x7fffffff), 8901},
      {"integer length negative", with(40, -16), 8901},
      {"integer parameter id", with(44, 1018), 8901},
      {"escape type", with(48, 2), 8903},
      {"unknown parameter type", with(36, 9), 8901},
      {"string parameter id", with(60, 3015), 8901},
      {"string length beyond", with(68, 100), 8901},
      {"string length negative", with(68, -4), 8901},
      {"struc length beyond", with(56, 1000), 8901},
      {"struc length short", with(56, 12), 8901},
  };
  for (const Case& c : cases) {
    Request r = decode_request(request_md(), c.body);
    // Stops the test when there is no error, as the next line dereferences it.
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error->number, c.number) << c.what << ": " << r.error->line();
  }
  // Two string parameters only: the escape type is missing.
  const std::string b = admin_bytes::request_header(1) + admin_bytes::str("PING");
  EXPECT_EQ(decode_request(request_md(), b).error->number, 8901);
}

TEST(EscapeCodec, RefusesAnotherEnvelope) {
  KZMD md = request_md();
  std::memcpy(md.Format, "KZSTR   ", 8);
  EXPECT_TRUE(decode_request(md, request_body("PING QMGR")).error);
  // Starts again from a good descriptor, so that one field is wrong at a time: the format, then
  // the message type, then the encoding.
  md = request_md();
  md.MsgType = KZMT_DATAGRAM;
  EXPECT_TRUE(decode_request(md, request_body("PING QMGR")).error);
  md = request_md();
  md.Encoding = 273;
  EXPECT_TRUE(decode_request(md, request_body("PING QMGR")).error);
}

TEST(EscapeCodec, EncodesRepliesPadded) {
  // Lengths on both sides of a multiple of four: 5 becomes (5 + 3) / 4 * 4 = 8, while 0, 4 and 40
  // stay as they are. The length 40 also serves as the case with the last-reply mark set.
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 40u}) {
    std::string line(n, 'a');
    std::string d = encode_reply(7, n == 40, 2, 7001, line);
    Reply r;
    std::string why;
    ASSERT_TRUE(read_reply(d, r, why)) << n << why;
    EXPECT_EQ(r.seq, 7);
    EXPECT_EQ(r.control, n == 40 ? 1 : 0);
    EXPECT_EQ(r.cc, 2);
    EXPECT_EQ(r.reason, 7001);
    EXPECT_EQ(r.line.size(), (n + 3) / 4 * 4);
    EXPECT_EQ(r.line.substr(0, n), line);
    EXPECT_EQ(rtrim(r.line), line);
  }
}

TEST(EscapeCodec, ReplyDescriptorAnswersTheRequest) {
  KZMD req = request_md("SOME.REPLY.Q");
  KZMD md = reply_descriptor(req);
  EXPECT_EQ(md.MsgType, KZMT_REPLY);
  EXPECT_EQ(std::memcmp(md.Format, "KZADMIN ", 8), 0);
  EXPECT_EQ(std::memcmp(md.CorrelId, req.MsgId, 24), 0);
  EXPECT_EQ(md.Persistence, KZPER_NOT_PERSISTENT);
  EXPECT_EQ(md.Encoding, KZENC_NATIVE);
  EXPECT_EQ(reply_queue(req), "SOME.REPLY.Q");
  // A name of 48 blanks has to read as empty, which is how a request that wants no reply is
  // recognised.
  std::memset(req.ReplyToQ, ' ', 48);
  EXPECT_EQ(reply_queue(req), "");
}

}  // namespace
}  // namespace kzqm::escape
