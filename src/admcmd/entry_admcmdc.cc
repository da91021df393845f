// ADMCMDC: one administration command, from the arguments to the result
// string; the response lines go to the caller's response stem.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "admcmd.h"
#include "escape.h"
#include "kos.h"
#include "../qmgr/kzobj.h"
#include "../rexxvars/rexxvars.h"
#include "../rexxvars/trace.h"

namespace {

// Runs one administration command for a REXX caller: run_command checks the arguments, sends the
// command text as an escape request to a command queue and reads replies from a reply queue until
// the last one or a failed get. Its steps form a chain in which rc stays 0 while things go well;
// the first failure writes the result text into returnc, and the later steps are skipped. Clean-up
// then runs whatever happened, and returnc goes back through set_result. Two kzobj objects share
// one connection, one for each queue. The small helpers above it format result texts and write
// trace lines.
const char kCat[] = "COM";
// Used both as the allocation size and as the length given to the get, so the two agree. No more
// than this many bytes of a reply reach decode_reply.
const KZLONG kReplyBufferLen = 10000;
const uint32_t kAllocFlags = KOS_PAG_READ | KOS_PAG_WRITE | KOS_PAG_COMMIT;  // 19
const KZLONG kOpenCommandQ = KZOO_OUTPUT | KZOO_FAIL_IF_QUIESCING;           // 8208
const KZLONG kOpenReplyQ =
    KZOO_INPUT_EXCLUSIVE | KZOO_SAVE_ALL_CONTEXT | KZOO_FAIL_IF_QUIESCING;  // 8324
const KZLONG kPutOptions =
    KZPMO_NO_SYNCPOINT | KZPMO_DEFAULT_CONTEXT | KZPMO_FAIL_IF_QUIESCING;  // 8228
const KZLONG kGetOptions = KZGMO_WAIT | KZGMO_NO_SYNCPOINT | KZGMO_ACCEPT_TRUNCATED_MSG |
                           KZGMO_FAIL_IF_QUIESCING;  // 8261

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

// Traces a label and a zero-terminated value as one line. The category is tested first, so no line
// is built while tracing is off.
void trace_text_value(const char* label, const char* value) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, label);
  tl_text(&t, value);
  tl_write(&t);
}

void trace_arg(const char* label, const RXSTRING& a) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, label);
  // The length goes along because an RXSTRING is counted text: it may hold zero bytes and need not
  // end in one.
  tl_textn(&t, a.strptr, a.strlength);
  tl_write(&t);
}

void trace_rc(KZLONG rc) {
  if (istrace(kCat) != 1) return;
  tline t;
  tl_start(&t);
  tl_text(&t, "RC=");
  tl_num(&t, rc);
  tl_write(&t);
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

APIRET run_command(ULONG aargc, PRXSTRING aargv, PRXSTRING aretstr) {
  char returnc[600] = "";
  KZLONG rc = 0;
  KZLONG ac = 0;
  KZLONG crc = 0;
  KZLONG rrc = 0;
  KZLONG kzrc = 0;
  KZLONG kzac = 0;
  uint32_t kosrc = 0;
  RXSTRING vparm = {0, nullptr};
  RXSTRING vcomm = {0, nullptr};
  RXSTRING vresp = {0, nullptr};
  RXSTRING resp = {0, nullptr};
  // ckz makes the connection and holds the command queue; rkz borrows that connection for the
  // reply queue. Separate objects keep both queues open at once, each with its own return codes.
  kzobj ckz;
  kzobj rkz;
  // The name buffers have 49 bytes, so a full 48-byte queue name still ends in a zero byte and can
  // be used as a C string.
  char qm[49] = "";
  char cq[49] = "";
  char rq[49] = "";
  KZLONG to = 5000;
  char command[5005];
  KZLONG commandlen = 0;
  char hdxarea[HDXAREA_LEN];
  KZLONG hdxlen = 0;
  KZOD od;
  KZPMO pmo;
  KZGMO gmo;
  KZLONG popts = kPutOptions;
  KZLONG gopts = kGetOptions;
  char* buffer = nullptr;
  KZLONG bufflen = kReplyBufferLen;
  KZLONG reclen = 0;
  int32_t recno = 1;
  // Loop state: N means get another reply, L that the last reply was decoded, G that a get failed.
  char exiter = 'N';

  trace("Entering admcmdc ");

  rc = check_args(aargc, aargv, returnc);

  if (rc == 0) {
    vparm = aargv[0];
    vcomm = aargv[1];
    vresp = aargv[2];
    trace_arg("vparm   ", vparm);
    trace_arg("vcomm   ", vcomm);
    trace_arg("vresp   ", vresp);
    memset(qm, 0, sizeof qm);
    memset(cq, 0, sizeof cq);
    memset(rq, 0, sizeof rq);
    // The default names must be in place before get_parms_from_stem, which receives these buffers
    // and the wait interval of 5000 and may replace them. Copied afterwards, they would overwrite
    // the caller's choice.
    strcpy(cq, KZADMIN_COMMAND_QUEUE);
    strcpy(rq, KZADMIN_REPLY_MODEL);
    get_parms_from_stem(qm, cq, rq, &to, vparm);
    get_var(vresp, &resp);
    trace_text_value("QM is ", qm);
    trace_text_value("CQ is ", cq);
    trace_text_value("RQ is ", rq);
    if (istrace(kCat) == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Command is <");
      tl_textn(&t, vcomm.strptr, vcomm.strlength);
      tl_text(&t, ">");
      tl_write(&t);
    }
  }

  // This test must come before the copy into the fixed command array. A text of exactly the
  // maximum length passes.
  if (rc == 0 && vcomm.strlength > (ULONG)KZADMIN_MAX_COMMAND_LENGTH) {
    rc = -9;
    snprintf(returnc, sizeof returnc, "-9 0 0 ADMCMDC Too big a Command supplied");
  }

  // All of the text's bytes go out, a zero byte included; the blanks follow
  // its full length, so the padded length is always a multiple of 4.
  if (rc == 0) {
    memset(command, 0, sizeof command);
    memcpy(command, vcomm.strptr, vcomm.strlength);
    // Padding example: a 7-byte command gets one blank and becomes 8 bytes, while an 8-byte
    // command is left as it is.
    commandlen = (KZLONG)vcomm.strlength;
    while (commandlen % 4 != 0) command[commandlen++] = ' ';
  }

  if (rc == 0) {
    gopts = kGetOptions;
    popts = kPutOptions;
  }

  if (rc == 0) {
    if (istrace(kCat) == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Doing KOS Getmain for ");
      tl_num(&t, bufflen);
      tl_text(&t, " bytes ");
      tl_write(&t);
    }
    void* p = nullptr;
    kosrc = KosAllocMem(&p, (uint32_t)bufflen, kAllocFlags);
    buffer = static_cast<char*>(p);
    if (istrace(kCat) == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Kos Getmain RC ");
      tl_unum(&t, kosrc);
      tl_text(&t, " PTR is ");
      tl_ptr(&t, buffer);
      tl_write(&t);
    }
    if (kosrc != 0) {
      // With the pointer null, the clean-up at the end skips KosFreeMem.
      buffer = nullptr;  // nothing of ours to release
      rc = -10;
      snprintf(returnc, sizeof returnc, "-10 0 0 ADMCMDC KosAllocMem failure, RC(%lu) ",
               (unsigned long)kosrc);
    }
  }

  // The response count is set to 0 before the first queue call, so a failed connection or open
  // doesn't leave the count of an earlier command in the stem. decode_reply raises it as lines are
  // stored.
  if (rc == 0) put_var0(vresp, 0);

  if (rc == 0) {
    trace_text_value("Connecting to QM ", qm);
    ac = ckz.conn(qm);
    kzrc = ckz.rc;
    kzac = ckz.ac;
    if (ac == 0) {
      // rkz never connects by itself; it works on the handle ckz obtained. That is why only ckz is
      // disconnected at the end.
      rkz.qmh = ckz.qmh;
    } else {
      rc = ac;
      client_result(returnc, ac, kzrc, kzac, "KZCONN to QM", qm);
    }
    trace_rc(rc);
  }

  if (rc == 0) {
    if (istrace(kCat) == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Opening Command Q ");
      tl_text(&t, cq);
      tl_text(&t, " for Output ");
      tl_write(&t);
    }
    ac = ckz.open(cq, kOpenCommandQ);
    kzrc = ckz.rc;
    kzac = ckz.ac;
    if (ac != 0) {
      rc = ac;
      client_result(returnc, ac, kzrc, kzac, "KZOPEN for Command Queue", cq);
    }
    trace_rc(rc);
  }

  if (rc == 0) {
    memset(&od, 0, sizeof od);
    // Structure ids are four characters padded with blanks, copied without a terminating zero.
    memcpy(od.StrucId, "OD  ", 4);
    od.Version = 1;
    od.ObjectType = KZOT_Q;
    copy_name(od.ObjectName, rq);
    copy_name(od.DynamicQName, KZADMIN_REPLY_PATTERN);
    if (istrace(kCat) == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Opening Model ReplyToQ ");
      tl_text(&t, rq);
      tl_text(&t, " for Destructive access ");
      tl_write(&t);
    }
    // The whole descriptor is passed, not just a name as for the command queue, because the open
    // needs the name pattern too and the opened queue's name is read back from it.
    ac = rkz.open(&od, kOpenReplyQ);
    kzrc = rkz.rc;
    kzac = rkz.ac;
    if (ac != 0) {
      rc = ac;
      client_result(returnc, ac, kzrc, kzac, "KZOPEN for Model ReplyToQ Queue", rq);
    }
    trace_rc(rc);
    if (rc == 0) {
      memset(rq, 0, sizeof rq);
      // From here rq holds the opened queue's name instead of the model's. The request's ReplyToQ
      // and the later traces and error texts depend on this. All 48 bytes may be used, as the
      // cleared 49th ends the string.
      memcpy(rq, od.ObjectName, sizeof od.ObjectName);
      trace_text_value("The ReplyToQ name is ", rq);
    }
  }

  if (rc == 0) {
    trace("Now building the HDX area");
    build_escape_request(hdxarea, command, commandlen);
    // The fixed part is 72 bytes, so a command padded to 8 bytes gives a request of 80.
    hdxlen = commandlen + HDX_FIXED_LEN;
  }

  if (rc == 0) {
    trace("Now building the PMD");
    memset(&pmo, 0, sizeof pmo);
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = 1;
    pmo.Options = popts;
    KZMD& md = ckz.pmd;
    memset(&md, 0, sizeof md);
    memcpy(md.StrucId, "MD  ", 4);
    md.Version = 1;
    md.Report = 0;
    md.MsgType = KZMT_REQUEST;
    md.Expiry = KZEI_UNLIMITED;
    md.Feedback = 0;
    md.Encoding = KZENC_NATIVE;
    md.CodedCharSetId = 0;
    memcpy(md.Format, KZADMIN_FORMAT, 8);
    md.Priority = KZPRI_AS_Q_DEF;
    md.Persistence = KZPER_NOT_PERSISTENT;
    // Tells the receiver where to answer, so the reply queue has to be opened before the request
    // is built and put.
    memcpy(md.ReplyToQ, rq, sizeof md.ReplyToQ);
  }

  if (rc == 0) {
    trace("Now issuing the KZPUT to the Command Queue");
    crc = ckz.put(&pmo, hdxlen, hdxarea);
    kzrc = ckz.rc;
    kzac = ckz.ac;
    if (crc != 0) {
      rc = crc;
      client_result(returnc, crc, kzrc, kzac, "KZPUT for Command Queue", cq);
    }
    trace_rc(rc);
  }

  if (rc == 0) {
    trace("Now starting to obtain the ReplyToQ messages");
    // The response lines are named by the value argument 3's variable has;
    // a name the pool gave no value for names them by the argument itself.
    RXSTRING prefix = resp.strptr ? resp : vresp;
    // recno numbers the replies from 1 and is also the number of the response line that
    // decode_reply stores.
    for (recno = 1;; recno++) {
      exiter = 'N';
      memset(&gmo, 0, sizeof gmo);
      memcpy(gmo.StrucId, "GMO ", 4);
      gmo.Version = 1;
      gmo.Options = gopts;
      // A wait interval of 0 from the caller means to wait without limit, not to return at once.
      gmo.WaitInterval = to != 0 ? to : KZWI_UNLIMITED;
      // Options, descriptor and buffer are all set up afresh for each get, so nothing from the
      // previous reply carries over into the next.
      memset(&rkz.gmd, 0, sizeof rkz.gmd);
      memcpy(rkz.gmd.StrucId, "MD  ", 4);
      rkz.gmd.Version = 1;
      memset(buffer, 0, (size_t)bufflen);
      reclen = 0;

      trace_text_value("Issuing a KZGET to the ReplyToQ ", rq);
      rrc = rkz.get(&gmo, bufflen, buffer, &reclen);
      kzrc = rkz.rc;
      kzac = rkz.ac;
      if (istrace(kCat) == 1) {
        tline t;
        tl_start(&t);
        tl_text(&t, "GET RC ");
        tl_num(&t, kzrc);
        tl_text(&t, " AC ");
        tl_num(&t, kzac);
        tl_text(&t, " Datalen ");
        tl_num(&t, reclen);
        tl_text(&t, " ");
        tl_write(&t);
      }
      if (rrc == 0) {
        rc = 0;
        // The decoder never reads past what the buffer holds, whatever
        // length the library reported.
        KZLONG held = reclen < 0 ? 0 : (reclen > bufflen ? bufflen : reclen);
        if (decode_reply(buffer, held, recno, vresp, prefix) == 1) exiter = 'L';
      } else {
        // A failed get, including one that ends without a message, stops the loop with its codes
        // as the result. Response lines stored by earlier replies stay in the stem.
        rc = rrc;
        if (istrace(kCat) == 1) {
          tline t;
          tl_start(&t);
          tl_text(&t, "KZGET on ReplyToQ error RC=");
          tl_num(&t, rrc);
          tl_text(&t, " on message ");
          tl_num(&t, recno);
          tl_write(&t);
        }
        client_result(returnc, rrc, kzrc, kzac, "KZGET on ReplyToQ", rq);
        exiter = 'G';
      }
      if (exiter != 'N') break;
    }
  }

  trace("All ReplyToQ records obtained");
  // Written before the clean-up, so a close or disconnect that fails and changes rc can't alter
  // the result text.
  if (rc == 0) snprintf(returnc, sizeof returnc, "0 0 0 ADMCMDC OK");

  // Clean-up runs on every path, also on objects never connected or opened;
  // its outcome reaches the trace only.
  trace("Closing the ReplyToQ ");
  // Both queues are closed before the disconnect, since they were opened through that connection.
  ac = rkz.close(KZCO_NONE);
  if (ac != 0) rc = ac;
  trace_rc(rc);
  trace("Closing the command Q ");
  ac = ckz.close(KZCO_NONE);
  if (ac != 0) rc = ac;
  trace_rc(rc);
  trace("Disconnecting from Command QM ");
  ac = ckz.disc();
  if (ac != 0) rc = ac;
  trace_rc(rc);
  if (buffer != nullptr) {
    trace("Kos Freemaining ");
    kosrc = KosFreeMem(buffer);
    if (istrace(kCat) == 1) {
      tline t;
      tl_start(&t);
      tl_text(&t, "Kos Freemain RC ");
      tl_unum(&t, kosrc);
      tl_write(&t);
    }
    buffer = nullptr;
  }

  // returnc is local to this call, so its text must be copied out before returning.
  set_result(aretstr, returnc, strlen(returnc));
  // The prefix's storage was allocated by the interpreter for us.
  if (resp.strptr != nullptr) RexxFreeMemory(resp.strptr);
  trace("Leaving admcmdc ");
  // Failures are told in the result string. A nonzero return would make the interpreter raise an
  // error in the calling program instead.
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
