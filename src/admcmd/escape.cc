// The administration escape request and the reply decoder.
#include "escape.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../rexxvars/rexxvars.h"
#include "../rexxvars/trace.h"

namespace {

const char kCat[] = "COM";

// Records are read and written through memcpy: the area and the reply
// buffer are plain bytes with no alignment promise.
KZLONG get_long(const char* at) {
  KZLONG v;
  memcpy(&v, at, sizeof v);
  return v;
}

// The line name is prefix||m. Any prefix the interpreter hands back must fit
// whole, so a long one gets storage of its own instead of being cut.
void store_line(RXSTRING vresp, RXSTRING prefix, int32_t m, const char* text, size_t len) {
  put_var0(vresp, m);

  char digits[16];
  int nd = snprintf(digits, sizeof digits, "%ld", (long)m);
  char resvar[100];
  size_t plen = prefix.strptr ? prefix.strlength : 0;
  size_t need = plen + (size_t)nd + 1;
  char* name = resvar;
  if (need > sizeof resvar) {
    name = static_cast<char*>(malloc(need));
    if (name == nullptr) return;
  }
  if (plen) memcpy(name, prefix.strptr, plen);
  memcpy(name + plen, digits, (size_t)nd + 1);

  RXSTRING n;
  n.strptr = name;
  n.strlength = plen + (size_t)nd;
  RXSTRING v;
  v.strptr = const_cast<char*>(text);
  v.strlength = len;
  put_var(n, v);
  if (name != resvar) free(name);
}

void trace_damaged(int32_t m, int32_t k, int64_t off, KZLONG datalen) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, " Message ");
  tl_num(&t, m);
  if (k < 0) {
    tl_text(&t, " damaged: header");
  } else {
    tl_text(&t, " damaged: parameter ");
    tl_num(&t, k + 1);
  }
  tl_text(&t, " at offset ");
  tl_num(&t, off);
  tl_text(&t, " does not lie within the data length ");
  tl_num(&t, datalen);
  tl_text(&t, ", rest not read");
  tl_write(&t);
}

void trace_integer(KZLONG parameter, KZLONG value) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, " Integer Parm ");
  tl_num(&t, parameter);
  tl_text(&t, " Value ");
  tl_num(&t, value);
  tl_write(&t);
}

// An empty string list cut short (see handle_parameter): k counts from 0.
void trace_repeats_cut(int32_t m, int32_t k, KZLONG count, KZLONG stored) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, " Message ");
  tl_num(&t, m);
  tl_text(&t, " parameter ");
  tl_num(&t, k + 1);
  tl_text(&t, ": a list of ");
  tl_num(&t, count);
  tl_text(&t, " empty strings, stored ");
  tl_num(&t, stored);
  tl_text(&t, " times");
  tl_write(&t);
}

void trace_number(KZLONG v) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_num(&t, v);
  tl_write(&t);
}

// The fixed part every parameter of this type must have.
int64_t fixed_len(KZLONG type) {
  switch (type) {
    case KZCFT_INTEGER: return KZCFIN_LEN;
    case KZCFT_STRING: return KZCFST_FIXED_LEN;
    case KZCFT_INTEGER_LIST: return KZCFIL_FIXED_LEN;
    case KZCFT_STRING_LIST: return KZCFSL_FIXED_LEN;
    default: return 8;  // Type and StrucLength
  }
}

// Handles parameter k (from 0), which lies wholly within the data (p, len
// bytes, at least its fixed part). Returns false when its variable part does
// not fit.
bool handle_parameter(const char* p, int64_t len, int32_t m, int32_t k, RXSTRING vresp,
                      RXSTRING prefix) {
  switch (get_long(p)) {
    case KZCFT_INTEGER: {
      KZCFIN in;
      memcpy(&in, p, sizeof in);
      trace_integer(in.Parameter, in.Value);
      return true;
    }
    case KZCFT_INTEGER_LIST: {
      KZCFIL il;
      memcpy(&il, p, sizeof il);
      if (il.Count == 0) return true;
      if (il.Count > 0 && KZCFIL_FIXED_LEN + 4 * (int64_t)il.Count > len) return false;
      if (istrace(kCat) == 1) {
        tline t;
        tl_start(&t);
        tl_text(&t, " Integer parm ");
        tl_num(&t, il.Parameter);
        tl_text(&t, " Values ");
        tl_write(&t);
      }
      for (KZLONG i = 0; i < il.Count; i++) trace_number(get_long(p + KZCFIL_FIXED_LEN + 4 * i));
      return true;
    }
    case KZCFT_STRING: {
      KZCFST st;
      memcpy(&st, p, sizeof st);
      if (st.StringLength < 0 || KZCFST_FIXED_LEN + (int64_t)st.StringLength > len) return false;
      store_line(vresp, prefix, m, p + KZCFST_FIXED_LEN, (size_t)st.StringLength);
      return true;
    }
    case KZCFT_STRING_LIST: {
      KZCFSL sl;
      memcpy(&sl, p, sizeof sl);
      if (sl.Count <= 0) return true;
      int64_t slen = sl.StringLength;
      if (slen < 0 || KZCFSL_FIXED_LEN + sl.Count * slen > len) return false;
      // Each store replaces the one before. Empty strings take no bytes, so
      // the check above lets any count of them through, and 2^31-1 stores of
      // one empty line take most of an hour. They stop after as many stores
      // as the parameter has bytes, where longer strings stop by the check:
      // the line and count end the same, the trace is the same for a list of
      // no more strings than bytes, and no reply stores more than its bytes.
      KZLONG stores = sl.Count;
      if (slen == 0 && stores > len) stores = (KZLONG)len;
      for (KZLONG j = 0; j < stores; j++)
        store_line(vresp, prefix, m, p + KZCFSL_FIXED_LEN + j * slen, (size_t)slen);
      if (stores != sl.Count) trace_repeats_cut(m, k, sl.Count, stores);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

KZLONG build_escape_request(char* hdxarea, const char* text, KZLONG n) {
  memset(hdxarea, 0, HDXAREA_LEN);
  if (n < 0 || n > KZADMIN_MAX_COMMAND_LENGTH) return 0;

  const KZCFH h = {KZCFT_COMMAND, KZCFH_LEN, 1, KZCMD_ESCAPE, 1, KZCFC_LAST, 0, 0, 2};
  const KZCFIN in = {KZCFT_INTEGER, KZCFIN_LEN, KZPA_ESCAPE_TYPE, KZET_KZSC};
  const KZCFST st = {KZCFT_STRING, KZCFST_FIXED_LEN + n, KZCA_ESCAPE_TEXT, 0, n};
  memcpy(hdxarea, &h, sizeof h);
  memcpy(hdxarea + KZCFH_LEN, &in, sizeof in);
  memcpy(hdxarea + KZCFH_LEN + KZCFIN_LEN, &st, sizeof st);
  memcpy(hdxarea + HDX_FIXED_LEN, text, (size_t)n);
  return HDX_FIXED_LEN + n;
}

int decode_reply(const char* reply, KZLONG datalen, int32_t m, RXSTRING vresp,
                 RXSTRING prefix) {
  if (datalen < 0) datalen = 0;

  // A reply too short for its header reads the missing fields as zero, as
  // the zero-filled reply buffer would; such a reply is damaged.
  KZCFH h;
  memset(&h, 0, sizeof h);
  if (datalen > 0) memcpy(&h, reply, datalen < KZCFH_LEN ? (size_t)datalen : sizeof h);
  int last = h.Control == KZCFC_LAST ? 1 : 0;

  if (istrace(kCat) == 1) {
    tline t;
    tl_start(&t);
    tl_text(&t, "Message ");
    tl_num(&t, m);
    tl_text(&t, " = KZ Message ");
    tl_num(&t, h.MsgSeqNumber);
    tl_text(&t, last ? " (last)" : " (more)");
    tl_text(&t, " has KZ RC ");
    tl_num(&t, h.Reason);
    tl_text(&t, ", ");
    tl_num(&t, h.ParameterCount);
    tl_text(&t, " parms");
    tl_write(&t);
  }
  if (datalen < KZCFH_LEN) {
    trace_damaged(m, -1, 0, datalen);
    return last;
  }

  // Every parameter must lie wholly inside the data and move the walk
  // forward by at least its fixed part; the first that does not ends it.
  int64_t off = KZCFH_LEN;
  for (int32_t k = 0; k < h.ParameterCount; k++) {
    if (off + 8 > datalen) {
      trace_damaged(m, k, off, datalen);
      break;
    }
    const char* p = reply + off;
    int64_t len = get_long(p + 4);
    if (len < fixed_len(get_long(p)) || len > datalen - off ||
        !handle_parameter(p, len, m, k, vresp, prefix)) {
      trace_damaged(m, k, off, datalen);
      break;
    }
    off += len;
  }
  return last;
}
