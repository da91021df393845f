/* kzadmin.h as a C client compiles it: a request written, described and
   walked back to its text. */
#include <stdlib.h>

#include "kzadmin.h"

int kzadmin_c_round_trip(const char* text, KZLONG len) {
  char* message = malloc((size_t)(KZADMIN_ESCAPE_FIXED_LEN + len + 3));
  KZMD md;
  KZADMIN_WALK w;
  KZCFH h;
  KZADMIN_PARM p;
  int found = 0;
  if (message == NULL) return 0;
  kzadmin_request_md(&md, "REPLY.Q", 7);
  const KZLONG n = kzadmin_put_escape(message, kzadmin_request_header(), text, len);
  if (kzadmin_walk_start(&w, &h, message, n) && md.MsgType == KZMT_REQUEST) {
    while (kzadmin_walk_next(&w, &p)) {
      KZCFST st;
      const char* at = NULL;
      if (p.type == KZCFT_STRING && kzadmin_string(&p, &st, &at) == KZADMIN_SOUND)
        found = st.StringLength == (len + 3) / 4 * 4 && (len == 0 || memcmp(at, text, (size_t)len) == 0);
    }
  }
  free(message);
  return found && w.damage == KZADMIN_SOUND && w.offset == n;
}
