// The reader of the command function's connection parameters: a parameter
// stem's QM, CQ, RQ and TO, or a queue manager name given directly.
#include <string.h>
#include <strings.h>

#include "number.h"
#include "pool.h"
#include "rexxvars.h"
#include "trace.h"

// Name targets hold 48 characters; their 49th byte is the caller's.
static constexpr size_t kNameMax = 48;

static void put_name(char* target, const char* text, size_t n) {
  memset(target, 0, kNameMax);
  memcpy(target, text, n < kNameMax ? n : kNameMax);
}

// REXX gives an unset variable its own name as value; a value that begins
// with the variable's name is taken for that and so counts as not supplied.
static bool is_own_name(const char* value, const char* name, size_t n) {
  return strncasecmp(value, name, n) == 0;
}

void get_parms_from_stem(char* qm, char* cq, char* rq, KZLONG* to, RXSTRING stem) {
  trace_text("GV", "Entering get_parms_from_stem ");
  size_t slen = name_len(stem);
  // Nothing to look at: every target keeps its default.
  if (slen == 0) return;

  if (stem.strptr[slen - 1] != '.') {
    put_name(qm, stem.strptr, slen);
    if (istrace("GV") == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Queue Manager ");
      tl_textn(&t, qm, kNameMax);
      tl_write(&t);
    }
    return;
  }

  struct element {
    const char* suffix;
    char* target;  // null for TO, the number
  };
  const element elements[] = {{"QM", qm}, {"CQ", cq}, {"RQ", rq}, {"TO", nullptr}};
  for (const element& e : elements) {
    char varnamc[kVarBufLen];
    char varvalc[kValueBufLen];
    size_t len = 0;
    size_t fetched = 0;
    ULONG rc = kRefusedName;
    if (compose_name(varnamc, stem.strptr, slen, e.suffix, &len))
      rc = pool_fetch_buffer(varnamc, len, varvalc, &fetched);
    else
      memset(varvalc, 0, sizeof varvalc);

    size_t shown = fetched;
    if (rc == 0 && fetched > 0 && !is_own_name(varvalc, varnamc, len)) {
      if (e.target != nullptr) {
        put_name(e.target, varvalc, strnlen(varvalc, fetched));
        if (shown > kNameMax) shown = kNameMax;
      } else {
        *to = leading_number(varvalc, fetched);
      }
    }
    if (istrace("GV") == 1) {
      tline t;
      tl_start(&t);
      tl_resultn(&t, rc, varnamc, len, varvalc, shown);
      tl_write(&t);
    }
  }
  trace_text("GV", "Leaving get_parms_from_stem ");
}
