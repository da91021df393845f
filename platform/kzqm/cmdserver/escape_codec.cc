#include "escape_codec.h"

#include <cstring>

namespace kzqm::escape {

namespace {

int32_t field(std::string_view body, size_t offset) {
  int32_t v;
  std::memcpy(&v, body.data() + offset, sizeof v);
  return v;
}

void append(std::string& out, int32_t v) {
  char b[4];
  std::memcpy(b, &v, sizeof b);
  out.append(b, sizeof b);
}

Request fail(kzsc::Message m) { return Request{{}, std::move(m)}; }

}  // namespace

Request decode_request(const KZMD& md, std::string_view body) {
  if (std::memcmp(md.Format, kFormat, 8) != 0) return fail(kzsc::msg_bad_request("format is not KZADMIN"));
  if (md.MsgType != KZMT_REQUEST) return fail(kzsc::msg_bad_request("message is not a request"));
  if (md.Encoding != KZENC_NATIVE) return fail(kzsc::msg_bad_request("encoding is not 546"));
  if (body.size() < kHeaderLen) return fail(kzsc::msg_bad_request("header is truncated"));

  Header h;
  std::memcpy(&h, body.data(), sizeof h);
  if (h.type != kTypeCommand || h.struc_length != kHeaderLen)
    return fail(kzsc::msg_bad_request("header is damaged"));
  if (h.command != kCommandEscape) return fail(kzsc::msg_bad_command_number(h.command));
  if (h.control != kControlLast)
    return fail(kzsc::msg_bad_request("a request must be a single message"));
  if (h.parameter_count < 0 || h.parameter_count > 64)
    return fail(kzsc::msg_bad_request("parameter count is not valid"));

  std::optional<int32_t> escape_type;
  std::optional<std::string_view> text;
  size_t at = kHeaderLen;
  for (int32_t i = 0; i < h.parameter_count; ++i) {
    if (body.size() - at < 8) return fail(kzsc::msg_bad_request("parameter is truncated"));
    int32_t type = field(body, at);
    int32_t len = field(body, at + 4);
    // Lengths are checked against what arrived before anything is read past them.
    if (len < 8 || static_cast<size_t>(len) > body.size() - at)
      return fail(kzsc::msg_bad_request("parameter length does not fit the message"));
    if (type == kTypeInteger) {
      if (len != kIntegerLen) return fail(kzsc::msg_bad_request("integer parameter is damaged"));
      if (field(body, at + 8) != kParamEscapeType)
        return fail(kzsc::msg_bad_request("unexpected integer parameter"));
      escape_type = field(body, at + 12);
    } else if (type == kTypeString) {
      if (len < kStringFixedLen) return fail(kzsc::msg_bad_request("string parameter is damaged"));
      int32_t slen = field(body, at + 16);
      if (slen < 0 || slen > len - kStringFixedLen)
        return fail(kzsc::msg_bad_request("string length does not fit its parameter"));
      if (field(body, at + 8) != kParamEscapeText)
        return fail(kzsc::msg_bad_request("unexpected string parameter"));
      text = body.substr(at + kStringFixedLen, static_cast<size_t>(slen));
    } else {
      return fail(kzsc::msg_bad_request("unexpected parameter type " + std::to_string(type)));
    }
    at += static_cast<size_t>(len);
  }
  if (at != body.size()) return fail(kzsc::msg_bad_request("message length does not add up"));
  if (!escape_type) return fail(kzsc::msg_bad_request("escape type is missing"));
  if (*escape_type != kEscapeKzsc) return fail(kzsc::msg_bad_escape_type(*escape_type));
  if (!text) return fail(kzsc::msg_bad_request("command text is missing"));

  std::string_view t = *text;
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return Request{std::string(t), std::nullopt};
}

std::string encode_reply(int32_t seq, bool last, int32_t compcode, int32_t reason,
                         std::string_view line) {
  const size_t padded = (line.size() + 3) / 4 * 4;
  std::string out;
  out.reserve(kHeaderLen + kIntegerLen + kStringFixedLen + padded);
  for (int32_t v : {int32_t{kTypeResponse}, int32_t{kHeaderLen}, int32_t{1},
                    int32_t{kCommandEscape}, seq, last ? int32_t{kControlLast} : int32_t{kControlMore},
                    compcode, reason, int32_t{2}})
    append(out, v);
  for (int32_t v : {int32_t{kTypeInteger}, int32_t{kIntegerLen}, int32_t{kParamEscapeType},
                    int32_t{kEscapeKzsc}})
    append(out, v);
  for (int32_t v : {int32_t{kTypeString}, static_cast<int32_t>(kStringFixedLen + padded),
                    int32_t{kParamEscapeText}, int32_t{0}, static_cast<int32_t>(padded)})
    append(out, v);
  out.append(line);
  out.append(padded - line.size(), ' ');
  return out;
}

KZMD reply_descriptor(const KZMD& request) {
  KZMD md;
  std::memset(&md, 0, sizeof md);
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 1;
  md.MsgType = KZMT_REPLY;
  md.Expiry = KZEI_UNLIMITED;
  md.Encoding = KZENC_NATIVE;
  std::memcpy(md.Format, kFormat, 8);
  md.Priority = KZPRI_AS_Q_DEF;
  md.Persistence = KZPER_NOT_PERSISTENT;
  std::memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
  return md;
}

std::string reply_queue(const KZMD& request) {
  std::string_view q(reinterpret_cast<const char*>(request.ReplyToQ), sizeof request.ReplyToQ);
  size_t end = q.find('\0');
  if (end != std::string_view::npos) q = q.substr(0, end);
  while (!q.empty() && q.back() == ' ') q.remove_suffix(1);
  return std::string(q);
}

}  // namespace kzqm::escape
