#include "broker/amqp/properties.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace kz::broker::amqp {

namespace {

// Character fields travel as given, trailing zero bytes dropped, and come
// back zero-padded: lossless whether a program pads with blanks or zeros.
std::string_view text_of(const void* field, size_t size) {
  const char* p = static_cast<const char*>(field);
  while (size > 0 && p[size - 1] == '\0') --size;
  return {p, size};
}
template <size_t N>
std::string text_of(const KZCHAR (&field)[N]) {
  return std::string(text_of(field, N));
}

void set_text(void* field, size_t size, std::string_view s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), std::min(size, s.size()));
}
template <size_t N>
void set_text(KZCHAR (&field)[N], std::string_view s) {
  set_text(field, N, s);
}

template <size_t N>
bool all_zero(const KZBYTE (&field)[N]) {
  for (KZBYTE b : field)
    if (b) return false;
  return true;
}

std::string hex(const KZBYTE* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ours are 48 hex digits; an identifier set by another client keeps its
// first 24 bytes as they are.
template <size_t N>
void unhex(KZBYTE (&field)[N], std::string_view s) {
  std::memset(field, 0, N);
  bool is_hex = s.size() == 2 * N;
  for (size_t i = 0; is_hex && i < s.size(); ++i) is_hex = nibble(s[i]) >= 0;
  if (!is_hex) {
    std::memcpy(field, s.data(), std::min(N, s.size()));
    return;
  }
  for (size_t i = 0; i < N; ++i)
    field[i] = static_cast<KZBYTE>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
}

// The headers that carry what AMQP has no property for. One table drives
// both directions.
enum class Kind { Int, Text, Bytes };
struct HeaderField {
  const char* name;
  Kind kind;
  size_t offset;
  size_t size;
};
#define KZ_FIELD(name, kind, member) \
  HeaderField { name, kind, offsetof(KZMD, member), sizeof(KZMD::member) }
constexpr HeaderField kHeaders[] = {
    KZ_FIELD("kz-report", Kind::Int, Report),
    KZ_FIELD("kz-msg-type", Kind::Int, MsgType),
    KZ_FIELD("kz-feedback", Kind::Int, Feedback),
    KZ_FIELD("kz-encoding", Kind::Int, Encoding),
    KZ_FIELD("kz-ccsid", Kind::Int, CodedCharSetId),
    KZ_FIELD("kz-format", Kind::Text, Format),
    KZ_FIELD("kz-reply-to-qmgr", Kind::Text, ReplyToQMgr),
    KZ_FIELD("kz-accounting-token", Kind::Bytes, AccountingToken),
    KZ_FIELD("kz-appl-identity", Kind::Text, ApplIdentityData),
    KZ_FIELD("kz-put-appl-type", Kind::Int, PutApplType),
    KZ_FIELD("kz-put-date", Kind::Text, PutDate),
    KZ_FIELD("kz-put-time", Kind::Text, PutTime),
    KZ_FIELD("kz-appl-origin", Kind::Text, ApplOriginData),
};
#undef KZ_FIELD

// Seconds since the epoch of a UTC "YYYYMMDD" "HHMMSSTH", with hundredths.
std::optional<double> put_seconds(const KZMD& md) {
  int v[8];
  for (int i = 0; i < 8; ++i) {
    if (md.PutDate[i] < '0' || md.PutDate[i] > '9' || md.PutTime[i] < '0' || md.PutTime[i] > '9')
      return std::nullopt;
  }
  auto num = [](const KZCHAR* p, int n) {
    int r = 0;
    for (int i = 0; i < n; ++i) r = r * 10 + (p[i] - '0');
    return r;
  };
  v[0] = num(md.PutDate, 4);
  v[1] = num(md.PutDate + 4, 2);
  v[2] = num(md.PutDate + 6, 2);
  v[3] = num(md.PutTime, 2);
  v[4] = num(md.PutTime + 2, 2);
  v[5] = num(md.PutTime + 4, 2);
  v[6] = num(md.PutTime + 6, 2);
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  return static_cast<double>(timegm(&tm)) + v[6] / 100.0;
}

}  // namespace

amqp_bytes_t EncodedProperties::keep(std::string s) {
  strings_.push_back(std::move(s));
  return amqp_bytes_t{strings_.back().size(), strings_.back().data()};
}

void encode_md(const KZMD& md, const std::string& user, EncodedProperties& out) {
  amqp_basic_properties_t& p = out.props_;
  p = amqp_basic_properties_t{};
  p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_PRIORITY_FLAG;
  p.delivery_mode =
      md.Persistence == KZPER_PERSISTENT ? AMQP_DELIVERY_PERSISTENT : AMQP_DELIVERY_NONPERSISTENT;
  p.priority = static_cast<uint8_t>(md.Priority < 0 ? 0 : md.Priority);
  if (!all_zero(md.MsgId)) {
    p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    p.message_id = out.keep(hex(md.MsgId, sizeof md.MsgId));
  }
  if (!all_zero(md.CorrelId)) {
    p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    p.correlation_id = out.keep(hex(md.CorrelId, sizeof md.CorrelId));
  }
  if (std::string r = text_of(md.ReplyToQ); !r.empty()) {
    p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    p.reply_to = out.keep(std::move(r));
  }
  if (md.Expiry > 0) {
    p._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    p.expiration = out.keep(std::to_string(int64_t{md.Expiry} * 100));  // milliseconds
  }
  if (std::string a = text_of(md.PutApplName); !a.empty()) {
    p._flags |= AMQP_BASIC_APP_ID_FLAG;
    p.app_id = out.keep(std::move(a));
  }
  if (!user.empty()) {
    p._flags |= AMQP_BASIC_USER_ID_FLAG;
    p.user_id = out.keep(user);
  }
  if (auto s = put_seconds(md)) {
    p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    p.timestamp = static_cast<uint64_t>(*s);
  }

  for (const HeaderField& h : kHeaders) {
    const char* field = reinterpret_cast<const char*>(&md) + h.offset;
    if (h.kind == Kind::Int) {
      KZLONG v;
      std::memcpy(&v, field, sizeof v);
      if (v != 0) out.headers_.int32(h.name, v);
      continue;
    }
    std::string_view t = text_of(field, h.size);
    if (t.empty()) continue;
    if (h.kind == Kind::Bytes)
      out.headers_.bytes(h.name, t);
    else
      out.headers_.text(h.name, t);
  }
  if (!out.headers_.empty()) {
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    p.headers = out.headers_.get();
  }
}

void decode_md(const amqp_basic_properties_t& p, bool redelivered, KZMD& md) {
  const auto has = [&](amqp_flags_t flag) { return (p._flags & flag) != 0; };
  md.Persistence = has(AMQP_BASIC_DELIVERY_MODE_FLAG) && p.delivery_mode == AMQP_DELIVERY_PERSISTENT
                       ? KZPER_PERSISTENT
                       : KZPER_NOT_PERSISTENT;
  md.Priority = has(AMQP_BASIC_PRIORITY_FLAG) ? std::min<KZLONG>(p.priority, 9) : 0;
  unhex(md.MsgId, has(AMQP_BASIC_MESSAGE_ID_FLAG) ? view_of(p.message_id) : "");
  unhex(md.CorrelId, has(AMQP_BASIC_CORRELATION_ID_FLAG) ? view_of(p.correlation_id) : "");
  set_text(md.ReplyToQ, has(AMQP_BASIC_REPLY_TO_FLAG) ? view_of(p.reply_to) : "");
  set_text(md.PutApplName, has(AMQP_BASIC_APP_ID_FLAG) ? view_of(p.app_id) : "");
  set_text(md.UserIdentifier, has(AMQP_BASIC_USER_ID_FLAG) ? view_of(p.user_id) : "");
  md.Expiry = KZEI_UNLIMITED;
  if (has(AMQP_BASIC_EXPIRATION_FLAG)) {
    int64_t ms = 0;
    for (char c : view_of(p.expiration)) {
      if (c < '0' || c > '9' || ms > (int64_t{1} << 40)) break;
      ms = ms * 10 + (c - '0');
    }
    md.Expiry = static_cast<KZLONG>(std::clamp<int64_t>(ms / 100, 1, INT32_MAX));
  }

  const amqp_table_t none{0, nullptr};
  const amqp_table_t& headers = has(AMQP_BASIC_HEADERS_FLAG) ? p.headers : none;
  for (const HeaderField& h : kHeaders) {
    char* field = reinterpret_cast<char*>(&md) + h.offset;
    const amqp_field_value_t* v = find_field(headers, h.name);
    if (h.kind == Kind::Int) {
      const KZLONG value = static_cast<KZLONG>(int_value(v).value_or(0));
      std::memcpy(field, &value, sizeof value);
      continue;
    }
    set_text(field, h.size, text_value(v).value_or(""));
  }
  md.BackoutCount = redelivered ? 1 : 0;
  if (auto n = int_value(find_field(headers, "x-delivery-count")))
    md.BackoutCount = static_cast<KZLONG>(std::clamp<int64_t>(*n, 0, INT32_MAX));
}

std::optional<std::chrono::system_clock::time_point> expires_at(const KZMD& md) {
  if (md.Expiry <= 0) return std::nullopt;
  const auto put = put_seconds(md);
  if (!put) return std::nullopt;
  const auto since_epoch = std::chrono::duration<double>(*put + md.Expiry / 10.0);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

KZLONG expiry_left(const KZMD& md, std::chrono::system_clock::time_point now) {
  const auto end = expires_at(md);
  if (!end) return md.Expiry;
  const double left = std::chrono::duration<double>(*end - now).count() * 10;
  return static_cast<KZLONG>(std::clamp(left, 1.0, static_cast<double>(md.Expiry)));
}

}  // namespace kz::broker::amqp
