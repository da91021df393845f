// The result string of every external function.
#include <string.h>

#include "admcmd.h"

void set_result(PRXSTRING aretstr, const char* text, size_t len) {
  if (aretstr->strptr != nullptr && len <= aretstr->strlength) {
    memcpy(aretstr->strptr, text, len);
    aretstr->strlength = len;
    return;
  }
  // The interpreter takes over storage allocated through its own interface.
  char* p = static_cast<char*>(RexxAllocateMemory(len > 0 ? len : 1));
  if (p != nullptr) {
    memcpy(p, text, len);
    aretstr->strptr = p;
    aretstr->strlength = len;
    return;
  }
  // No storage to be had: keep what the interpreter's buffer holds of it.
  size_t n = aretstr->strptr != nullptr ? aretstr->strlength : 0;
  if (n > 0) memcpy(aretstr->strptr, text, n);
  aretstr->strlength = n;
}
