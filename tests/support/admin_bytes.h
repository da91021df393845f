// Administration messages as bytes, for tests: requests and replies built
// from kzadmin.h's structures with every length and count open to override,
// so that damaged messages are as easy to make as sound ones, and a strict
// reader of the replies the command server sends. Used by the package's
// tests, the exchange made with the verbs and the command server's tests;
// plain functions, no state.
#ifndef TESTS_SUPPORT_ADMIN_BYTES_H
#define TESTS_SUPPORT_ADMIN_BYTES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kzadmin.h"

namespace admin_bytes {

// A length or count "as built": the real one.
constexpr KZLONG kAuto = INT32_MIN;

// The string list's parameter: the package stores its strings whatever it is.
constexpr KZLONG kStringListParameter = 3015;

// A fixed structure (or a single field) as it lies in a message.
template <class Fixed>
std::string bytes(const Fixed& fixed) {
  return std::string(reinterpret_cast<const char*>(&fixed), sizeof fixed);
}

inline std::string l(KZLONG v) { return bytes(v); }

// The field at byte offset off.
inline KZLONG at(std::string_view message, size_t off) {
  KZLONG v = 0;
  std::memcpy(&v, message.data() + off, sizeof v);
  return v;
}

inline KZLONG or_built(KZLONG given, size_t built) {
  return given == kAuto ? static_cast<KZLONG>(built) : given;
}

// Headers: change a field of the structure to damage one.
inline KZCFH request_cfh(KZLONG count = 2) {
  return {KZCFT_COMMAND, KZCFH_LEN, 1, KZCMD_ESCAPE, 1, KZCFC_LAST, 0, 0, count};
}
inline KZCFH reply_cfh(KZLONG seq, KZLONG control, KZLONG reason, KZLONG count,
                       KZLONG compcode = 0) {
  return {KZCFT_RESPONSE, KZCFH_LEN, 1, KZCMD_ESCAPE, seq, control, compcode, reason, count};
}
inline std::string request_header(KZLONG count = 2) { return bytes(request_cfh(count)); }
// A reply header.
inline std::string header(KZLONG seq, KZLONG control, KZLONG reason, KZLONG count,
                          KZLONG compcode = 0) {
  return bytes(reply_cfh(seq, control, reason, count, compcode));
}

// Any parameter: Type, StrucLength, then body as given.
inline std::string param(KZLONG type, std::string_view body, KZLONG struclen = kAuto) {
  return l(type) + l(or_built(struclen, 8 + body.size())) + std::string(body);
}

inline std::string integer(KZLONG parameter, KZLONG value, KZLONG struclen = kAuto) {
  return bytes(KZCFIN{KZCFT_INTEGER, or_built(struclen, KZCFIN_LEN), parameter, value});
}

// A string parameter whose StringLength is stringlen, whatever text holds.
inline std::string str_n(std::string_view text, KZLONG stringlen, KZLONG struclen = kAuto) {
  const KZCFST fixed{KZCFT_STRING, or_built(struclen, KZCFST_FIXED_LEN + text.size()),
                     KZCA_ESCAPE_TEXT, 0, stringlen};
  return bytes(fixed) + std::string(text);
}
inline std::string str(std::string_view text, KZLONG struclen = kAuto) {
  return str_n(text, static_cast<KZLONG>(text.size()), struclen);
}

inline std::string int_list(KZLONG parameter, const std::vector<KZLONG>& values,
                            KZLONG count = kAuto, KZLONG struclen = kAuto) {
  std::string tail;
  for (KZLONG v : values) tail += l(v);
  const KZCFIL fixed{KZCFT_INTEGER_LIST, or_built(struclen, KZCFIL_FIXED_LEN + tail.size()),
                     parameter, or_built(count, values.size())};
  return bytes(fixed) + tail;
}

// A string list of strings of one length: the first one's unless given.
inline std::string str_list(const std::vector<std::string>& strings, KZLONG count = kAuto,
                            KZLONG stringlen = kAuto, KZLONG struclen = kAuto) {
  std::string tail;
  for (const std::string& s : strings) tail += s;
  const KZCFSL fixed{KZCFT_STRING_LIST, or_built(struclen, KZCFSL_FIXED_LEN + tail.size()),
                     kStringListParameter, 0, or_built(count, strings.size()),
                     or_built(stringlen, strings.empty() ? 0 : strings[0].size())};
  return bytes(fixed) + tail;
}

// Requests.

// The escape type every request carries before its text.
inline std::string escape_type(KZLONG value = KZET_KZSC, KZLONG struclen = kAuto) {
  return integer(KZPA_ESCAPE_TYPE, value, struclen);
}

// A text padded with blanks to a multiple of 4, as the package sends it.
inline std::string padded(std::string text) {
  text.resize((text.size() + 3) / 4 * 4, ' ');
  return text;
}

// The request for a text already padded.
inline std::string request(std::string_view padded_text) {
  return request_header() + escape_type() + str(padded_text);
}

// The request for a text, padded first.
inline std::string request_body(std::string text) { return request(padded(std::move(text))); }

// Replies.

// A reply with one text and no escape type.
inline std::string text_reply(KZLONG seq, bool last, std::string_view text) {
  return header(seq, last ? KZCFC_LAST : KZCFC_NOT_LAST, 0, 1) + str(text);
}

// A reply read back: its header fields and its line (padding kept).
struct Reply {
  KZLONG type, strucl, version, command, seq, control, cc, reason, count;
  std::string line;
};

// Reads a reply strictly, as the command server sends one: the header, the
// escape type, one padded text filling the rest. Any deviation fails, with
// the part that deviates in why.
inline bool read_reply(std::string_view d, Reply& r, std::string& why) {
  constexpr size_t kText = KZCFH_LEN + KZCFIN_LEN + KZCFST_FIXED_LEN;
  if (d.size() < kText) return why = "short", false;
  KZCFH h;
  KZCFIN type;
  KZCFST text;
  std::memcpy(&h, d.data(), sizeof h);
  std::memcpy(&type, d.data() + KZCFH_LEN, sizeof type);
  std::memcpy(&text, d.data() + KZCFH_LEN + KZCFIN_LEN, sizeof text);
  r = {h.Type, h.StrucLength, h.Version, h.Command, h.MsgSeqNumber, h.Control, h.CompCode,
       h.Reason, h.ParameterCount, ""};
  if (h.Type != KZCFT_RESPONSE || h.StrucLength != KZCFH_LEN || h.Command != KZCMD_ESCAPE ||
      h.ParameterCount != 2)
    return why = "header", false;
  if (type.Type != KZCFT_INTEGER || type.StrucLength != KZCFIN_LEN ||
      type.Parameter != KZPA_ESCAPE_TYPE || type.Value != KZET_KZSC)
    return why = "integer", false;
  if (text.Type != KZCFT_STRING || text.Parameter != KZCA_ESCAPE_TEXT) return why = "string", false;
  const KZLONG len = text.StringLength;
  if (len % 4 || text.StrucLength != KZCFST_FIXED_LEN + len ||
      d.size() != kText + static_cast<size_t>(len))
    return why = "lengths", false;
  r.line = d.substr(kText);
  return true;
}

}  // namespace admin_bytes

#endif
