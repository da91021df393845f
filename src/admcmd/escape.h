// The administration escape message: the request that carries one command
// text, and the decoder of one reply into trace lines and response lines.
// Used by ADMCMDC; runs on the interpreter's thread (it stores variables).
#ifndef ADMCMD_ADMCMD_ESCAPE_H
#define ADMCMD_ADMCMD_ESCAPE_H

#define INCL_RXSHV
#include <rexxsaa.h>

#include "../qmgr/kzic.h"

enum {
  KZCFT_COMMAND = 1,
  KZCFT_RESPONSE = 2,
  KZCFT_INTEGER = 3,
  KZCFT_STRING = 4,
  KZCFT_INTEGER_LIST = 5,
  KZCFT_STRING_LIST = 6,
  KZCMD_ESCAPE = 38,
  KZCFC_LAST = 1,
  KZCFC_NOT_LAST = 0,
  KZPA_ESCAPE_TYPE = 1017,
  KZET_KZSC = 1,
  KZCA_ESCAPE_TEXT = 3014,
  KZCFH_LEN = 36,
  KZCFIN_LEN = 16,
  KZCFST_FIXED_LEN = 20,
  KZCFIL_FIXED_LEN = 16,
  KZCFSL_FIXED_LEN = 24,
  HDXAREA_LEN = 5077,
  HDX_FIXED_LEN = KZCFH_LEN + KZCFIN_LEN + KZCFST_FIXED_LEN,  // 72
};

struct KZCFH {
  KZLONG Type, StrucLength, Version, Command, MsgSeqNumber, Control, CompCode, Reason,
      ParameterCount;
};
struct KZCFIN {
  KZLONG Type, StrucLength, Parameter, Value;
};
struct KZCFST {
  KZLONG Type, StrucLength, Parameter, CodedCharSetId, StringLength;
};
struct KZCFIL {
  KZLONG Type, StrucLength, Parameter, Count;
};
struct KZCFSL {
  KZLONG Type, StrucLength, Parameter, CodedCharSetId, Count, StringLength;
};
static_assert(sizeof(KZCFH) == KZCFH_LEN && sizeof(KZCFIN) == KZCFIN_LEN &&
              sizeof(KZCFST) == KZCFST_FIXED_LEN && sizeof(KZCFIL) == KZCFIL_FIXED_LEN &&
              sizeof(KZCFSL) == KZCFSL_FIXED_LEN);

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
