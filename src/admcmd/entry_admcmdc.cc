// ADMCMDC: one administration command, from the arguments to the result
// string; the response lines go to the caller's response stem.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "admcmd.h"
#include "escape.h"
#include "kos.h"
#include "../qmgr/kzobj.h"
#include "../rexxvars/rexxvars.h"
#include "../rexxvars/trace.h"

namespace {

const char kCat[] = "COM";
const KZLONG kReplyBufferLen = 10000;
const uint32_t kAllocFlags = KOS_PAG_READ | KOS_PAG_WRITE | KOS_PAG_COMMIT;  // 19

// What one exchange holds from its arguments to its clean-up. The steps
// below each run only while rc is 0; the first that fails sets rc and the
// result text.
struct exchange {
  char returnc[600] = "";
  KZLONG rc = 0;
  RXSTRING vparm = {0, nullptr};
  RXSTRING vcomm = {0, nullptr};
  RXSTRING vresp = {0, nullptr};
  RXSTRING resp = {0, nullptr};  // the line prefix; the interpreter allocated it for us
  kzobj ckz;                     // the command queue; owns the connection
  kzobj rkz;                     // the reply queue, on the connection of ckz
  char qm[49] = "";
  char cq[49] = "";
  char rq[49] = "";  // the model queue; once opened, the reply queue made from it
  KZLONG to = 5000;
  char command[5005] = "";
  KZLONG commandlen = 0;
  char* buffer = nullptr;  // the reply buffer, from the memory layer
  // How far the buffer may hold bytes other than zero: a get writes no
  // more than its message, so only that much needs zeroing before the next.
  KZLONG dirty = kReplyBufferLen;
};

const char* completion_word(KZLONG cc) {
  switch (cc) {
    case KZCC_OK: return "OK";
    case KZCC_WARNING: return "WARNING";
    case KZCC_FAILED: return "FAILED";
    default: return "UNKNOWN";
  }
}

// Result numbers are the 32-bit values printed unsigned.
unsigned long u32(KZLONG v) { return (unsigned long)(uint32_t)v; }

// A name into a zero-filled 48-byte field, as far as it goes.
void copy_name(KZCHAR48 field, const char* name) { memcpy(field, name, strnlen(name, 48)); }

void trace(const char* text) { trace_text(kCat, text); }

// A piece of a trace line: a text up to its zero byte, an argument's bytes,
// a number or a pointer.
struct piece {
  enum { text, arg, num, unum, ptr } kind;
  const char* s = nullptr;
  size_t n = 0;
  long long v = 0;
  const void* p = nullptr;
  piece(const char* t) : kind(text), s(t) {}
  piece(const RXSTRING& a) : kind(arg), s(a.strptr), n(a.strlength) {}
  piece(int32_t i) : kind(num), v(i) {}
  piece(uint32_t u) : kind(unum), v(u) {}
  piece(const void* q) : kind(ptr), p(q) {}
};

// One trace line of the pieces, written one after the other.
void trace(std::initializer_list<piece> pieces) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  for (const piece& p : pieces) {
    switch (p.kind) {
      case piece::text: tl_text(&t, p.s); break;
      case piece::arg: tl_textn(&t, p.s, p.n); break;
      case piece::num: tl_num(&t, p.v); break;
      case piece::unum: tl_unum(&t, (unsigned long long)p.v); break;
      case piece::ptr: tl_ptr(&t, p.p); break;
    }
  }
  tl_write(&t);
}

void trace_rc(KZLONG rc) { trace({"RC=", rc}); }

// A record all zero but its eye-catcher and version 1.
template <class Record>
void fresh(Record& r, const char (&eye)[5]) {
  memset(&r, 0, sizeof r);
  memcpy(r.StrucId, eye, 4);
  r.Version = 1;
}

// Formats a failed queue call as three numbers, the step, the object's name and the word for the
// completion code. The numbers are unsigned here, so -1 would read 4294967295, whereas check_args
// writes its own codes signed.
void client_result(char* returnc, KZLONG reason, KZLONG cc, KZLONG ac, const char* what,
                   const char* name) {
  // The 600 repeats the size of run_command's returnc, since the pointer doesn't carry it; both
  // must change together. A longer text is cut and still terminated.
  snprintf(returnc, 600, "%lu %lu %lu ADMCMDC %s %s %s", u32(reason), u32(cc), u32(ac), what,
           name, completion_word(cc));
}

// The argument checks in the order they are reported: the failing check's
// number (-1 to -7) with its result text, or 0.
KZLONG check_args(ULONG aargc, PRXSTRING aargv, char* returnc) {
  KZLONG rc = 0;
  const char* text = nullptr;
  // The count has to be tested first, because the later branches index aargv[0] to aargv[2]. With
  // two arguments the result is "-1 0 0 ADMCMDC Bad number of parms", and aargv is not touched.
  if (aargc != 3) {
    rc = -1, text = "Bad number of parms";
  } else if (arg_omitted(aargv[0])) {
    rc = -2, text = "Null parms";
  } else if (arg_empty(aargv[0]) || aargv[0].strptr[0] == '\0') {
    // Starting with a zero byte it is as empty to the stem reader, which
    // needs a last character, as with length 0.
    rc = -3, text = "Zero parms";
  } else if (arg_omitted(aargv[1])) {
    rc = -4, text = "Null command var";
  } else if (arg_empty(aargv[1])) {
    rc = -5, text = "Zero command var";
  } else if (arg_omitted(aargv[2])) {
    rc = -6, text = "Null response stem var";
  } else if (arg_empty(aargv[2])) {
    rc = -7, text = "Zero length response stem var";
  }
  // returnc is written only on failure, so a good call leaves it empty for the later steps to
  // fill.
  if (rc != 0) snprintf(returnc, 600, "%ld 0 0 ADMCMDC %s", (long)rc, text);
  return rc;
}

// The client call just made on o returned reason: when it failed, the
// exchange takes its result, naming what was called on which object.
bool failed(exchange& x, KZLONG reason, const kzobj& o, const char* what, const char* name) {
  if (reason == 0) return false;
  x.rc = reason;
  client_result(x.returnc, reason, o.rc, o.ac, what, name);
  return true;
}

// Step: the arguments, the parameters from the stem or argument 1, the line
// prefix, and the command padded with blanks to a multiple of 4.
void take_arguments(exchange& x, PRXSTRING aargv) {
  x.vparm = aargv[0];
  x.vcomm = aargv[1];
  x.vresp = aargv[2];
  trace({"vparm   ", x.vparm});
  trace({"vcomm   ", x.vcomm});
  trace({"vresp   ", x.vresp});
  strcpy(x.cq, KZADMIN_COMMAND_QUEUE);
  strcpy(x.rq, KZADMIN_REPLY_MODEL);
  get_parms_from_stem(x.qm, x.cq, x.rq, &x.to, x.vparm);
  get_var(x.vresp, &x.resp);
  trace({"QM is ", x.qm});
  trace({"CQ is ", x.cq});
  trace({"RQ is ", x.rq});
  trace({"Command is <", x.vcomm, ">"});
  if (x.vcomm.strlength > (ULONG)KZADMIN_MAX_COMMAND_LENGTH) {
    x.rc = -9;
    snprintf(x.returnc, sizeof x.returnc, "-9 0 0 ADMCMDC Too big a Command supplied");
    return;
  }
  // All of the text's bytes go out, a zero byte included; the blanks follow
  // its full length, so the padded length is always a multiple of 4.
  memcpy(x.command, x.vcomm.strptr, x.vcomm.strlength);
  x.commandlen = (KZLONG)x.vcomm.strlength;
  while (x.commandlen % 4 != 0) x.command[x.commandlen++] = ' ';
}

// Step: the reply buffer from the memory layer.
void get_buffer(exchange& x) {
  trace({"Doing KOS Getmain for ", kReplyBufferLen, " bytes "});
  void* p = nullptr;
  const uint32_t kosrc = KosAllocMem(&p, (uint32_t)kReplyBufferLen, kAllocFlags);
  trace({"Kos Getmain RC ", kosrc, " PTR is ", (const void*)p});
  if (kosrc != 0) {  // nothing of ours to release
    x.rc = -10;
    snprintf(x.returnc, sizeof x.returnc, "-10 0 0 ADMCMDC KosAllocMem failure, RC(%lu) ",
             (unsigned long)kosrc);
    return;
  }
  x.buffer = static_cast<char*>(p);
}

// Step: connected, the command queue open for output, and the reply queue
// made from the model; rq names it from here on.
void open_queues(exchange& x) {
  trace({"Connecting to QM ", x.qm});
  KZLONG ac = x.ckz.conn(x.qm);
  if (!failed(x, ac, x.ckz, "KZCONN to QM", x.qm)) x.rkz.qmh = x.ckz.qmh;
  trace_rc(x.rc);
  if (x.rc != 0) return;

  trace({"Opening Command Q ", x.cq, " for Output "});
  ac = x.ckz.open(x.cq, KZADMIN_OPEN_COMMAND_Q);
  failed(x, ac, x.ckz, "KZOPEN for Command Queue", x.cq);
  trace_rc(x.rc);
  if (x.rc != 0) return;

  KZOD od;
  fresh(od, "OD  ");
  od.ObjectType = KZOT_Q;
  copy_name(od.ObjectName, x.rq);
  copy_name(od.DynamicQName, KZADMIN_REPLY_PATTERN);
  trace({"Opening Model ReplyToQ ", x.rq, " for Destructive access "});
  ac = x.rkz.open(&od, KZADMIN_OPEN_REPLY_Q);
  failed(x, ac, x.rkz, "KZOPEN for Model ReplyToQ Queue", x.rq);
  trace_rc(x.rc);
  if (x.rc != 0) return;
  memset(x.rq, 0, sizeof x.rq);
  memcpy(x.rq, od.ObjectName, sizeof od.ObjectName);
  trace({"The ReplyToQ name is ", x.rq});
}

// Step: the request put on the command queue, its replies to go to rq.
void send_command(exchange& x) {
  char hdxarea[HDXAREA_LEN];
  trace("Now building the HDX area");
  const KZLONG hdxlen = build_escape_request(hdxarea, x.command, x.commandlen);
  trace("Now building the PMD");
  KZPMO pmo;
  fresh(pmo, "PMO ");
  pmo.Options = KZADMIN_PUT_OPTIONS;
  // The whole name field as the open returned it, zeros after the name.
  kzadmin_request_md(&x.ckz.pmd, x.rq, sizeof x.rq - 1);
  trace("Now issuing the KZPUT to the Command Queue");
  const KZLONG crc = x.ckz.put(&pmo, hdxlen, hdxarea);
  failed(x, crc, x.ckz, "KZPUT for Command Queue", x.cq);
  trace_rc(x.rc);
}

// Reply recno got and decoded: 'L' after the last one, 'G' when the get
// failed, else 'N' for more to come.
char read_reply(exchange& x, int32_t recno, RXSTRING prefix) {
  KZGMO gmo;
  fresh(gmo, "GMO ");
  gmo.Options = KZADMIN_GET_OPTIONS;
  gmo.WaitInterval = x.to != 0 ? x.to : KZWI_UNLIMITED;
  fresh(x.rkz.gmd, "MD  ");  // zero MsgId and CorrelId: any message matches
  // Each get sees a buffer all zero, as if cleared whole.
  memset(x.buffer, 0, (size_t)x.dirty);
  KZLONG reclen = 0;
  trace({"Issuing a KZGET to the ReplyToQ ", x.rq});
  const KZLONG rrc = x.rkz.get(&gmo, kReplyBufferLen, x.buffer, &reclen);
  x.dirty = rrc == 0 && reclen >= 0 && reclen < kReplyBufferLen ? reclen : kReplyBufferLen;
  trace({"GET RC ", x.rkz.rc, " AC ", x.rkz.ac, " Datalen ", reclen, " "});
  if (rrc != 0) {
    trace({"KZGET on ReplyToQ error RC=", rrc, " on message ", recno});
    failed(x, rrc, x.rkz, "KZGET on ReplyToQ", x.rq);
    return 'G';
  }
  x.rc = 0;
  // The decoder never reads past what the buffer holds, whatever length
  // the library reported.
  const KZLONG held = reclen < 0 ? 0 : (reclen > kReplyBufferLen ? kReplyBufferLen : reclen);
  return decode_reply(x.buffer, held, recno, x.vresp, prefix) == 1 ? 'L' : 'N';
}

// Step: every reply, until the last one or the first failed get.
void read_replies(exchange& x) {
  trace("Now starting to obtain the ReplyToQ messages");
  // The response lines are named by the value argument 3's variable has;
  // a name the pool gave no value for names them by the argument itself.
  const RXSTRING prefix = x.resp.strptr ? x.resp : x.vresp;
  for (int32_t recno = 1; read_reply(x, recno, prefix) == 'N'; recno++) {
  }
}

// A clean-up call's outcome reaches rc and the trace only.
void cleaned(exchange& x, KZLONG ac) {
  if (ac != 0) x.rc = ac;
  trace_rc(x.rc);
}

// Step: both queues closed, disconnected and the buffer released, on every
// path, also on objects never connected or opened.
void close_all(exchange& x) {
  trace("Closing the ReplyToQ ");
  cleaned(x, x.rkz.close(KZCO_NONE));
  trace("Closing the command Q ");
  cleaned(x, x.ckz.close(KZCO_NONE));
  trace("Disconnecting from Command QM ");
  cleaned(x, x.ckz.disc());
  if (x.buffer == nullptr) return;
  trace("Kos Freemaining ");
  const uint32_t kosrc = KosFreeMem(x.buffer);
  trace({"Kos Freemain RC ", kosrc});
  x.buffer = nullptr;
}

APIRET run_command(ULONG aargc, PRXSTRING aargv, PRXSTRING aretstr) {
  exchange x;
  // The exchange reads no verb totals: a line costs no clock readings.
  x.ckz.timed = false;
  x.rkz.timed = false;
  trace_hold();
  trace("Entering admcmdc ");
  x.rc = check_args(aargc, aargv, x.returnc);
  if (x.rc == 0) take_arguments(x, aargv);
  if (x.rc == 0) get_buffer(x);
  if (x.rc == 0) put_var0(x.vresp, 0);
  if (x.rc == 0) open_queues(x);
  if (x.rc == 0) send_command(x);
  if (x.rc == 0) read_replies(x);
  trace("All ReplyToQ records obtained");
  if (x.rc == 0) snprintf(x.returnc, sizeof x.returnc, "0 0 0 ADMCMDC OK");
  // The result is final here: the clean-up changes only rc and the trace.
  close_all(x);
  set_result(aretstr, x.returnc, strlen(x.returnc));
  if (x.resp.strptr != nullptr) RexxFreeMemory(x.resp.strptr);
  trace("Leaving admcmdc ");
  trace_release();
  return 0;
}

}  // namespace

// ADMCMDC(parms, command, respstem): runs the command; returns "rc cc reason ADMCMDC text".
ADMCMD_FUNCTION(ADMCMDC) {
  (void)afuncname;
  (void)aqname;
  return run_command(aargc, aargv, aretstr);
}

// admcmdc: the same entry under its lower-case name.
ADMCMD_FUNCTION(admcmdc) __attribute__((alias("ADMCMDC")));
