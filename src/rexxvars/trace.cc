#include "trace.h"

#include <stdio.h>
#include <string.h>

#include "pool.h"

namespace {

// The switch's value while held: the pool's return code and the text.
struct held_switch {
  bool held = false;
  ULONG rc = 0;
  size_t n = 0;
  char value[kValueBufLen];
};
thread_local held_switch held;

ULONG fetch_switch(char* value, size_t* n) {
  char varnamc[kVarBufLen];
  memcpy(varnamc, "ADMCMDTRACE", 12);
  size_t fetched = 0;
  ULONG rc = pool_fetch_buffer(varnamc, 11, value, &fetched);
  *n = rc == 0 ? strnlen(value, fetched) : 0;
  return rc;
}

}  // namespace

int32_t istrace(const char* test) {
  int32_t result = 0;
  if (test != nullptr && strchr(test, '*') != nullptr) result = 1;

  char fetched[kValueBufLen];
  const char* value = held.value;
  size_t n = held.n;
  ULONG rc = held.rc;
  if (!held.held) {
    rc = fetch_switch(fetched, &n);
    value = fetched;
  }
  if (rc == 0) {
    if (memchr(value, '*', n) != nullptr) result = 1;
    if (test != nullptr && memmem(value, n, test, strlen(test)) != nullptr) result = 1;
  }
  return result;
}

void trace_hold() {
  held.rc = fetch_switch(held.value, &held.n);
  held.held = true;
}

void trace_release() { held.held = false; }

// One byte stays free for the newline that tl_write adds.
static void append(tline* t, const char* s, size_t n) {
  size_t room = sizeof t->text - 1 - t->len;
  if (n > room) n = room;
  memcpy(t->text + t->len, s, n);
  t->len += n;
}

void tl_start(tline* t) { t->len = 0; }

void tl_text(tline* t, const char* s) {
  if (s != nullptr) append(t, s, strlen(s));
}

void tl_textn(tline* t, const char* s, size_t n) {
  if (s != nullptr) append(t, s, strnlen(s, n));
}

void tl_num(tline* t, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters and a zero byte.
  char b[24];
  int n = snprintf(b, sizeof b, "%lld", v);
  append(t, b, static_cast<size_t>(n));
}

void tl_unum(tline* t, unsigned long long v) {
  char b[24];
  int n = snprintf(b, sizeof b, "%llu", v);
  append(t, b, static_cast<size_t>(n));
}

// Formatted on its own, so the numbers after it stay decimal.
void tl_ptr(tline* t, const void* p) {
  char b[24];
  int n = snprintf(b, sizeof b, "0x%llx",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  append(t, b, static_cast<size_t>(n));
}

void tl_write(tline* t) {
  t->text[t->len++] = '\n';
  fwrite(t->text, 1, t->len, stdout);
  fflush(stdout);
  t->len = 0;
}

void tl_resultn(tline* t, unsigned long rc, const char* name, size_t namelen, const char* value,
                size_t len) {
  // For len 4 and the bytes A, B, zero, C the line ends ->AB<- 2/4.
  size_t shown = value != nullptr ? strnlen(value, len) : 0;
  tl_text(t, "rc ");
  tl_unum(t, rc);
  tl_text(t, " ");
  tl_textn(t, name, namelen);
  tl_text(t, " ->");
  tl_textn(t, value, shown);
  tl_text(t, "<- ");
  tl_unum(t, shown);
  tl_text(t, "/");
  tl_unum(t, len);
}

void tl_result(tline* t, unsigned long rc, const char* name, const char* value, size_t len) {
  tl_resultn(t, rc, name, name != nullptr ? strlen(name) : 0, value, len);
}

void trace_text(const char* cat, const char* text) {
  if (istrace(cat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, text);
  tl_write(&t);
}
