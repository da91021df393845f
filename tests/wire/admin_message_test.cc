// The administration message's one codec: requests and replies encoded then
// decoded, their bytes against the tests' own builder, the descriptors, and
// damaged requests and replies refused with the reason each peer shows; and
// kzadmin.h's functions compiled as C.
#include "wire/admin_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "admin_bytes.h"
#include "records.h"

// admin_message_c.c: a request written and walked by kzadmin.h compiled as C;
// 1 when the walk finds the text again.
extern "C" int kzadmin_c_round_trip(const char* text, KZLONG len);

namespace kz::wire::admin {
namespace {

using admin_bytes::bytes;

TEST(AdminMessage, RequestsRoundTrip) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a multiple of 4", "PING"},
      {"padded", "DIS QMGR"},
      {"quotes and blanks kept", "ALTER QMGR DESCR('It''s  two')"},
      {"a zero byte kept", std::string("DIS Q(\0)", 8)},
      {"empty", ""},
      {"the longest text", std::string(KZADMIN_MAX_COMMAND_LENGTH, 'X')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = encode_request(c.text);
    EXPECT_EQ(body, admin_bytes::request_body(c.text)) << "the bytes the package sends";
    const Request r = decode_request(request_descriptor("REPLY.Q"), body);
    ASSERT_FALSE(r.refusal) << r.refusal->why;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(kzadmin_c_round_trip(c.text.data(), KZLONG(c.text.size())), 1);
  }
}

TEST(AdminMessage, RepliesRoundTrip) {
  const Reply cases[] = {
      {1, false, 0, 0, "KZS0011I Display of queues matching A*"},
      {2, false, 0, 0, "QUEUE(A) TYPE(LOCAL) DESCR('x  ')"},
      {3, true, 1, 5001, "KZS5001W No queue matches A*"},
      {1, true, 2, 6002, "KZS6002E Unknown command X"},
      {7, true, 2, 7001, ""},
  };
  for (const Reply& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string body = encode_reply(c);
    admin_bytes::Reply strict;
    std::string why;
    ASSERT_TRUE(admin_bytes::read_reply(body, strict, why)) << why;
    EXPECT_EQ(strict.line, admin_bytes::padded(c.line));
    EXPECT_EQ(strict.control, c.last ? 1 : 0);
    auto r = decode_reply(body, why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->seq, c.seq);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->compcode, c.compcode);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->line, c.line);
  }
}

TEST(AdminMessage, DescriptorsOfRequestAndReply) {
  KZMD req = request_descriptor("SOME.REPLY.Q");
  EXPECT_EQ(bytes(req), bytes(kztest::admin_request_md("SOME.REPLY.Q")));
  EXPECT_EQ(reply_queue(req), "SOME.REPLY.Q");
  EXPECT_EQ(reply_queue(request_descriptor(std::string(60, 'Q'))), std::string(48, 'Q'));

  for (int i = 0; i < 24; ++i) req.MsgId[i] = static_cast<KZBYTE>(i + 1);
  KZMD want = kztest::admin_request_md("");
  want.MsgType = KZMT_REPLY;
  std::memcpy(want.CorrelId, req.MsgId, sizeof want.CorrelId);
  EXPECT_EQ(bytes(reply_descriptor(req)), bytes(want));

  std::memset(req.ReplyToQ, ' ', 48);
  EXPECT_EQ(reply_queue(req), "");
}

TEST(AdminMessage, DamagedRequestsRefused) {
  using Kind = Refusal::Kind;
  const std::string good = admin_bytes::request_body("PING QMGR");
  auto with = [&](size_t at, int32_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  const std::string bad_length = "parameter length does not fit the message";
  struct Case {
    const char* what;
    std::string body;
    std::string why;  // for a BadRequest
    Kind kind = Kind::BadRequest;
    int32_t number = 0;
  } cases[] = {
      {"empty", "", "header is truncated"},
      {"header cut", good.substr(0, 35), "header is truncated"},
      {"header only", good.substr(0, 36), "parameter is truncated"},
      {"string cut", good.substr(0, good.size() - 1), bad_length},
      {"trailing byte", good + "X", "message length does not add up"},
      {"header type", with(0, 2), "header is damaged"},
      {"header length", with(4, 40), "header is damaged"},
      {"command number", with(12, 39), "", Kind::CommandNumber, 39},
      {"not last", with(20, 0), "a request must be a single message"},
      {"negative count", with(32, -1), "parameter count is not valid"},
      {"huge count", with(32, 1000000), "parameter count is not valid"},
      {"one parameter", with(32, 1), "message length does not add up"},
      {"three parameters", with(32, 3), "parameter is truncated"},
      {"integer length 0", with(40, 0), bad_length},
      {"integer length huge", with(40, 0x7fffffff), bad_length},
      {"integer length negative", with(40, -16), bad_length},
      {"integer length 12", with(40, 12), "integer parameter is damaged"},
      {"integer parameter id", with(44, 1018), "unexpected integer parameter"},
      {"escape type", with(48, 2), "", Kind::EscapeType, 2},
      {"unknown parameter type", with(36, 9), "unexpected parameter type 9"},
      {"string parameter id", with(60, 3015), "unexpected string parameter"},
      {"string length beyond", with(68, 100), "string length does not fit its parameter"},
      {"string length negative", with(68, -4), "string length does not fit its parameter"},
      {"struc length beyond", with(56, 1000), bad_length},
      {"struc length short", with(56, 12), "string parameter is damaged"},
      {"no escape type", admin_bytes::request_header(1) + admin_bytes::str("PING"),
       "escape type is missing"},
      {"no text", admin_bytes::request_header(1) + admin_bytes::escape_type(),
       "command text is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Request r = decode_request(request_descriptor("REPLY.Q"), c.body);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->kind, c.kind);
    EXPECT_EQ(r.refusal->why, c.why);
    EXPECT_EQ(r.refusal->number, c.number);
  }
}

TEST(AdminMessage, RequestsInAnotherEnvelopeRefused) {
  struct Case {
    const char* what;
    void (*change)(KZMD&);
  } cases[] = {
      {"format is not KZADMIN", [](KZMD& md) { std::memcpy(md.Format, "KZSTR   ", 8); }},
      {"message is not a request", [](KZMD& md) { md.MsgType = KZMT_DATAGRAM; }},
      {"encoding is not 546", [](KZMD& md) { md.Encoding = 273; }},
  };
  for (const Case& c : cases) {
    KZMD md = request_descriptor("REPLY.Q");
    c.change(md);
    const Request r = decode_request(md, encode_request("PING QMGR"));
    ASSERT_TRUE(r.refusal) << c.what;
    EXPECT_EQ(r.refusal->why, c.what);
  }
}

TEST(AdminMessage, DamagedRepliesRefusedUnread) {
  const std::string good = encode_reply({1, true, 0, 0, "KZS0001I Queue manager Q is running"});
  auto with = [&](size_t off, KZLONG v) {
    std::string b = good;
    std::memcpy(b.data() + off, &v, sizeof v);
    return b;
  };
  struct Case {
    const char* what;
    std::string body;
    const char* why;
  } cases[] = {
      {"shorter than the header", good.substr(0, 20), "reply is shorter than its header"},
      {"a request, not a response", with(0, KZCFT_COMMAND),
       "reply header is not an escape response"},
      {"another command number", with(12, 7), "reply header is not an escape response"},
      {"a parameter running past the end", with(52 + 4, 4000),
       "parameter length does not fit the reply"},
      {"a string shorter than its fixed part", with(52 + 4, 12), "string parameter is damaged"},
      {"a string length past its parameter", with(52 + 16, 400),
       "string length does not fit its parameter"},
      {"a negative string length", with(52 + 16, -1), "string length does not fit its parameter"},
      {"cut inside the line", good.substr(0, good.size() - 8),
       "parameter length does not fit the reply"},
      {"more parameters counted than sent", with(32, 3), "parameter is truncated"},
      {"no line at all", with(32, 1), "reply carries no line"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(decode_reply(c.body, why)) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

}  // namespace
}  // namespace kz::wire::admin
