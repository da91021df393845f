// The administration escape message as the package sends and reads it: the
// request that carries one command text, and the decoder of one reply into
// trace lines and response lines, over the writer and the walk of kzadmin.h.
// Used by ADMCMDC; runs on the interpreter's thread (it stores variables).
#ifndef ADMCMD_ADMCMD_ESCAPE_H
#define ADMCMD_ADMCMD_ESCAPE_H

#define INCL_RXSHV
#include <rexxsaa.h>

#include "kzadmin.h"

enum {
  HDXAREA_LEN = 5077,
  HDX_FIXED_LEN = KZADMIN_ESCAPE_FIXED_LEN,  // 72
};

// Writes the request for the padded text (n a multiple of 4, 4..5000) into
// the 5077-byte area; returns its length, 72 + n (0, with the area zeroed,
// for an n outside 0..5000).
KZLONG build_escape_request(char* hdxarea, const char* text, KZLONG n);

// Decodes reply number m (datalen bytes at reply): trace lines in category
// COM and, for its text, the response line m: element 0 of the stem named
// vresp set to m, and the variable prefix||m set to the text.
// Reads nothing outside the datalen bytes: a parameter that does not lie
// wholly inside them, or whose StrucLength is below its fixed part, ends the
// walk with a "damaged" trace line; what was stored before stays.
// Returns 1 when the reply is the last of the exchange (header Control 1).
int decode_reply(const char* reply, KZLONG datalen, int32_t m, RXSTRING vresp,
                 RXSTRING prefix);

#endif
