// Builds administration message bytes for tests: a reply header and typed
// parameters, each field a native 32-bit integer, with every length open to
// override so that damaged replies can be made as easily as sound ones.
// Used by the escape and ADMCMDC tests; plain functions, no state.
#ifndef TESTS_SUPPORT_KZCF_BYTES_H
#define TESTS_SUPPORT_KZCF_BYTES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kzic.h"

namespace kzcf {

inline std::string l(KZLONG v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

inline KZLONG at(const std::string& bytes, size_t off) {
  KZLONG v = 0;
  std::memcpy(&v, bytes.data() + off, 4);
  return v;
}

// A reply header: Type 2, StrucLength 36, Version 1, Command 38.
inline std::string header(KZLONG seq, KZLONG control, KZLONG reason, KZLONG count,
                          KZLONG compcode = 0) {
  return l(2) + l(36) + l(1) + l(38) + l(seq) + l(control) + l(compcode) + l(reason) + l(count);
}

// StrucLength "as built": the parameter's real size.
constexpr KZLONG kAuto = INT32_MIN;

// Any parameter: Type, StrucLength, body.
inline std::string param(KZLONG type, const std::string& body, KZLONG struclen = kAuto) {
  return l(type) + l(struclen == kAuto ? KZLONG(8 + body.size()) : struclen) + body;
}

inline std::string integer(KZLONG parameter, KZLONG value, KZLONG struclen = kAuto) {
  return param(3, l(parameter) + l(value), struclen);
}

// A string parameter whose StringLength is stringlen, whatever text holds.
inline std::string str_n(const std::string& text, KZLONG stringlen, KZLONG struclen = kAuto) {
  return param(4, l(3014) + l(0) + l(stringlen) + text, struclen);
}
inline std::string str(const std::string& text, KZLONG struclen = kAuto) {
  return str_n(text, KZLONG(text.size()), struclen);
}

inline std::string int_list(KZLONG parameter, const std::vector<KZLONG>& values,
                            KZLONG count = -1000, KZLONG struclen = kAuto) {
  std::string body = l(parameter) + l(count == -1000 ? KZLONG(values.size()) : count);
  for (KZLONG v : values) body += l(v);
  return param(5, body, struclen);
}

// A string list of equal-length strings.
inline std::string str_list(const std::vector<std::string>& strings, KZLONG count = -1000,
                            KZLONG stringlen = -1, KZLONG struclen = kAuto) {
  KZLONG n = stringlen >= 0 ? stringlen : (strings.empty() ? 0 : KZLONG(strings[0].size()));
  std::string body = l(3015) + l(0) + l(count == -1000 ? KZLONG(strings.size()) : count) + l(n);
  for (const auto& s : strings) body += s;
  return param(6, body, struclen);
}

}  // namespace kzcf

#endif
