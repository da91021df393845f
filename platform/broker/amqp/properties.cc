#include "broker/amqp/properties.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <openssl/evp.h>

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

// Text longer than the field is cut, and a field filled completely has no terminating zero. An
// empty view clears the field.
void set_text(void* field, size_t size, std::string_view s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), std::min(size, s.size()));
}
template <size_t N>
void set_text(KZCHAR (&field)[N], std::string_view s) {
  set_text(field, N, s);
}

// An identifier of zeros counts as not set, and encode_md then leaves its property out.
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

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Names as AMQP applications use them: trailing zeros dropped,
// and the blanks of a field filled to its end with them. Such a field is
// named in the kz-blank-padded header, so that a program gets it back byte
// for byte.
struct Trimmed {
  std::string_view text;
  bool blank_padded = false;
};
Trimmed trim(const void* field, size_t size) {
  const char* p = static_cast<const char*>(field);
  size_t n = size;
  while (n > 0 && p[n - 1] == '\0') --n;
  if (n < size) return {{p, n}, false};
  while (n > 0 && p[n - 1] == ' ') --n;
  return {{p, n}, n < size};
}

constexpr char kBlankPadded[] = "kz-blank-padded";

bool listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Zero-padded, or blank-padded where the sender's field was.
void set_padded(void* field, size_t size, std::string_view s, bool blank_padded) {
  set_text(field, size, s);
  if (blank_padded && s.size() < size)
    std::memset(static_cast<char*>(field) + s.size(), ' ', size - s.size());
}

// Identifiers. Ours go as text when they are printable text, trailing zeros
// dropped (blanks kept: an application copies an id into its reply as it
// is, and the blank-padded one comes back the same), else as 48 lower-case
// hex digits. Another application's come back as they
// went: text up to 24 characters as it is; a UUID in its 16 bytes, with a
// mark after them; any other id (longer, or with other characters) as 20
// bytes of its SHA-256 and a mark, remembered for a while so that a reply
// this process puts with it carries the original text.
constexpr size_t kIdSize = 24;
constexpr KZBYTE kUuidMark[7] = {0xff, 'u', 'u', 'i', 'd', 0, 0};  // then 0 lower, 1 upper case
constexpr KZBYTE kDigestMark[4] = {0xff, 'l', 'n', 'g'};
constexpr size_t kRemembered = 4096;

class LongIds {
 public:
  void remember(const KZBYTE* id, std::string_view text) {
    std::lock_guard lock(mu_);
    std::string key(reinterpret_cast<const char*>(id), kIdSize);
    if (texts_.count(key)) return;
    if (order_.size() >= kRemembered) {
      texts_.erase(order_.front());
      order_.pop_front();
    }
    texts_.emplace(key, text);
    order_.push_back(std::move(key));
  }
  std::optional<std::string> text(const KZBYTE* id) {
    std::lock_guard lock(mu_);
    auto it = texts_.find(std::string(reinterpret_cast<const char*>(id), kIdSize));
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> texts_;
  std::deque<std::string> order_;
};
LongIds& long_ids() {
  static LongIds ids;
  return ids;
}

// The UUID form 8-4-4-4-12, in one case throughout.
bool is_uuid(std::string_view s, bool& upper) {
  if (s.size() != 36) return false;
  bool lower_seen = false, upper_seen = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      continue;
    }
    if (nibble(s[i]) < 0) return false;
    lower_seen |= s[i] >= 'a' && s[i] <= 'f';
    upper_seen |= s[i] >= 'A' && s[i] <= 'F';
  }
  upper = upper_seen;
  return !(lower_seen && upper_seen);
}

std::optional<std::string> encode_id(const KZBYTE (&id)[kIdSize]) {
  if (all_zero(id)) return std::nullopt;
  if (std::memcmp(id + 16, kUuidMark, sizeof kUuidMark) == 0 && id[23] <= 1) {
    std::string h = hex(id, 16);
    if (id[23] == 1) std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
           '-' + h.substr(20);
  }
  if (std::memcmp(id + 20, kDigestMark, sizeof kDigestMark) == 0) {
    if (auto text = long_ids().text(id)) return text;
  }
  if (std::string_view t = text_of(id, kIdSize); printable(t)) return std::string(t);
  return hex(id, kIdSize);
}

void decode_id(std::string_view s, KZBYTE (&id)[kIdSize]) {
  std::memset(id, 0, kIdSize);
  if (s.empty()) return;
  const bool ours = s.size() == 2 * kIdSize && std::all_of(s.begin(), s.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
  if (ours) {
    for (size_t i = 0; i < kIdSize; ++i)
      id[i] = static_cast<KZBYTE>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return;
  }
  if (bool upper = false; is_uuid(s, upper)) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += 2) {
      if (s[i] == '-') ++i;
      id[n++] = static_cast<KZBYTE>(nibble(s[i]) << 4 | nibble(s[i + 1]));
    }
    std::memcpy(id + 16, kUuidMark, sizeof kUuidMark);
    id[23] = upper ? 1 : 0;
    return;
  }
  if (s.size() <= kIdSize && printable(s)) {
    std::memcpy(id, s.data(), s.size());
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha256(), nullptr);
  std::memcpy(id, digest, 20);
  std::memcpy(id + 20, kDigestMark, sizeof kDigestMark);
  long_ids().remember(id, s);
}

// Format and character set where AMQP applications have a common name for
// them: the string format is text/plain, and a CCSID goes as the charset
// name in content_encoding (as AMQP libraries put it). The first row of a
// CCSID is the name sent; the others are read too.
constexpr char kStringFormat[] = "KZSTR   ";
struct Charset {
  KZLONG ccsid;
  const char* name;
};
constexpr Charset kCharsets[] = {
    {1208, "utf-8"},   {1208, "utf8"},         {819, "iso-8859-1"},  {819, "latin1"},
    {819, "latin-1"},  {367, "us-ascii"},      {367, "ascii"},       {1252, "windows-1252"},
    {1252, "cp1252"},
};

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::optional<KZLONG> ccsid_of(std::string_view name) {
  const std::string n = lower(strip(name));
  for (const Charset& c : kCharsets)
    if (n == c.name) return c.ccsid;
  return std::nullopt;
}
const char* charset_of(KZLONG ccsid) {
  for (const Charset& c : kCharsets)
    if (c.ccsid == ccsid) return c.name;
  return nullptr;
}

// A content type's media type says whether the body is text; its charset
// parameter names the character set.
struct ContentType {
  bool text = false;
  std::optional<KZLONG> ccsid;
};
ContentType parse_content_type(std::string_view v) {
  ContentType ct;
  const size_t semi = v.find(';');
  const std::string media = lower(strip(v.substr(0, semi)));
  ct.text = media.rfind("text/", 0) == 0 || media == "application/json" ||
            media == "application/xml";
  for (std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi + 1);
       !rest.empty();) {
    const size_t next = rest.find(';');
    const std::string_view param = rest.substr(0, next);
    if (const size_t eq = param.find('='); eq != std::string_view::npos &&
                                           lower(strip(param.substr(0, eq))) == "charset")
      ct.ccsid = ccsid_of(param.substr(eq + 1));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return ct;
}

// A timestamp (seconds, UTC) as PutDate and PutTime; none past year 9999.
bool set_put_time(uint64_t seconds, KZMD& md) {
  if (seconds >= 253402300800u) return false;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::memcpy(md.PutDate, buf, 8);
  std::memcpy(md.PutTime, buf + 8, 8);
  return true;
}

// The headers that carry what AMQP has no property for. One table drives
// both directions.
enum class Kind { Int, Text, Bytes, Name };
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
    KZ_FIELD("kz-reply-to-qmgr", Kind::Name, ReplyToQMgr),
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
  // A single character that is not a digit, as in a blank field, means there is no put time.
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
  // The time "14300725" becomes 14:30:07 plus 0.25 seconds. tm counts years from 1900 and months
  // from 0, and timegm reads it as UTC, where mktime would apply the local time zone.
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

// The result points at the stored string, so it is of use only while this object lives.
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
  std::string blank_padded;
  auto padded = [&](const char* name) {
    blank_padded += (blank_padded.empty() ? "" : ",") + std::string(name);
  };
  if (auto id = encode_id(md.MsgId)) {
    p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    p.message_id = out.keep(std::move(*id));
  }
  if (auto id = encode_id(md.CorrelId)) {
    p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    p.correlation_id = out.keep(std::move(*id));
  }
  const Trimmed reply_to = trim(md.ReplyToQ, sizeof md.ReplyToQ);
  if (!reply_to.text.empty()) {
    p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    p.reply_to = out.keep(std::string(reply_to.text));
  }
  if (reply_to.blank_padded) padded("reply-to");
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
  if (std::memcmp(md.Format, kStringFormat, sizeof md.Format) == 0) {
    p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    p.content_type = out.keep("text/plain");
  }
  if (const char* charset = charset_of(md.CodedCharSetId)) {
    p._flags |= AMQP_BASIC_CONTENT_ENCODING_FLAG;
    p.content_encoding = out.keep(charset);
  }

  for (const HeaderField& h : kHeaders) {
    const char* field = reinterpret_cast<const char*>(&md) + h.offset;
    if (h.kind == Kind::Int) {
      KZLONG v;
      std::memcpy(&v, field, sizeof v);
      // A reply-to queue makes a request of a message without a type.
      const bool said = v != 0 || (field == reinterpret_cast<const char*>(&md.MsgType) &&
                                   (!reply_to.text.empty() || reply_to.blank_padded));
      if (said) out.headers_.int32(h.name, v);
      continue;
    }
    if (h.kind == Kind::Name) {
      const Trimmed t = trim(field, h.size);
      if (!t.text.empty()) out.headers_.text(h.name, t.text);
      if (t.blank_padded) padded(h.name);
      continue;
    }
    std::string_view t = text_of(field, h.size);
    if (t.empty()) continue;
    if (h.kind == Kind::Bytes)
      out.headers_.bytes(h.name, t);
    else
      out.headers_.text(h.name, t);
  }
  if (!blank_padded.empty()) out.headers_.text(kBlankPadded, blank_padded);
  if (!out.headers_.empty()) {
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    p.headers = out.headers_.get();
  }
}

void decode_md(const amqp_basic_properties_t& p, bool redelivered, KZMD& md) {
  const auto has = [&](amqp_flags_t flag) { return (p._flags & flag) != 0; };
  const amqp_table_t none{0, nullptr};
  const amqp_table_t& headers = has(AMQP_BASIC_HEADERS_FLAG) ? p.headers : none;
  const std::string_view blank_padded = text_value(find_field(headers, kBlankPadded)).value_or("");
  const auto padded = [&](std::string_view name) { return listed(blank_padded, name); };

  md.Persistence = has(AMQP_BASIC_DELIVERY_MODE_FLAG) && p.delivery_mode == AMQP_DELIVERY_PERSISTENT
                       ? KZPER_PERSISTENT
                       : KZPER_NOT_PERSISTENT;
  md.Priority = has(AMQP_BASIC_PRIORITY_FLAG) ? std::min<KZLONG>(p.priority, 9) : 0;
  decode_id(has(AMQP_BASIC_MESSAGE_ID_FLAG) ? view_of(p.message_id) : "", md.MsgId);
  decode_id(has(AMQP_BASIC_CORRELATION_ID_FLAG) ? view_of(p.correlation_id) : "", md.CorrelId);
  // A queue name that does not fit, or is no name, is not cut into another.
  const std::string_view reply_to = has(AMQP_BASIC_REPLY_TO_FLAG) ? view_of(p.reply_to) : "";
  const bool fits = reply_to.size() <= sizeof md.ReplyToQ && printable(reply_to);
  set_padded(md.ReplyToQ, sizeof md.ReplyToQ, fits ? reply_to : "", padded("reply-to"));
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

  for (const HeaderField& h : kHeaders) {
    char* field = reinterpret_cast<char*>(&md) + h.offset;
    const amqp_field_value_t* v = find_field(headers, h.name);
    if (h.kind == Kind::Int) {
      const KZLONG value = static_cast<KZLONG>(int_value(v).value_or(0));
      std::memcpy(field, &value, sizeof value);
      continue;
    }
    set_padded(field, h.size, text_value(v).value_or(""), h.kind == Kind::Name && padded(h.name));
  }
  // What an application that knows no kz- header says in AMQP's own terms.
  if (!find_field(headers, "kz-msg-type") && !reply_to.empty()) md.MsgType = KZMT_REQUEST;
  const ContentType type =
      parse_content_type(has(AMQP_BASIC_CONTENT_TYPE_FLAG) ? view_of(p.content_type) : "");
  if (!find_field(headers, "kz-format") && type.text)
    std::memcpy(md.Format, kStringFormat, sizeof md.Format);
  if (!find_field(headers, "kz-ccsid")) {
    std::optional<KZLONG> ccsid = type.ccsid;
    if (has(AMQP_BASIC_CONTENT_ENCODING_FLAG))
      if (auto named = ccsid_of(view_of(p.content_encoding))) ccsid = named;
    md.CodedCharSetId = ccsid.value_or(0);
  }
  if (!find_field(headers, "kz-put-date") && !find_field(headers, "kz-put-time") &&
      has(AMQP_BASIC_TIMESTAMP_FLAG))
    set_put_time(p.timestamp, md);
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
