// The package's side of the administration escape message: the request in
// ADMCMDC's fixed area, and one reply's trace and response lines. The bytes
// are written and walked by kzadmin.h's functions; this unit stores and traces.
#include "escape.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "../rexxvars/rexxvars.h"
#include "../rexxvars/trace.h"

namespace {

const char kCat[] = "COM";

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

// Handles parameter k (from 0), which the walk found within the data.
// Returns false when its fixed or variable part does not lie within it.
bool handle_parameter(const KZADMIN_PARM& p, int32_t m, RXSTRING vresp, RXSTRING prefix) {
  const int32_t k = p.index;
  switch (p.type) {
    case KZCFT_INTEGER: {
      KZCFIN in;
      if (kzadmin_integer(&p, &in) != KZADMIN_SOUND) return false;
      trace_integer(in.Parameter, in.Value);
      return true;
    }
    case KZCFT_INTEGER_LIST: {
      KZCFIL il;
      const char* values = nullptr;
      if (kzadmin_integer_list(&p, &il, &values) != KZADMIN_SOUND) return false;
      if (il.Count == 0) return true;
      if (istrace(kCat) == 1) {
        tline t;
        tl_start(&t);
        tl_text(&t, " Integer parm ");
        tl_num(&t, il.Parameter);
        tl_text(&t, " Values ");
        tl_write(&t);
      }
      for (KZLONG i = 0; i < il.Count; i++) trace_number(kzadmin_long(values + 4 * i));
      return true;
    }
    case KZCFT_STRING: {
      KZCFST st;
      const char* text = nullptr;
      if (kzadmin_string(&p, &st, &text) != KZADMIN_SOUND) return false;
      put_line(vresp, prefix, m, text, (size_t)st.StringLength);
      return true;
    }
    case KZCFT_STRING_LIST: {
      KZCFSL sl;
      const char* strings = nullptr;
      if (kzadmin_string_list(&p, &sl, &strings) != KZADMIN_SOUND) return false;
      if (sl.Count <= 0) return true;
      const int64_t slen = sl.StringLength;
      // Each store replaces the one before. Empty strings take no bytes, so
      // the walk lets any count of them through, and 2^31-1 stores of one
      // empty line take most of an hour. They stop after as many stores as
      // the parameter has bytes, where longer strings stop by the walk's
      // check: the line and count end the same, the trace is the same for a
      // list of no more strings than bytes, and no reply stores more than
      // its bytes.
      KZLONG stores = sl.Count;
      if (slen == 0 && stores > p.length) stores = p.length;
      for (KZLONG j = 0; j < stores; j++)
        put_line(vresp, prefix, m, strings + j * slen, (size_t)slen);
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
  return kzadmin_put_escape(hdxarea, kzadmin_request_header(), text, n);
}

int decode_reply(const char* reply, KZLONG datalen, int32_t m, RXSTRING vresp,
                 RXSTRING prefix) {
  if (datalen < 0) datalen = 0;
  KZADMIN_WALK w;
  KZCFH h;
  const bool whole = kzadmin_walk_start(&w, &h, reply, datalen) == 1;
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
  if (!whole) {
    trace_damaged(m, -1, 0, datalen);
    return last;
  }

  // The first parameter that does not lie wholly inside the data ends the walk.
  KZADMIN_PARM p;
  while (kzadmin_walk_next(&w, &p) == 1) {
    if (!handle_parameter(p, m, vresp, prefix)) {
      trace_damaged(m, p.index, p.offset, datalen);
      return last;
    }
  }
  if (w.damage != KZADMIN_SOUND) trace_damaged(m, w.index, w.offset, datalen);
  return last;
}
