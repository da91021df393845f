// The administration message format: the escape request that carries one
// KZSC command text to the command server and the replies that carry its
// response lines back, with the queue names and limits both ends share.
// Used by the package, the command servers and their tests; declarations only.
#ifndef KZADMIN_H
#define KZADMIN_H

#include "kzic.h"

// Every field is a 32-bit integer in native (little-endian) order, with no
// padding; a string parameter's text follows its fixed part, padded with
// blanks to a multiple of 4.
enum {
  // Structure types.
  KZCFT_COMMAND = 1,
  KZCFT_RESPONSE = 2,
  KZCFT_INTEGER = 3,
  KZCFT_STRING = 4,
  KZCFT_INTEGER_LIST = 5,
  KZCFT_STRING_LIST = 6,

  KZCMD_ESCAPE = 38,   // the header's Command
  KZCFC_LAST = 1,      // the header's Control: the last message of the exchange
  KZCFC_NOT_LAST = 0,
  KZPA_ESCAPE_TYPE = 1017,  // integer parameter: what language the text is in
  KZET_KZSC = 1,
  KZCA_ESCAPE_TEXT = 3014,  // string parameter: the command text or a response line

  // Fixed lengths.
  KZCFH_LEN = 36,
  KZCFIN_LEN = 16,
  KZCFST_FIXED_LEN = 20,
  KZCFIL_FIXED_LEN = 16,
  KZCFSL_FIXED_LEN = 24,

  // The longest command text, trailing blanks dropped.
  KZADMIN_MAX_COMMAND_LENGTH = 5000,
  // A request's parameter count above this is refused unread.
  KZADMIN_MAX_PARAMETERS = 64,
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

#ifdef __cplusplus
static_assert(sizeof(KZCFH) == KZCFH_LEN && sizeof(KZCFIN) == KZCFIN_LEN &&
              sizeof(KZCFST) == KZCFST_FIXED_LEN && sizeof(KZCFIL) == KZCFIL_FIXED_LEN &&
              sizeof(KZCFSL) == KZCFSL_FIXED_LEN);
#endif

// The message descriptor's Format of requests and replies: 8 characters,
// no terminator in the record.
#define KZADMIN_FORMAT "KZADMIN "

// The queue the command server reads, the model the reply queues are made
// from, and the name pattern of those reply queues.
#define KZADMIN_COMMAND_QUEUE "SYSTEM.ADMIN.COMMAND.QUEUE"
#define KZADMIN_REPLY_MODEL "SYSTEM.KZSC.REPLY.QUEUE"
#define KZADMIN_REPLY_PATTERN "ADMCMD.*"

#endif
