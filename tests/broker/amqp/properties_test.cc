// The message descriptor codec: every field there and back through the
// AMQP wire encoding of basic properties, and what other clients see.
#include "broker/amqp/properties.h"

#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plain_amqp_app.h"
#include "records.h"

namespace {

using kz::broker::amqp::decode_md;
using kz::broker::amqp::encode_md;
using kz::broker::amqp::EncodedProperties;

// Copies at most N bytes, adds no terminator and leaves the rest of the field as it was. A zeroed
// field therefore ends up zero-padded and one filled with blanks beforehand ends up blank-padded;
// text longer than the field is cut.
template <size_t N>
void put(KZCHAR (&field)[N], std::string_view s) {
  std::memcpy(field, s.data(), std::min(N, s.size()));
}

// A basic property as text, none when its flag is clear.
std::optional<std::string> property(const amqp_basic_properties_t& p, const std::string& name) {
  const auto all = kztest::text_properties(p);
  auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// md encoded as a publish sends it, and decoded as a get receives it; the
// decoded properties point into this (its pool and its bytes).
class Wire {
 public:
  // Takes the whole path in one go: encode_md fills the properties, the library writes them to
  // buf_, reads them back from those same bytes, and decode_md turns the result into md_. A field
  // that the encoder sets but the wire format drops would thus show up as a difference.
  Wire(const KZMD& md, const std::string& user, bool redelivered) {
    init_amqp_pool(&pool_, 4096);
    EncodedProperties props;
    encode_md(md, user, props);
    // A shallow copy, since the library's encoder takes a non-const pointer. Its strings still
    // belong to their owners, so props has to live until the encoding is done.
    amqp_basic_properties_t copy = props.get();
    // Returns the number of bytes written, negative on failure. That count, not the size of buf_,
    // is the length the decoder gets.
    int n = amqp_encode_properties(AMQP_BASIC_CLASS, &copy, amqp_bytes_t{buf_.size(), buf_.data()});
    EXPECT_GT(n, 0);
    void* decoded = nullptr;
    EXPECT_EQ(amqp_decode_properties(AMQP_BASIC_CLASS, &pool_,
                                     amqp_bytes_t{static_cast<size_t>(n), buf_.data()}, &decoded),
              0);
    // Copies only the outer struct. Its strings still point into buf_ and its header entries into
    // pool_, so neither may be released or resized while props() is in use.
    props_ = *static_cast<amqp_basic_properties_t*>(decoded);
    md_ = kztest::md_fresh();
    decode_md(props_, redelivered, md_);
  }
  // A copy would share the pool's memory, to be freed twice, and its props_ would point into the
  // other object's buffer.
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() { empty_amqp_pool(&pool_); }

  const KZMD& md() const { return md_; }
  const amqp_basic_properties_t& props() const { return props_; }

 private:
  amqp_pool_t pool_;
  std::string buf_ = std::string(65536, '\0');
  amqp_basic_properties_t props_{};
  KZMD md_;
};

// A descriptor with a different, recognisable value in nearly every field, so that a field lost or
// swapped on the way is noticed. The tests below rely on these exact values.
KZMD full_md() {
  KZMD md = kztest::md_fresh();
  md.Report = 3;
  md.MsgType = KZMT_REQUEST;
  md.Expiry = 600;
  md.Feedback = 7;
  md.Encoding = KZENC_NATIVE;
  md.CodedCharSetId = 1208;
  put(md.Format, "KZADMIN ");
  md.Priority = 7;
  md.Persistence = KZPER_PERSISTENT;
  // Runs from 0 to 253 (23 * 11), so it fits a byte. The first byte is zero, which shows that a
  // leading zero survives as well.
  for (int i = 0; i < 24; ++i) md.MsgId[i] = static_cast<KZBYTE>(i * 11);
  for (int i = 0; i < 24; ++i) md.CorrelId[i] = static_cast<KZBYTE>(255 - i);
  md.CorrelId[23] = 0;  // a trailing zero byte is part of an identifier
  put(md.ReplyToQ, "ADMCMD.REPLY.0001");
  put(md.ReplyToQMgr, "QM1                                             ");
  put(md.UserIdentifier, "kzuser");
  for (int i = 0; i < 32; ++i) md.AccountingToken[i] = static_cast<KZBYTE>(i + 1);
  put(md.ApplIdentityData, "identity");
  md.PutApplType = KZAT_UNIX;
  put(md.PutApplName, "kzobj_test");
  put(md.PutDate, "20240229");
  // HHMMSS and hundredths: the last 99 does not fit in an AMQP timestamp, which counts whole
  // seconds, yet it has to come back too.
  put(md.PutTime, "23595999");
  put(md.ApplOriginData, "ORIG");
  return md;
}

TEST(MessageDescriptorCodec, EveryFieldRoundTrips) {
  struct Case {
    const char* what;
    KZMD md;
  } cases[] = {
      {"every field set", full_md()},
      {"every field zero", kztest::md_fresh()},
      {"blank-padded names",
       [] {
         KZMD md = kztest::md_fresh();
         std::memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
         put(md.ReplyToQ, "REPLY.Q");
         std::memset(md.Format, ' ', sizeof md.Format);
         md.Expiry = KZEI_UNLIMITED;
         return md;
       }()},
      {"text ids padded with blanks, with zeros, and blanks before zeros",
       [] {
         KZMD md = kztest::md_fresh();
         std::memset(md.MsgId, ' ', sizeof md.MsgId);
         put(md.MsgId, "ORDER-1");
         put(md.CorrelId, "REQ 7  ");
         std::memset(md.ReplyToQMgr, ' ', sizeof md.ReplyToQMgr);
         put(md.ReplyToQMgr, "QM2");
         return md;
       }()},
      {"a reply-to queue with no message type",
       [] {
         KZMD md = kztest::md_fresh();
         put(md.ReplyToQ, "REPLY.Q");
         std::memset(md.MsgId, ' ', sizeof md.MsgId);
         std::memset(md.CorrelId, 'F', sizeof md.CorrelId);
         return md;
       }()},
      {"a text ending in a blank and an all-blank name",
       [] {
         KZMD md = kztest::md_fresh();
         put(md.MsgId, "ORDER-0001-MSGID-abcde ");
         std::memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
         put(md.Format, "KZSTR   ");
         md.CodedCharSetId = 1208;
         return md;
       }()},
  };
  for (const Case& c : cases) {
    Wire wire(c.md, "kzuser", false);
    const KZMD& out = wire.md();
    KZMD want = c.md;
    // The user is the one the broker checked, cut to 12 and zero-padded.
    std::memset(want.UserIdentifier, 0, sizeof want.UserIdentifier);
    put(want.UserIdentifier, "kzuser");
    if (want.Expiry == 0) want.Expiry = KZEI_UNLIMITED;
    EXPECT_EQ(std::memcmp(&out, &want, sizeof want), 0) << c.what;
    EXPECT_EQ(out.Expiry, want.Expiry) << c.what;
    EXPECT_EQ(std::memcmp(out.ReplyToQ, want.ReplyToQ, 48), 0) << c.what;
    EXPECT_EQ(std::memcmp(out.CorrelId, want.CorrelId, 24), 0) << c.what;
  }
}

// Other AMQP clients read the fields AMQP has properties for.
TEST(MessageDescriptorCodec, UsesTheAmqpPropertiesWhereThereAreSome) {
  Wire wire(full_md(), "kzuser", false);
  const amqp_basic_properties_t& p = wire.props();
  auto text = [](amqp_bytes_t b) { return std::string(static_cast<char*>(b.bytes), b.len); };
  EXPECT_EQ(p.delivery_mode, AMQP_DELIVERY_PERSISTENT);
  EXPECT_EQ(p.priority, 7);
  EXPECT_EQ(text(p.message_id), "000b16212c37424d58636e79848f9aa5b0bbc6d1dce7f2fd");
  EXPECT_EQ(text(p.reply_to), "ADMCMD.REPLY.0001");
  EXPECT_EQ(text(p.expiration), "60000") << "milliseconds";
  EXPECT_EQ(text(p.app_id), "kzobj_test");
  EXPECT_EQ(text(p.user_id), "kzuser");
  EXPECT_EQ(p.timestamp, 1709251199u) << "2024-02-29 23:59:59 UTC";
  ASSERT_TRUE(p._flags & AMQP_BASIC_HEADERS_FLAG);
  int kz_headers = 0;
  for (int i = 0; i < p.headers.num_entries; ++i)
    kz_headers += text(p.headers.entries[i].key).rfind("kz-", 0) == 0;
  EXPECT_EQ(kz_headers, 14) << "the fields AMQP has no property for, and which names were blank-padded";
}

TEST(MessageDescriptorCodec, LeavesZeroFieldsOut) {
  Wire wire(kztest::md_fresh(), "", false);
  const amqp_basic_properties_t& p = wire.props();
  // Equality, not a bit test: any further property sent for an empty descriptor, the empty user
  // included, fails here.
  EXPECT_EQ(p._flags, AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_PRIORITY_FLAG);
  EXPECT_EQ(p.delivery_mode, AMQP_DELIVERY_NONPERSISTENT);
}

// What a message put by another AMQP client turns into.
TEST(MessageDescriptorCodec, ReadsForeignMessages) {
  amqp_basic_properties_t p{};
  // The library marks the presence of a property by its flag, so a value set without its flag
  // would count as absent.
  p._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_EXPIRATION_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.message_id = amqp_cstring_bytes("order-42");
  p.expiration = amqp_cstring_bytes("1234");
  amqp_table_entry_t e[2]{};
  e[0].key = amqp_cstring_bytes("x-delivery-count");
  e[0].value.kind = AMQP_FIELD_KIND_I64;
  e[0].value.value.i64 = 3;
  e[1].key = amqp_cstring_bytes("kz-msg-type");
  e[1].value.kind = AMQP_FIELD_KIND_U8;  // any integer kind will do
  e[1].value.value.u8 = KZMT_REPLY;
  p.headers = amqp_table_t{2, e};
  KZMD md = kztest::md_fresh();
  decode_md(p, true, md);
  // An identifier that is not 48 hex digits is taken as its raw bytes, with zeros after it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md.MsgId), 8), "order-42");
  EXPECT_EQ(md.MsgId[8], 0);
  // 1234 ms is 12.34 tenths; the fraction is dropped.
  EXPECT_EQ(md.Expiry, 12) << "tenths of a second";
  EXPECT_EQ(md.BackoutCount, 3) << "the quorum queue's count wins over the flag";
  EXPECT_EQ(md.MsgType, KZMT_REPLY);
  EXPECT_EQ(md.Persistence, KZPER_NOT_PERSISTENT);

  // With no property at all, only the redelivered flag is left to give a backout count.
  KZMD plain = kztest::md_fresh();
  amqp_basic_properties_t none{};
  decode_md(none, true, plain);
  EXPECT_EQ(plain.BackoutCount, 1) << "redelivered";
  EXPECT_EQ(plain.Expiry, KZEI_UNLIMITED);
}

// What an AMQP application reads from a message a program put.
TEST(MessageDescriptorCodec, GivesAmqpApplicationsPlainValues) {
  struct Case {
    const char* what;
    void (*set)(KZMD&);
    const char* property;
    const char* want;  // null: not sent
  } cases[] = {
      {"a blank-padded reply-to queue",
       [](KZMD& md) {
         std::memset(md.ReplyToQ, ' ', 48);
         put(md.ReplyToQ, "APP.REPLY.361433DB71A8F301");
       },
       "reply_to", "APP.REPLY.361433DB71A8F301"},
      {"a text message id of 24 characters",
       [](KZMD& md) { put(md.MsgId, "ORDER-0001-MSGID-abcdef!"); }, "message_id",
       "ORDER-0001-MSGID-abcdef!"},
      {"a blank-padded text correlation id",
       [](KZMD& md) {
         std::memset(md.CorrelId, ' ', 24);
         put(md.CorrelId, "REQ-1");
       },
       "correlation_id", "REQ-1                   "},
      {"a zero-padded text correlation id", [](KZMD& md) { put(md.CorrelId, "REQ-1"); },
       "correlation_id", "REQ-1"},
      {"a binary id", [](KZMD& md) { md.CorrelId[0] = 1; }, "correlation_id",
       "010000000000000000000000000000000000000000000000"},
      {"a string format", [](KZMD& md) { put(md.Format, "KZSTR   "); }, "content_type",
       "text/plain"},
      {"an administration message", [](KZMD& md) { put(md.Format, "KZADMIN "); }, "content_type",
       nullptr},
      {"UTF-8", [](KZMD& md) { md.CodedCharSetId = 1208; }, "content_encoding", "utf-8"},
      {"Latin-1", [](KZMD& md) { md.CodedCharSetId = 819; }, "content_encoding", "iso-8859-1"},
      {"a character set without a common name", [](KZMD& md) { md.CodedCharSetId = 500; },
       "content_encoding", nullptr},
  };
  for (const Case& c : cases) {
    KZMD md = kztest::md_fresh();
    c.set(md);
    Wire wire(md, "kzuser", false);
    const std::optional<std::string> got = property(wire.props(), c.property);
    if (c.want)
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.what;
    else
      EXPECT_EQ(got, std::nullopt) << c.what;
  }
}

// What a message an AMQP application put becomes, and what a program that
// copies its ids into a reply sends back.
TEST(MessageDescriptorCodec, KeepsTheIdsOfAmqpApplications) {
  const char* ids[] = {
      "ORDER-0001-MSGID-abcdef!",
      "6bad1e4c-0c3e-4b7a-9d1e-2f6c8a5b4d3e",
      "6bad1e4c-0c3e-4b7a-9d1e-000000000001",
      "6BAD1E4C-0C3E-4B7A-9D1E-2F6C8A5B4D3E",
      "4F524445522D303030312D4D534749442D61626364656621",  // 48 upper-case hex digits: text
      "a-longer-identifier-of-40-characters-ok!",
      "a-longer-identifier-of-40-characters-ok?",
      "ab\x01c",
      "  led by blanks",
  };
  std::vector<std::string> seen;
  for (const char* id : ids) {
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
    p.correlation_id = amqp_cstring_bytes(id);
    p.message_id = amqp_cstring_bytes(id);
    KZMD md = kztest::md_fresh();
    decode_md(p, false, md);
    EXPECT_EQ(std::memcmp(md.MsgId, md.CorrelId, 24), 0) << id;
    const std::string correl(reinterpret_cast<const char*>(md.CorrelId), 24);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), correl), 0) << id << ": collides";
    seen.push_back(correl);
    // A reply that carries the request's CorrelId.
    KZMD reply = kztest::md_fresh();
    std::memcpy(reply.CorrelId, md.CorrelId, 24);
    Wire wire(reply, "kzuser", false);
    EXPECT_EQ(property(wire.props(), "correlation_id"), std::optional<std::string>(id)) << id;
  }
  KZMD md = kztest::md_fresh();
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_MESSAGE_ID_FLAG;
  p.message_id = amqp_cstring_bytes("order-42");
  decode_md(p, false, md);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md.MsgId), 24), std::string("order-42") + std::string(16, '\0'))
      << "a short text id is kept as text";
}

TEST(MessageDescriptorCodec, ReadsTheOtherPropertiesOfAmqpApplications) {
  struct Case {
    const char* what;
    void (*set)(amqp_basic_properties_t&);
    void (*check)(const KZMD&, const std::string& what);
  } cases[] = {
      {"text with a charset",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
         p.content_type = amqp_cstring_bytes("text/plain; charset=UTF-8");
       },
       [](const KZMD& md, const std::string& what) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.Format), 8), "KZSTR   ") << what;
         EXPECT_EQ(md.CodedCharSetId, 1208) << what;
       }},
      {"JSON in UTF-8",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
         p.content_type = amqp_cstring_bytes("application/json");
         p.content_encoding = amqp_cstring_bytes("utf-8");
       },
       [](const KZMD& md, const std::string& what) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.Format), 8), "KZSTR   ") << what;
         EXPECT_EQ(md.CodedCharSetId, 1208) << what;
       }},
      {"bytes",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
         p.content_type = amqp_cstring_bytes("application/octet-stream");
         p.content_encoding = amqp_cstring_bytes("gzip");
       },
       [](const KZMD& md, const std::string& what) {
         EXPECT_EQ(md.Format[0], 0) << what;
         EXPECT_EQ(md.CodedCharSetId, 0) << what;
       }},
      {"a timestamp",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
         p.timestamp = 1709251199;
       },
       [](const KZMD& md, const std::string& what) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.PutDate), 8), "20240229") << what;
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.PutTime), 8), "23595900") << what;
       }},
      {"a reply-to queue",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
         p.reply_to = amqp_cstring_bytes("amq.gen-JzTY20BRgKO-HjmUJj0wLg");
       },
       [](const KZMD& md, const std::string& what) {
         EXPECT_EQ(md.MsgType, KZMT_REQUEST) << what;
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.ReplyToQ)),
                   "amq.gen-JzTY20BRgKO-HjmUJj0wLg")
             << what;
       }},
      {"a reply-to queue too long for the descriptor",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
         p.reply_to = amqp_cstring_bytes(
             "amq.rabbitmq.reply-to.g1h2AA5yZXBseUAyNzk5NjY3OAAAC1kAAAAAWV0YfQ==.nM3Nq");
       },
       [](const KZMD& md, const std::string& what) {
         EXPECT_EQ(md.ReplyToQ[0], 0) << what << ": never a cut name";
         EXPECT_EQ(md.MsgType, KZMT_REQUEST) << what;
       }},
      {"a reply-to queue with a control character",
       [](amqp_basic_properties_t& p) {
         p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
         p.reply_to = amqp_cstring_bytes("Q\n1");
       },
       [](const KZMD& md, const std::string& what) { EXPECT_EQ(md.ReplyToQ[0], 0) << what; }},
  };
  for (const Case& c : cases) {
    amqp_basic_properties_t p{};
    c.set(p);
    KZMD md = kztest::md_fresh();
    decode_md(p, false, md);
    c.check(md, c.what);
  }
}

// The end of the Expiry (a command request's deadline) and what is left of it.
TEST(MessageDescriptorCodec, ExpiryCountsFromThePutTime) {
  KZMD md = kztest::md_fresh();
  put(md.PutDate, "20240101");
  put(md.PutTime, "12000000");
  md.Expiry = 600;                                                         // a minute
  const auto put_at = std::chrono::system_clock::from_time_t(1704110400);  // 2024-01-01 12:00 UTC
  EXPECT_EQ(kz::broker::amqp::expiry_left(md, put_at), 600);
  EXPECT_EQ(kz::broker::amqp::expiry_left(md, put_at + std::chrono::seconds(20)), 400);
  EXPECT_EQ(kz::broker::amqp::expiry_left(md, put_at + std::chrono::hours(1)), 1) << "never 0 or below";
  EXPECT_EQ(kz::broker::amqp::expires_at(md), put_at + std::chrono::minutes(1));
  KZMD unstamped = md;
  put(unstamped.PutDate, "        ");
  EXPECT_EQ(kz::broker::amqp::expires_at(unstamped), std::nullopt) << "no put time";
  md.Expiry = KZEI_UNLIMITED;
  EXPECT_EQ(kz::broker::amqp::expiry_left(md, put_at), KZEI_UNLIMITED);
  EXPECT_EQ(kz::broker::amqp::expires_at(md), std::nullopt);
}

}  // namespace
