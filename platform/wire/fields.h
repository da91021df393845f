// Reading and writing the fixed-width character fields of the client
// records: a name ends at its first zero byte (trailing blanks do not count)
// and is written zero-padded. Used by kzqm's engine and server and by the
// broker backend; pure functions.
#ifndef KZ_WIRE_FIELDS_H
#define KZ_WIRE_FIELDS_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "kzic.h"

namespace kz::wire::records {

inline std::string field_text(const KZCHAR* f, size_t width) {
  size_t n = 0;
  while (n < width && f[n] != 0) ++n;
  while (n > 0 && f[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(f), n);
}

inline void set_field(KZCHAR* f, size_t width, std::string_view s) {
  std::memset(f, 0, width);
  std::memcpy(f, s.data(), std::min(s.size(), width));
}

template <size_t N>
std::string field_text(const KZCHAR (&f)[N]) { return field_text(f, N); }
template <size_t N>
void set_field(KZCHAR (&f)[N], std::string_view s) { set_field(f, N, s); }

inline bool strucid_is(const KZCHAR (&f)[4], const char* id) {
  return std::memcmp(f, id, 4) == 0;
}

}  // namespace kz::wire::records

#endif
