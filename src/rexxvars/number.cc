#include "number.h"

#include <ctype.h>
#include <stdint.h>

KZLONG leading_number(const char* s, size_t n) {
  size_t i = 0;
  while (i < n && isspace(static_cast<unsigned char>(s[i]))) i++;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  // One past INT32_MAX is enough to know the magnitude saturates either way.
  const int64_t cap = static_cast<int64_t>(INT32_MAX) + 1;
  int64_t v = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + (s[i] - '0');
    if (v > cap) v = cap;
  }
  if (neg) return static_cast<KZLONG>(-v);
  return v > INT32_MAX ? INT32_MAX : static_cast<KZLONG>(v);
}

size_t decimal(char* out, unsigned long long v) {
  char rev[20];
  size_t n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) out[i] = rev[n - 1 - i];
  out[n] = 0;
  return n;
}
