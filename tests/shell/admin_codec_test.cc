/*
 * Crosses the shell's codec with the command server's: a request written by encode_request is read
 * by the server's decode_request, and a reply written by the server's encode_reply is read by
 * decode_reply. A change of the layout made on one side alone therefore shows as text or fields
 * that differ. The last test cuts a good reply or overwrites one number in it, and expects no
 * reply back but a reason in words.
 */
#include "shell/admin_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kzqm/cmdserver/escape_codec.h"

namespace kzshell {
namespace {

// Builds the descriptor that decode_request takes beside the body. Format, type and encoding are
// set, and the other fields stay zero.
KZMD request_md() {
  KZMD md;
  std::memset(&md, 0, sizeof md);
  // Format is copied as eight bytes without a terminator, so the source must have at least that
  // many.
  std::memcpy(md.Format, KZADMIN_FORMAT, 8);
  md.MsgType = KZMT_REQUEST;
  md.Encoding = KZENC_NATIVE;
  return md;
}

// What kzsc sends, the command server reads as the same text.
TEST(AdminCodec, RequestsReadBackByTheCommandServer) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a multiple of 4", "PING"},
      {"padded", "DIS QMGR"},
      {"quotes and blanks kept", "ALTER QMGR DESCR('It''s  two')"},
      {"the longest text", std::string(KZADMIN_MAX_COMMAND_LENGTH, 'X')},
  };
  for (const Case& c : cases) {
    const std::string body = encode_request(c.text);
    // The body must be a multiple of 4 long whatever the text is. The ALTER command has 30
    // characters and needs filling, which must not come back in r.text.
    EXPECT_EQ(body.size() % 4, 0u) << c.what;
    kzqm::escape::Request r = kzqm::escape::decode_request(request_md(), body);
    ASSERT_FALSE(r.error) << c.what << ": " << r.error->line();
    EXPECT_EQ(r.text, c.text) << c.what;
  }
}

// What the command server sends, kzsc reads back field for field.
TEST(AdminCodec, RepliesOfTheCommandServerReadBack) {
  struct Case {
    const char* what;
    int32_t seq;
    bool last;
    int32_t compcode, reason;
    std::string line;
  } cases[] = {
      {"first of several", 1, false, 0, 0, "KZS0011I Display of queues matching A*"},
      {"an object line", 2, false, 0, 0, "QUEUE(A) TYPE(LOCAL) DESCR('x  ')"},
      {"last with a warning", 3, true, 1, 5001, "KZS5001W No queue matches A*"},
      {"an error", 1, true, 2, 6002, "KZS6002E Unknown command X"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto r = decode_reply(
        kzqm::escape::encode_reply(c.seq, c.last, c.compcode, c.reason, c.line), why);
    ASSERT_TRUE(r) << c.what << ": " << why;
    EXPECT_EQ(r->seq, c.seq) << c.what;
    EXPECT_EQ(r->last, c.last) << c.what;
    EXPECT_EQ(r->compcode, c.compcode) << c.what;
    EXPECT_EQ(r->reason, c.reason) << c.what;
    EXPECT_EQ(r->line, c.line) << c.what;
  }
}

TEST(AdminCodec, DamagedRepliesAreRefusedUnread) {
  const std::string good =
      kzqm::escape::encode_reply(1, true, 0, 0, "KZS0001I Queue manager Q is running");
  // Overwrites one number at a byte offset in a copy, so good stays whole for the next case. In
  // the cases, 52 is where the parameter with the line begins, with its own length at 4 and the
  // string's length at 16 from there.
  auto with = [&](size_t off, KZLONG v) {
    std::string b = good;
    std::memcpy(b.data() + off, &v, sizeof v);
    return b;
  };
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"shorter than the header", good.substr(0, 20)},
      {"a request, not a response", with(0, KZCFT_COMMAND)},
      {"another command number", with(12, 7)},
      {"a parameter running past the end", with(52 + 4, 4000)},
      {"a string length past its parameter", with(52 + 16, 400)},
      {"a negative string length", with(52 + 16, -1)},
      {"cut inside the line", good.substr(0, good.size() - 8)},
      {"no line at all", with(32, 1)},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(decode_reply(c.body, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kzshell
