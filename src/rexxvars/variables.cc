// The seven variable functions, one pool request each, and the store of a
// response line, with their trace lines (category GV for fetches, PV for
// sets).
#include "rexxvars.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "number.h"
#include "pool.h"
#include "trace.h"

// Shows the name as the caller gave it, before any suffix; a null name prints as nothing, since
// name_len is then 0.
static void trace_entering(const char* cat, const char* label, const RXSTRING& name) {
  if (istrace(cat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, label);
  tl_textn(&t, name.strptr, name_len(name));
  tl_write(&t);
}

static void trace_result(const char* cat, ULONG rc, const char* name, size_t namelen,
                         const char* value, size_t len) {
  if (istrace(cat) != 1) return;
  tline t;
  tl_start(&t);
  tl_resultn(&t, rc, name, namelen, value, len);
  tl_write(&t);
}

// The fetches into interpreter storage; suffix is appended to the name.
static void fetch_alloc(const char* label, const char* leaving, const char* suffix,
                        RXSTRING name, RXSTRING* valu) {
  trace_entering("GV", label, name);
  char varnamc[kVarBufLen];
  size_t len = 0;
  // Stays a null descriptor when the name is refused, so the caller never receives an unset
  // pointer or length.
  RXSTRING v = {0, nullptr};
  ULONG rc = kRefusedName;
  if (compose_name(varnamc, name.strptr, name_len(name), suffix, &len))
    rc = pool_fetch_alloc(varnamc, len, &v);
  *valu = v;
  // On a refused name varnamc holds the cut text, so the trace still shows what was asked for.
  trace_result("GV", rc, varnamc, len, v.strptr, v.strlength);
  trace_text("GV", leaving);
}

// The numeric fetches through the value buffer.
static void fetch_number(const char* label, const char* leaving, const char* suffix,
                         RXSTRING name, KZLONG* valu) {
  trace_entering("GV", label, name);
  char varnamc[kVarBufLen];
  char varvalc[kValueBufLen];
  size_t len = 0;
  size_t fetched = 0;
  // Stays in force when compose_name fails, so the test below gives 0; varvalc is cleared in that
  // case because the trace still reads it.
  ULONG rc = kRefusedName;
  if (compose_name(varnamc, name.strptr, name_len(name), suffix, &len))
    rc = pool_fetch_buffer(varnamc, len, varvalc, &fetched);
  else
    memset(varvalc, 0, sizeof varvalc);
  *valu = rc == 0 && fetched > 0 ? leading_number(varvalc, fetched) : 0;
  trace_result("GV", rc, varnamc, len, varvalc, fetched);
  trace_text("GV", leaving);
}

void get_var(RXSTRING name, RXSTRING* valu) {
  fetch_alloc("Entering get_var for ", "Leaving get_var ", "", name, valu);
}

void get_var1(RXSTRING name, RXSTRING* valu) {
  // A name ending in a dot reads element 1 of a stem: RESP. becomes RESP.1.
  fetch_alloc("Entering get_var1 for ", "Leaving get_var1 ", "1", name, valu);
}

void get_varl(RXSTRING name, KZLONG* valu) {
  fetch_number("Entering get_varl for ", "Leaving get_varl ", "", name, valu);
}

void get_var0(RXSTRING name, KZLONG* valu) {
  fetch_number("Entering get_var0 for ", "Leaving get_var0 ", "0", name, valu);
}

// The caller's descriptors go to the pool as they are.
void put_var(RXSTRING name, RXSTRING valu) {
  trace_entering("PV", "Entering put_var for ", name);
  // The full strlength is passed, while the trace shows the name only up to a zero byte.
  ULONG rc = pool_set(name.strptr, name.strlength, valu.strptr, valu.strlength);
  // Tracing is looked up again here: switching ADMCMDTRACE to PV through this function leaves the
  // entering line out but prints this one and the next.
  trace_result("PV", rc, name.strptr, name_len(name), valu.strptr, valu.strlength);
  trace_text("PV", "Leaving put_var ");
}

void put_var0(RXSTRING name, int32_t valu) {
  trace_entering("PV", "Entering put_var0 for ", name);
  char varnamc[kVarBufLen];
  char varvalc[kValueBufLen];
  size_t len = 0;
  // A negative count shows as its 32-bit unsigned value.
  int n = snprintf(varvalc, sizeof varvalc, "%lu",
                   static_cast<unsigned long>(static_cast<uint32_t>(valu)));
  // At most 10 digits. A count of -1 is stored as 4294967295, which get_var0 reads back clamped to
  // 2147483647.
  size_t vlen = static_cast<size_t>(n);
  ULONG rc = kRefusedName;
  if (compose_name(varnamc, name.strptr, name_len(name), "0", &len))
    rc = pool_set(varnamc, len, varvalc, vlen);
  trace_result("PV", rc, varnamc, len, varvalc, vlen);
  trace_text("PV", "Leaving put_var0 ");
}

void put_var1(RXSTRING name, KZLONG valul, void* valu) {
  trace_entering("PV", "Entering put_var1 for ", name);
  if (istrace("PV") == 1) {
    tline t;
    tl_start(&t);
    tl_text(&t, "Pointer is ");
    tl_ptr(&t, valu);
    tl_text(&t, " Len is ");
    tl_num(&t, valul);
    tl_write(&t);
  }
  char varnamc[kVarBufLen];
  size_t len = 0;
  const char* bytes = static_cast<const char*>(valu);
  // A negative length would make the pool read far past the caller's bytes.
  size_t vlen = valul > 0 ? static_cast<size_t>(valul) : 0;
  ULONG rc = kRefusedValue;
  // The name is checked first, so a bad name with a negative length reports kRefusedName. A
  // negative length alone matches neither branch and keeps kRefusedValue; length 0 goes on to the
  // pool as an empty value.
  if (!compose_name(varnamc, name.strptr, name_len(name), "1", &len))
    rc = kRefusedName;
  else if (valul >= 0)
    rc = pool_set(varnamc, len, bytes, vlen);
  // A refused negative length traces as 0/0, because vlen was held at 0.
  trace_result("PV", rc, varnamc, len, bytes, vlen);
  trace_text("PV", "Leaving put_var1 ");
}

namespace {

// The name prefix||m, in buf (100 bytes) when it fits, else in storage the
// caller frees when it differs from buf; null when that storage is not to
// be had.
char* line_name(char* buf, RXSTRING prefix, int32_t m, size_t* len) {
  // m in decimal, signed as "%ld" writes it.
  char digits[24];
  size_t nd = m < 0 ? 1 : 0;
  digits[0] = '-';
  nd += decimal(digits + nd, m < 0 ? 0ull - static_cast<unsigned long long>(m)
                                   : static_cast<unsigned long long>(m));
  size_t plen = prefix.strptr ? prefix.strlength : 0;
  size_t need = plen + nd + 1;
  char* name = buf;
  if (need > 100) {
    name = static_cast<char*>(malloc(need));
    if (name == nullptr) return nullptr;
  }
  if (plen) memcpy(name, prefix.strptr, plen);
  memcpy(name + plen, digits, nd + 1);
  *len = plen + nd;
  return name;
}

}  // namespace

void put_line(RXSTRING vresp, RXSTRING prefix, int32_t m, const char* text, size_t len) {
  char buf[100];
  size_t namelen = 0;
  if (istrace("PV") == 1) {
    put_var0(vresp, m);
    char* name = line_name(buf, prefix, m, &namelen);
    if (name == nullptr) return;
    put_var(RXSTRING{namelen, name}, RXSTRING{len, const_cast<char*>(text)});
    if (name != buf) free(name);
    return;
  }
  // put_var0's set and put_var's, as one chain and without their traces.
  set_request r[2];
  size_t n = 0;
  char countname[kVarBufLen];
  char count[24];
  size_t countnamelen = 0;
  if (compose_name(countname, vresp.strptr, name_len(vresp), "0", &countnamelen)) {
    const size_t nc = decimal(count, static_cast<uint32_t>(m));
    r[n++] = {countname, countnamelen, count, nc, 0};
  }
  char* name = line_name(buf, prefix, m, &namelen);
  if (name != nullptr) r[n++] = {name, namelen, text, len, 0};
  pool_set_chain(r, n);
  if (name != nullptr && name != buf) free(name);
}
