// The administration message format: the escape request that carries one
// KZSC command text to the command server and the replies that carry its
// response lines back, with the queue names and limits both ends share; and
// the one way to write, describe and walk such a message, as C inline
// functions any client can compile (the package among them), on which the
// platform's codec (wire/admin_message.h) builds. No state; any thread.
#ifndef KZADMIN_H
#define KZADMIN_H

#include <string.h>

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
  // An escape message up to its text: header, escape type, the text's fixed part.
  KZADMIN_ESCAPE_FIXED_LEN = KZCFH_LEN + KZCFIN_LEN + KZCFST_FIXED_LEN,

  // The longest command text, trailing blanks dropped.
  KZADMIN_MAX_COMMAND_LENGTH = 5000,
  // A request's parameter count above this is refused unread.
  KZADMIN_MAX_PARAMETERS = 64,
};

typedef struct KZCFH {
  KZLONG Type, StrucLength, Version, Command, MsgSeqNumber, Control, CompCode, Reason,
      ParameterCount;
} KZCFH;
typedef struct KZCFIN {
  KZLONG Type, StrucLength, Parameter, Value;
} KZCFIN;
typedef struct KZCFST {
  KZLONG Type, StrucLength, Parameter, CodedCharSetId, StringLength;
} KZCFST;
typedef struct KZCFIL {
  KZLONG Type, StrucLength, Parameter, Count;
} KZCFIL;
typedef struct KZCFSL {
  KZLONG Type, StrucLength, Parameter, CodedCharSetId, Count, StringLength;
} KZCFSL;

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

// The options of the exchange a client makes (ADMCMDC, kzsc): the command
// queue opened for output, the reply queue made from the model for exclusive
// input that keeps every context, the request put and each reply got outside
// syncpoint, waiting, a reply too long for the buffer accepted truncated;
// none of it while the queue manager stops.
enum {
  KZADMIN_OPEN_COMMAND_Q = KZOO_OUTPUT | KZOO_FAIL_IF_QUIESCING,  // 8208
  KZADMIN_OPEN_REPLY_Q =
      KZOO_INPUT_EXCLUSIVE | KZOO_SAVE_ALL_CONTEXT | KZOO_FAIL_IF_QUIESCING,  // 8324
  KZADMIN_PUT_OPTIONS =
      KZPMO_NO_SYNCPOINT | KZPMO_DEFAULT_CONTEXT | KZPMO_FAIL_IF_QUIESCING,  // 8228
  KZADMIN_GET_OPTIONS = KZGMO_WAIT | KZGMO_NO_SYNCPOINT | KZGMO_ACCEPT_TRUNCATED_MSG |
                        KZGMO_FAIL_IF_QUIESCING,  // 8261
};

// Writing. Records go through memcpy: messages are plain bytes with no
// alignment promise.

// The header of a request: one message, the escape command.
static inline KZCFH kzadmin_request_header(void) {
  KZCFH h = {KZCFT_COMMAND, KZCFH_LEN, 1, KZCMD_ESCAPE, 1, KZCFC_LAST, 0, 0, 2};
  return h;
}

// The header of reply seq (from 1); last marks the exchange's last reply.
static inline KZCFH kzadmin_reply_header(KZLONG seq, int last, KZLONG compcode, KZLONG reason) {
  KZCFH h = {KZCFT_RESPONSE, KZCFH_LEN, 1, KZCMD_ESCAPE, seq, KZCFC_NOT_LAST, compcode, reason, 2};
  if (last) h.Control = KZCFC_LAST;
  return h;
}

// Writes an escape message at out: the header h, the escape type (KZSC), and
// the len bytes of text as a string parameter padded with blanks to a
// multiple of 4. out holds at least KZADMIN_ESCAPE_FIXED_LEN + len + 3 bytes.
// Returns the message's length.
static inline KZLONG kzadmin_put_escape(char* out, KZCFH h, const char* text, KZLONG len) {
  const KZLONG padded = (len + 3) / 4 * 4;
  const KZCFIN in = {KZCFT_INTEGER, KZCFIN_LEN, KZPA_ESCAPE_TYPE, KZET_KZSC};
  const KZCFST st = {KZCFT_STRING, KZCFST_FIXED_LEN + padded, KZCA_ESCAPE_TEXT, 0, padded};
  h.ParameterCount = 2;
  memcpy(out, &h, sizeof h);
  memcpy(out + KZCFH_LEN, &in, sizeof in);
  memcpy(out + KZCFH_LEN + KZCFIN_LEN, &st, sizeof st);
  if (len > 0) memcpy(out + KZADMIN_ESCAPE_FIXED_LEN, text, (size_t)len);
  memset(out + KZADMIN_ESCAPE_FIXED_LEN + len, ' ', (size_t)(padded - len));
  return KZADMIN_ESCAPE_FIXED_LEN + padded;
}

// The descriptor of an administration message of type msg_type (KZMT_REQUEST
// or KZMT_REPLY): native encoding, format KZADMIN, the queue's priority, not
// persistent, never expires; every other byte zero.
static inline void kzadmin_md(KZMD* md, KZLONG msg_type) {
  memset(md, 0, sizeof *md);
  memcpy(md->StrucId, "MD  ", 4);
  md->Version = 1;
  md->MsgType = msg_type;
  md->Expiry = KZEI_UNLIMITED;
  md->Encoding = KZENC_NATIVE;
  memcpy(md->Format, KZADMIN_FORMAT, sizeof md->Format);
  md->Priority = KZPRI_AS_Q_DEF;
  md->Persistence = KZPER_NOT_PERSISTENT;
}

// A request's descriptor, its replies to go to the queue whose name is the
// first len bytes at reply_queue (at most 48 are taken; zeros after them).
// The queue manager gives the message its identifier.
static inline void kzadmin_request_md(KZMD* md, const char* reply_queue, size_t len) {
  kzadmin_md(md, KZMT_REQUEST);
  if (len > sizeof md->ReplyToQ) len = sizeof md->ReplyToQ;
  if (len > 0) memcpy(md->ReplyToQ, reply_queue, len);
}

// Reading: a walk over a message's parameters that reads nothing outside
// its data. Each step checks that the parameter's Type and StrucLength are
// there and that StrucLength keeps it within the data and moves the walk
// on; the readers of each type check its fixed and variable parts.

// Why a walk or a parameter is not sound.
enum {
  KZADMIN_SOUND = 0,
  KZADMIN_TRUNCATED = 1,   // fewer bytes left than a parameter's Type and StrucLength
  KZADMIN_BAD_LENGTH = 2,  // StrucLength below 8 or past the end of the data
  KZADMIN_SHORT = 3,       // StrucLength below the fixed part of the parameter's type
  KZADMIN_OVERRUN = 4,     // its text, strings or values reach past its StrucLength
};

typedef struct KZADMIN_WALK {
  const char* data;
  int64_t datalen;
  int64_t offset;  // where the next parameter starts
  KZLONG index;    // the next parameter's number, from 0
  KZLONG count;    // how many the header counts
  int damage;      // once the walk has ended: KZADMIN_SOUND or why it stopped
} KZADMIN_WALK;

typedef struct KZADMIN_PARM {
  const char* at;  // its first byte
  int64_t offset;  // from the start of the message
  KZLONG index;    // from 0
  KZLONG type;
  KZLONG length;   // its StrucLength, at least 8, within the data
} KZADMIN_PARM;

static inline KZLONG kzadmin_long(const char* at) {
  KZLONG v;
  memcpy(&v, at, sizeof v);
  return v;
}

// Starts a walk over the datalen bytes at data (a negative length counts as
// none) and reads the header into h. A message shorter than its header reads
// the missing fields as zero, has no parameters, and gives 0; else 1.
static inline int kzadmin_walk_start(KZADMIN_WALK* w, KZCFH* h, const void* data,
                                     int64_t datalen) {
  if (datalen < 0) datalen = 0;
  memset(h, 0, sizeof *h);
  if (datalen > 0) memcpy(h, data, datalen < KZCFH_LEN ? (size_t)datalen : sizeof *h);
  w->data = (const char*)data;
  w->datalen = datalen;
  w->offset = KZCFH_LEN;
  w->index = 0;
  w->count = datalen < KZCFH_LEN ? 0 : h->ParameterCount;
  w->damage = KZADMIN_SOUND;
  return datalen >= KZCFH_LEN;
}

// The next parameter into p: 1 when there is one; 0 once the header's count
// is read or at a parameter that does not lie within the data, with
// w->damage saying which (w->index and w->offset then name that parameter).
static inline int kzadmin_walk_next(KZADMIN_WALK* w, KZADMIN_PARM* p) {
  if (w->index >= w->count || w->damage != KZADMIN_SOUND) return 0;
  if (w->datalen - w->offset < 8) {
    w->damage = KZADMIN_TRUNCATED;
    return 0;
  }
  p->at = w->data + w->offset;
  p->offset = w->offset;
  p->index = w->index;
  p->type = kzadmin_long(p->at);
  p->length = kzadmin_long(p->at + 4);
  if (p->length < 8 || p->length > w->datalen - w->offset) {
    w->damage = KZADMIN_BAD_LENGTH;
    return 0;
  }
  w->offset += p->length;
  w->index++;
  return 1;
}

// An integer parameter's fields: KZADMIN_SOUND, or KZADMIN_SHORT.
static inline int kzadmin_integer(const KZADMIN_PARM* p, KZCFIN* in) {
  if (p->length < KZCFIN_LEN) return KZADMIN_SHORT;
  memcpy(in, p->at, sizeof *in);
  return KZADMIN_SOUND;
}

// A string parameter's fields and its text (StringLength bytes at *text).
static inline int kzadmin_string(const KZADMIN_PARM* p, KZCFST* st, const char** text) {
  if (p->length < KZCFST_FIXED_LEN) return KZADMIN_SHORT;
  memcpy(st, p->at, sizeof *st);
  if (st->StringLength < 0 || st->StringLength > p->length - KZCFST_FIXED_LEN)
    return KZADMIN_OVERRUN;
  *text = p->at + KZCFST_FIXED_LEN;
  return KZADMIN_SOUND;
}

// An integer list's fields and its values (read with kzadmin_long at
// *values + 4 * i); a Count of 0 or less has none, and nothing to check.
static inline int kzadmin_integer_list(const KZADMIN_PARM* p, KZCFIL* il, const char** values) {
  if (p->length < KZCFIL_FIXED_LEN) return KZADMIN_SHORT;
  memcpy(il, p->at, sizeof *il);
  if (il->Count > 0 && 4 * (int64_t)il->Count > p->length - KZCFIL_FIXED_LEN)
    return KZADMIN_OVERRUN;
  *values = p->at + KZCFIL_FIXED_LEN;
  return KZADMIN_SOUND;
}

// A string list's fields and its strings (string j at *strings + j *
// StringLength); a Count of 0 or less has none, and nothing to check.
static inline int kzadmin_string_list(const KZADMIN_PARM* p, KZCFSL* sl, const char** strings) {
  if (p->length < KZCFSL_FIXED_LEN) return KZADMIN_SHORT;
  memcpy(sl, p->at, sizeof *sl);
  if (sl->Count > 0 && (sl->StringLength < 0 || (int64_t)sl->Count * sl->StringLength >
                                                    p->length - KZCFSL_FIXED_LEN))
    return KZADMIN_OVERRUN;
  *strings = p->at + KZCFSL_FIXED_LEN;
  return KZADMIN_SOUND;
}

#endif
