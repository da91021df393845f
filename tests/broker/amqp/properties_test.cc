// The message descriptor codec: every field there and back through the
// AMQP wire encoding of basic properties, and what other clients see.
#include "broker/amqp/properties.h"

#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records.h"

namespace {

using kz::broker::amqp::decode_md;
using kz::broker::amqp::encode_md;
using kz::broker::amqp::EncodedProperties;

template <size_t N>
void put(KZCHAR (&field)[N], std::string_view s) {
  std::memcpy(field, s.data(), std::min(N, s.size()));
}

// md encoded as a publish sends it, and decoded as a get receives it; the
// decoded properties point into this (its pool and its bytes).
class Wire {
 public:
  Wire(const KZMD& md, const std::string& user, bool redelivered) {
    init_amqp_pool(&pool_, 4096);
    EncodedProperties props;
    encode_md(md, user, props);
    amqp_basic_properties_t copy = props.get();
    int n = amqp_encode_properties(AMQP_BASIC_CLASS, &copy, amqp_bytes_t{buf_.size(), buf_.data()});
    EXPECT_GT(n, 0);
    void* decoded = nullptr;
    EXPECT_EQ(amqp_decode_properties(AMQP_BASIC_CLASS, &pool_,
                                     amqp_bytes_t{static_cast<size_t>(n), buf_.data()}, &decoded),
              0);
    props_ = *static_cast<amqp_basic_properties_t*>(decoded);
    md_ = kztest::md_fresh();
    decode_md(props_, redelivered, md_);
  }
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
  EXPECT_EQ(kz_headers, 13) << "the fields AMQP has no property for";
}

TEST(MessageDescriptorCodec, LeavesZeroFieldsOut) {
  Wire wire(kztest::md_fresh(), "", false);
  const amqp_basic_properties_t& p = wire.props();
  EXPECT_EQ(p._flags, AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_PRIORITY_FLAG);
  EXPECT_EQ(p.delivery_mode, AMQP_DELIVERY_NONPERSISTENT);
}

// What a message put by another AMQP client turns into.
TEST(MessageDescriptorCodec, ReadsForeignMessages) {
  amqp_basic_properties_t p{};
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
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md.MsgId), 8), "order-42");
  EXPECT_EQ(md.MsgId[8], 0);
  EXPECT_EQ(md.Expiry, 12) << "tenths of a second";
  EXPECT_EQ(md.BackoutCount, 3) << "the quorum queue's count wins over the flag";
  EXPECT_EQ(md.MsgType, KZMT_REPLY);
  EXPECT_EQ(md.Persistence, KZPER_NOT_PERSISTENT);

  KZMD plain = kztest::md_fresh();
  amqp_basic_properties_t none{};
  decode_md(none, true, plain);
  EXPECT_EQ(plain.BackoutCount, 1) << "redelivered";
  EXPECT_EQ(plain.Expiry, KZEI_UNLIMITED);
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
