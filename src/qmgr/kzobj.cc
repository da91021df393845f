// kzobj: every verb method saves the previous codes, times the one verb it
// issues into that verb's totals whatever the outcome (while timed), and
// returns the reason.
#include "kzobj.h"

#include <string.h>
#include <time.h>

namespace {

// Clock readings taken just before a verb; none when untimed.
struct stamp {
  bool timed;
  clock_t cpu;
  // Whole seconds: a verb running from 10.9 to 11.1 adds 1, one running from 10.1 to 10.9 adds 0.
  time_t wall;
};

stamp start(bool timed) {
  stamp s = {timed, 0, 0};
  if (!timed) return s;
  s.cpu = clock();
  s.wall = time(nullptr);
  return s;
}

// The differences are taken in the clock's own width before conversion, so a
// 32-bit tick count that wraps during a long run cannot add a huge negative.
void finish(const stamp& s, double* cput, double* tim) {
  if (!s.timed) return;
  clock_t cpu = clock();
  time_t wall = time(nullptr);
  *cput += static_cast<double>(cpu - s.cpu) * 1.0;
  *tim += static_cast<double>(wall - s.wall) * 1.0;
}

// A name into a 49-byte field: at most 48 characters, zero bytes after them.
void setname(char* field, const char* name) {
  // Clearing all 49 bytes removes the tail of a longer earlier name and leaves the last byte as
  // terminator. The name must not lie in the field itself: it would be erased before the copy.
  memset(field, 0, 49);
  if (name == nullptr) return;
  for (int i = 0; i < 48 && name[i] != '\0'; ++i) field[i] = name[i];
}

void freshmd(KZMD* md) {
  memset(md, 0, sizeof(KZMD));
  memcpy(md->StrucId, "MD  ", 4);
  md->Version = 1;
}

void freshod(KZOD* od) {
  memset(od, 0, sizeof(KZOD));
  memcpy(od->StrucId, "OD  ", 4);
  od->Version = 1;
  od->ObjectType = KZOT_Q;
}

void freshbmo(KZGMO* gmo, KZLONG options) {
  memset(gmo, 0, sizeof(KZGMO));
  memcpy(gmo->StrucId, "GMO ", 4);
  gmo->Version = 1;
  gmo->Options = options;
  gmo->WaitInterval = KZWI_UNLIMITED;
}

constexpr KZLONG kBrowseOptions =
    KZGMO_BROWSE_NEXT | KZGMO_ACCEPT_TRUNCATED_MSG | KZGMO_FAIL_IF_QUIESCING;
constexpr KZLONG kBrowseConvertOptions = kBrowseOptions | KZGMO_CONVERT;
// The sums differ by 16384, the convert option's bit; changed option values in the client header
// stop the build here.
static_assert(kBrowseOptions == 8288 && kBrowseConvertOptions == 24672);

PKZCHAR chars(char* p) { return reinterpret_cast<PKZCHAR>(p); }

}  // namespace

kzobj::kzobj() : kzobj(0) {}

kzobj::kzobj(KZHCONN uqmh) {
  memset(qm, 0, sizeof qm);
  memset(q, 0, sizeof q);
  qmh = uqmh;
  qh = 0;
  rc = 0;
  ac = 0;
  lastrc = 0;
  lastac = 0;
  timed = true;
  freshod(&odopen);
  memset(&pmd, 0, sizeof pmd);
  memset(&bmd, 0, sizeof bmd);
  memset(&gmd, 0, sizeof gmd);
  cput_conn = cput_disc = cput_open = cput_close = cput_inq = 0.0;
  cput_set = cput_put = cput_get = cput_commit = cput_rollback = 0.0;
  time_conn = time_disc = time_open = time_close = time_inq = 0.0;
  time_set = time_put = time_get = time_commit = time_rollback = 0.0;
}

KZLONG kzobj::conn() {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZCONN(chars(qm), &qmh, &rc, &ac);
  finish(s, &cput_conn, &time_conn);
  return ac;
}

KZLONG kzobj::conn(const char* uqm) {
  setname(qm, uqm);
  return conn();
}

KZLONG kzobj::disc() {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZDISC(&qmh, &rc, &ac);
  finish(s, &cput_disc, &time_disc);
  qmh = 0;
  return ac;
}

// The close comes first because it needs the connection handle. Both calls zero their handles, so
// a second cleanup() issues no verb. Read the codes of an earlier verb before calling: two verbs
// here replace them.
void kzobj::cleanup() {
  if (qh != 0) close(KZCO_NONE);
  if (qmh != 0) disc();
}

KZLONG kzobj::open(KZLONG uopts) {
  freshod(&odopen);
  memcpy(odopen.ObjectName, q, strnlen(q, 48));
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZOPEN(qmh, &odopen, uopts, &qh, &rc, &ac);
  finish(s, &cput_open, &time_open);
  return ac;
}

KZLONG kzobj::open(const char* uq, KZLONG uopts) {
  setname(q, uq);
  return open(uopts);
}

KZLONG kzobj::open(KZOD* uod, KZLONG uopts) {
  memcpy(&odopen, uod, sizeof(KZOD));
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZOPEN(qmh, &odopen, uopts, &qh, &rc, &ac);
  finish(s, &cput_open, &time_open);
  memcpy(uod, &odopen, sizeof(KZOD));
  return ac;
}

KZLONG kzobj::close(KZLONG uopts) {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZCLOSE(qmh, &qh, uopts, &rc, &ac);
  finish(s, &cput_close, &time_close);
  qh = 0;
  return ac;
}

KZLONG kzobj::commit() {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZCMIT(qmh, &rc, &ac);
  finish(s, &cput_commit, &time_commit);
  return ac;
}

KZLONG kzobj::rollback() {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZBACK(qmh, &rc, &ac);
  finish(s, &cput_rollback, &time_rollback);
  return ac;
}

KZLONG kzobj::inq(KZLONG uselnum, KZLONG usels, KZLONG uinum, KZLONG* uiattr, KZLONG ucharl,
                  char* ucattr) {
  KZLONG sels[1] = {usels};
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZINQ(qmh, qh, uselnum, sels, uinum, uiattr, ucharl, chars(ucattr), &rc, &ac);
  finish(s, &cput_inq, &time_inq);
  return ac;
}

KZLONG kzobj::set(KZLONG uselnum, KZLONG usels, KZLONG uinum, KZLONG* uiattr, KZLONG ucharl,
                  char* ucattr) {
  KZLONG sels[1] = {usels};
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZSET(qmh, qh, uselnum, sels, uinum, uiattr, ucharl, chars(ucattr), &rc, &ac);
  finish(s, &cput_set, &time_set);
  return ac;
}

KZLONG kzobj::put(KZPMO* uopts, KZLONG bufferl, char* buffer) {
  // Sends pmd as it stands: values the caller set, and values left from an earlier put, stay in
  // force.
  return put(&pmd, uopts, bufferl, buffer);
}

KZLONG kzobj::put(KZMD* upmd, KZPMO* uopts, KZLONG bufferl, char* buffer) {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZPUT(qmh, qh, upmd, uopts, bufferl, buffer, &rc, &ac);
  finish(s, &cput_put, &time_put);
  return ac;
}

KZLONG kzobj::putz(KZPMO* uopts) { return putz(&pmd, uopts); }

KZLONG kzobj::putz(KZMD* upmd, KZPMO* uopts) {
  // Keeps an identifier left in the descriptor by an earlier put from going out with this empty
  // message.
  memset(upmd->MsgId, 0, sizeof upmd->MsgId);
  return put(upmd, uopts, 0, nullptr);
}

KZLONG kzobj::putz(KZPMO* uopts, KZBYTE24* utag) { return putz(&pmd, uopts, utag); }

KZLONG kzobj::putz(KZMD* upmd, KZPMO* uopts, KZBYTE24* utag) {
  memcpy(upmd->MsgId, *utag, sizeof upmd->MsgId);
  return put(upmd, uopts, 0, nullptr);
}

KZLONG kzobj::get(KZGMO* uopts, KZLONG bufferl, char* buffer, KZLONG* udatalen) {
  // A fresh descriptor keeps the previous message's fields out of this get; the overload below
  // passes the caller's on unchanged.
  freshmd(&gmd);
  return get(&gmd, uopts, bufferl, buffer, udatalen);
}

KZLONG kzobj::get(KZMD* ugmd, KZGMO* uopts, KZLONG bufferl, char* buffer, KZLONG* udatalen) {
  lastrc = rc;
  lastac = ac;
  stamp s = start(timed);
  KZGET(qmh, qh, ugmd, uopts, bufferl, buffer, udatalen, &rc, &ac);
  finish(s, &cput_get, &time_get);
  return ac;
}

KZLONG kzobj::browse(KZLONG bufferl, char* buffer, KZLONG* udatalen) {
  freshbmo(&bmo, kBrowseOptions);
  freshmd(&bmd);
  // Goes through get(), so browses count in the get totals.
  return get(&bmd, &bmo, bufferl, buffer, udatalen);
}

// Asks for conversion, unlike the overload above, and does not reset the caller's descriptor; the
// caller must prepare it before each call.
KZLONG kzobj::browse(KZMD* ubmd, KZLONG bufferl, char* buffer, KZLONG* udatalen) {
  freshbmo(&bmo, kBrowseConvertOptions);
  return get(ubmd, &bmo, bufferl, buffer, udatalen);
}

double kzobj::gettimeconn() { return time_conn; }
double kzobj::gettimedisc() { return time_disc; }
double kzobj::gettimeopen() { return time_open; }
double kzobj::gettimeclose() { return time_close; }
double kzobj::gettimeinq() { return time_inq; }
double kzobj::gettimeset() { return time_set; }
double kzobj::gettimeput() { return time_put; }
double kzobj::gettimeget() { return time_get; }
double kzobj::gettimecommit() { return time_commit; }
double kzobj::gettimerollback() { return time_rollback; }
// Totals in clock() ticks, not seconds; divide by CLOCKS_PER_SEC to convert.
double kzobj::getcputconn() { return cput_conn; }
double kzobj::getcputdisc() { return cput_disc; }
double kzobj::getcputopen() { return cput_open; }
double kzobj::getcputclose() { return cput_close; }
double kzobj::getcputinq() { return cput_inq; }
double kzobj::getcputset() { return cput_set; }
double kzobj::getcputput() { return cput_put; }
double kzobj::getcputget() { return cput_get; }
double kzobj::getcputcommit() { return cput_commit; }
double kzobj::getcputrollback() { return cput_rollback; }
