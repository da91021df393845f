#include "wire/admin_message.h"

#include <cstring>

namespace kz::wire::admin {

namespace {

std::string escape_message(const KZCFH& header, std::string_view text) {
  std::string out(KZADMIN_ESCAPE_FIXED_LEN + (text.size() + 3) / 4 * 4, '\0');
  kzadmin_put_escape(out.data(), header, text.data(), static_cast<KZLONG>(text.size()));
  return out;
}

std::string_view without_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Why a walk over a whole (a message, a reply) stopped short; nothing when it did not.
std::optional<std::string> walk_damage(const KZADMIN_WALK& w, std::string_view whole) {
  if (w.damage == KZADMIN_TRUNCATED) return "parameter is truncated";
  if (w.damage == KZADMIN_BAD_LENGTH)
    return "parameter length does not fit the " + std::string(whole);
  return std::nullopt;
}

Request refuse(std::string why) { return {{}, Refusal{Refusal::Kind::BadRequest, std::move(why)}}; }

Request refuse(Refusal::Kind kind, int32_t number) { return {{}, Refusal{kind, {}, number}}; }

// The escape type or the text of a request, as the walk hands them on; the
// refusal when the parameter is not one of them or is damaged.
std::optional<std::string> take_parameter(const KZADMIN_PARM& p,
                                          std::optional<int32_t>& escape_type,
                                          std::optional<std::string_view>& text) {
  if (p.type == KZCFT_INTEGER) {
    KZCFIN in;
    if (p.length != KZCFIN_LEN || kzadmin_integer(&p, &in) != KZADMIN_SOUND)
      return "integer parameter is damaged";
    if (in.Parameter != KZPA_ESCAPE_TYPE) return "unexpected integer parameter";
    escape_type = in.Value;
    return std::nullopt;
  }
  if (p.type == KZCFT_STRING) {
    KZCFST st;
    const char* at = nullptr;
    switch (kzadmin_string(&p, &st, &at)) {
      case KZADMIN_SOUND: break;
      case KZADMIN_SHORT: return "string parameter is damaged";
      default: return "string length does not fit its parameter";
    }
    if (st.Parameter != KZCA_ESCAPE_TEXT) return "unexpected string parameter";
    text = std::string_view(at, static_cast<size_t>(st.StringLength));
    return std::nullopt;
  }
  return "unexpected parameter type " + std::to_string(p.type);
}

}  // namespace

std::string encode_request(std::string_view text) {
  return escape_message(kzadmin_request_header(), text);
}

Request decode_request(const KZMD& md, std::string_view body) {
  if (std::memcmp(md.Format, KZADMIN_FORMAT, 8) != 0) return refuse("format is not KZADMIN");
  if (md.MsgType != KZMT_REQUEST) return refuse("message is not a request");
  if (md.Encoding != KZENC_NATIVE) return refuse("encoding is not 546");

  KZADMIN_WALK w;
  KZCFH h;
  if (!kzadmin_walk_start(&w, &h, body.data(), static_cast<int64_t>(body.size())))
    return refuse("header is truncated");
  if (h.Type != KZCFT_COMMAND || h.StrucLength != KZCFH_LEN) return refuse("header is damaged");
  if (h.Command != KZCMD_ESCAPE) return refuse(Refusal::Kind::CommandNumber, h.Command);
  if (h.Control != KZCFC_LAST) return refuse("a request must be a single message");
  if (h.ParameterCount < 0 || h.ParameterCount > KZADMIN_MAX_PARAMETERS)
    return refuse("parameter count is not valid");

  std::optional<int32_t> escape_type;
  std::optional<std::string_view> text;
  KZADMIN_PARM p;
  while (kzadmin_walk_next(&w, &p) == 1)
    if (auto why = take_parameter(p, escape_type, text)) return refuse(std::move(*why));
  if (auto why = walk_damage(w, "message")) return refuse(std::move(*why));
  if (w.offset != static_cast<int64_t>(body.size())) return refuse("message length does not add up");
  if (!escape_type) return refuse("escape type is missing");
  if (*escape_type != KZET_KZSC) return refuse(Refusal::Kind::EscapeType, *escape_type);
  if (!text) return refuse("command text is missing");
  return Request{std::string(without_blanks(*text)), std::nullopt};
}

std::string encode_reply(const Reply& reply) {
  return escape_message(
      kzadmin_reply_header(reply.seq, reply.last ? 1 : 0, reply.compcode, reply.reason),
      reply.line);
}

std::optional<Reply> decode_reply(std::string_view body, std::string& why) {
  KZADMIN_WALK w;
  KZCFH h;
  if (!kzadmin_walk_start(&w, &h, body.data(), static_cast<int64_t>(body.size()))) {
    why = "reply is shorter than its header";
    return std::nullopt;
  }
  if (h.Type != KZCFT_RESPONSE || h.StrucLength != KZCFH_LEN || h.Command != KZCMD_ESCAPE) {
    why = "reply header is not an escape response";
    return std::nullopt;
  }
  Reply r{h.MsgSeqNumber, h.Control == KZCFC_LAST, h.CompCode, h.Reason, {}};
  // The line is the first string parameter; the integer one only names the language.
  bool have_line = false;
  KZADMIN_PARM p;
  while (kzadmin_walk_next(&w, &p) == 1) {
    if (p.type != KZCFT_STRING || have_line) continue;
    KZCFST st;
    const char* at = nullptr;
    switch (kzadmin_string(&p, &st, &at)) {
      case KZADMIN_SOUND: break;
      case KZADMIN_SHORT: why = "string parameter is damaged"; return std::nullopt;
      default: why = "string length does not fit its parameter"; return std::nullopt;
    }
    r.line = std::string(without_blanks(std::string_view(at, static_cast<size_t>(st.StringLength))));
    have_line = true;
  }
  if (auto damage = walk_damage(w, "reply")) {
    why = std::move(*damage);
    return std::nullopt;
  }
  if (!have_line) {
    why = "reply carries no line";
    return std::nullopt;
  }
  return r;
}

KZMD request_descriptor(std::string_view reply_queue) {
  KZMD md;
  kzadmin_request_md(&md, reply_queue.data(), reply_queue.size());
  return md;
}

KZMD reply_descriptor(const KZMD& request) {
  KZMD md;
  kzadmin_md(&md, KZMT_REPLY);
  std::memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
  return md;
}

std::string reply_queue(const KZMD& request) {
  std::string_view q(reinterpret_cast<const char*>(request.ReplyToQ), sizeof request.ReplyToQ);
  q = q.substr(0, q.find('\0'));
  return std::string(without_blanks(q));
}

}  // namespace kz::wire::admin
