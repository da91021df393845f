/*
 * Turns a request message into command text, and one line of output into a reply body.
 * decode_request checks the descriptor first, then walks the body as 4-byte fields at byte
 * offsets. Its first failed check ends the work with the message to answer with, so a caller has
 * to look at error before using text. For the answer, encode_reply builds the body, while
 * reply_descriptor and reply_queue take the rest from the request's descriptor. No state is kept
 * between calls.
 */
#include "kzqm/cmdserver/escape_codec.h"

#include <cstring>

namespace kzqm::escape {

namespace {

// Copies the bytes because the offset need not be aligned for an int32_t. The caller must already
// know that four bytes are there.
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
  if (std::memcmp(md.Format, KZADMIN_FORMAT, 8) != 0) return fail(kzsc::msg_bad_request("format is not KZADMIN"));
  if (md.MsgType != KZMT_REQUEST) return fail(kzsc::msg_bad_request("message is not a request"));
  if (md.Encoding != KZENC_NATIVE) return fail(kzsc::msg_bad_request("encoding is not 546"));
  if (body.size() < KZCFH_LEN) return fail(kzsc::msg_bad_request("header is truncated"));

  KZCFH h;
  std::memcpy(&h, body.data(), sizeof h);
  if (h.Type != KZCFT_COMMAND || h.StrucLength != KZCFH_LEN)
    return fail(kzsc::msg_bad_request("header is damaged"));
  if (h.Command != KZCMD_ESCAPE) return fail(kzsc::msg_bad_command_number(h.Command));
  if (h.Control != KZCFC_LAST)
    return fail(kzsc::msg_bad_request("a request must be a single message"));
  if (h.ParameterCount < 0 || h.ParameterCount > KZADMIN_MAX_PARAMETERS)
    return fail(kzsc::msg_bad_request("parameter count is not valid"));

  std::optional<int32_t> escape_type;
  std::optional<std::string_view> text;
  size_t at = KZCFH_LEN;
  for (int32_t i = 0; i < h.ParameterCount; ++i) {
    // The subtraction cannot wrap: at starts at the header length, which the body is known to
    // hold, and grows only by lengths that fit what is left.
    if (body.size() - at < 8) return fail(kzsc::msg_bad_request("parameter is truncated"));
    int32_t type = field(body, at);
    int32_t len = field(body, at + 4);
    // Lengths are checked against what arrived before anything is read past them.
    if (len < 8 || static_cast<size_t>(len) > body.size() - at)
      return fail(kzsc::msg_bad_request("parameter length does not fit the message"));
    if (type == KZCFT_INTEGER) {
      if (len != KZCFIN_LEN) return fail(kzsc::msg_bad_request("integer parameter is damaged"));
      if (field(body, at + 8) != KZPA_ESCAPE_TYPE)
        return fail(kzsc::msg_bad_request("unexpected integer parameter"));
      escape_type = field(body, at + 12);
    } else if (type == KZCFT_STRING) {
      if (len < KZCFST_FIXED_LEN) return fail(kzsc::msg_bad_request("string parameter is damaged"));
      int32_t slen = field(body, at + 16);
      // Comparing with the room left after the fixed part avoids a sum that could overflow. With
      // len 28 and a fixed part of 20, slen may be 0 to 8.
      if (slen < 0 || slen > len - KZCFST_FIXED_LEN)
        return fail(kzsc::msg_bad_request("string length does not fit its parameter"));
      if (field(body, at + 8) != KZCA_ESCAPE_TEXT)
        return fail(kzsc::msg_bad_request("unexpected string parameter"));
      // A view into body, not a copy. A second text parameter replaces the first, and bytes
      // between slen and len are skipped.
      text = body.substr(at + KZCFST_FIXED_LEN, static_cast<size_t>(slen));
    } else {
      return fail(kzsc::msg_bad_request("unexpected parameter type " + std::to_string(type)));
    }
    at += static_cast<size_t>(len);
  }
  // Bytes beyond the counted parameters make the request invalid too.
  if (at != body.size()) return fail(kzsc::msg_bad_request("message length does not add up"));
  if (!escape_type) return fail(kzsc::msg_bad_request("escape type is missing"));
  if (*escape_type != KZET_KZSC) return fail(kzsc::msg_bad_escape_type(*escape_type));
  if (!text) return fail(kzsc::msg_bad_request("command text is missing"));

  // Text of blanks alone becomes an empty command, not an error. The copy on return lets the
  // result outlive body.
  std::string_view t = *text;
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return Request{std::string(t), std::nullopt};
}

std::string encode_reply(int32_t seq, bool last, int32_t compcode, int32_t reason,
                         std::string_view line) {
  // Rounds up to a multiple of 4: 5 bytes become 8, 8 stay 8 and 0 stay 0.
  const size_t padded = (line.size() + 3) / 4 * 4;
  std::string out;
  out.reserve(KZCFH_LEN + KZCFIN_LEN + KZCFST_FIXED_LEN + padded);
  for (int32_t v : {int32_t{KZCFT_RESPONSE}, int32_t{KZCFH_LEN}, int32_t{1},
                    int32_t{KZCMD_ESCAPE}, seq, last ? int32_t{KZCFC_LAST} : int32_t{KZCFC_NOT_LAST},
                    compcode, reason, int32_t{2}})
    append(out, v);
  for (int32_t v : {int32_t{KZCFT_INTEGER}, int32_t{KZCFIN_LEN}, int32_t{KZPA_ESCAPE_TYPE},
                    int32_t{KZET_KZSC}})
    append(out, v);
  // The string length is the padded one, so a reader gets the filling blanks as part of the text.
  for (int32_t v : {int32_t{KZCFT_STRING}, static_cast<int32_t>(KZCFST_FIXED_LEN + padded),
                    int32_t{KZCA_ESCAPE_TEXT}, int32_t{0}, static_cast<int32_t>(padded)})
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
  std::memcpy(md.Format, KZADMIN_FORMAT, 8);
  md.Priority = KZPRI_AS_Q_DEF;
  md.Persistence = KZPER_NOT_PERSISTENT;
  // The request's message id becomes the correlation id, by which the requester can match replies
  // to it.
  std::memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
  return md;
}

std::string reply_queue(const KZMD& request) {
  // The field has a fixed width and may lack a terminator, so the view is bounded by its size.
  // Cutting at the first zero comes before trimming: "ABC", two blanks, a zero and leftovers give
  // "ABC".
  std::string_view q(reinterpret_cast<const char*>(request.ReplyToQ), sizeof request.ReplyToQ);
  size_t end = q.find('\0');
  if (end != std::string_view::npos) q = q.substr(0, end);
  while (!q.empty() && q.back() == ' ') q.remove_suffix(1);
  return std::string(q);
}

}  // namespace kzqm::escape
