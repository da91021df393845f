/*
 * Converts between command text and the binary escape message: a fixed header followed by
 * parameters, each starting with its type and length. encode_request writes the header, an integer
 * parameter and a string parameter holding the text. decode_reply checks each parameter's length
 * against the body before stepping past it, and keeps the first string as the reply's line.
 */
#include "shell/admin_codec.h"

#include <cstring>

namespace kzshell {

namespace {

template <class Fixed>
void append(std::string& out, const Fixed& fixed) {
  out.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
}

// Copies with memcpy because body may not be aligned for Fixed; the caller must first check that
// the bytes are there.
template <class Fixed>
Fixed read_at(std::string_view body, size_t offset) {
  Fixed f;
  std::memcpy(&f, body.data() + offset, sizeof f);
  return f;
}

}  // namespace

std::string encode_request(std::string_view text) {
  std::string padded(text);
  // Rounds up to a multiple of 4: 9 bytes become (9 + 3) / 4 * 4 = 12, while 8 stay 8. Both length
  // fields below count the added blanks.
  padded.resize((padded.size() + 3) / 4 * 4, ' ');
  const auto n = static_cast<KZLONG>(padded.size());
  std::string out;
  append(out, KZCFH{KZCFT_COMMAND, KZCFH_LEN, 1, KZCMD_ESCAPE, 1, KZCFC_LAST, 0, 0, 2});
  append(out, KZCFIN{KZCFT_INTEGER, KZCFIN_LEN, KZPA_ESCAPE_TYPE, KZET_KZSC});
  append(out, KZCFST{KZCFT_STRING, KZCFST_FIXED_LEN + n, KZCA_ESCAPE_TEXT, 0, n});
  out += padded;
  return out;
}

std::optional<Reply> decode_reply(std::string_view body, std::string& why) {
  if (body.size() < KZCFH_LEN) {
    why = "reply is shorter than its header";
    return std::nullopt;
  }
  const auto h = read_at<KZCFH>(body, 0);
  if (h.Type != KZCFT_RESPONSE || h.StrucLength != KZCFH_LEN || h.Command != KZCMD_ESCAPE) {
    why = "reply header is not an escape response";
    return std::nullopt;
  }
  Reply r;
  r.seq = h.MsgSeqNumber;
  r.last = h.Control == KZCFC_LAST;
  r.compcode = h.CompCode;
  r.reason = h.Reason;
  // The line is the string parameter; the integer one only names the language.
  size_t at = KZCFH_LEN;
  bool have_line = false;
  for (KZLONG i = 0; i < h.ParameterCount; ++i) {
    // at never passes body.size(), so the subtraction cannot wrap.
    if (body.size() - at < 8) {
      why = "parameter is truncated";
      return std::nullopt;
    }
    const auto type = read_at<KZLONG>(body, at);
    const auto len = read_at<KZLONG>(body, at + 4);
    // The minimum of 8 rejects negative lengths before the cast and makes each pass advance.
    if (len < 8 || static_cast<size_t>(len) > body.size() - at) {
      why = "parameter length does not fit the reply";
      return std::nullopt;
    }
    if (type == KZCFT_STRING && !have_line) {
      if (len < KZCFST_FIXED_LEN) {
        why = "string parameter is damaged";
        return std::nullopt;
      }
      const auto st = read_at<KZCFST>(body, at);
      if (st.StringLength < 0 || st.StringLength > len - KZCFST_FIXED_LEN) {
        why = "string length does not fit its parameter";
        return std::nullopt;
      }
      std::string_view line =
          body.substr(at + KZCFST_FIXED_LEN, static_cast<size_t>(st.StringLength));
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      r.line = std::string(line);
      have_line = true;
    }
    at += static_cast<size_t>(len);
  }
  if (!have_line) {
    why = "reply carries no line";
    return std::nullopt;
  }
  return r;
}

}  // namespace kzshell
