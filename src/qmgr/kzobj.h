// kzobj: one connection to a queue manager and one opened queue. Each verb
// method issues exactly one client verb, keeps the codes of the last two
// verbs and, while timed, adds the verb's elapsed and processor time to its
// totals.
// Not thread-safe: one thread uses an instance at a time.
#ifndef ADMCMD_QMGR_KZOBJ_H
#define ADMCMD_QMGR_KZOBJ_H

#include "kzic.h"

class kzobj {
 public:
  char qm[49];
  char q[49];
  KZHCONN qmh;
  KZHOBJ qh;
  KZLONG rc;
  KZLONG ac;
  KZLONG lastrc;
  KZLONG lastac;
  // True from construction. Reading the process's processor clock is a
  // system call that costs as much as a get answered from read-ahead, so a
  // caller that never reads the totals turns it off; they then stay as
  // they are.
  bool timed;

  kzobj();
  explicit kzobj(KZHCONN uqmh);

  KZLONG conn();
  KZLONG conn(const char* uqm);
  KZLONG disc();
  void cleanup();

  KZOD odopen;

  KZLONG open(KZLONG uopts);
  KZLONG open(const char* uq, KZLONG uopts);
  KZLONG open(KZOD* uod, KZLONG uopts);
  KZLONG close(KZLONG uopts);

  KZLONG commit();
  KZLONG rollback();
  KZLONG inq(KZLONG uselnum, KZLONG usels, KZLONG uinum, KZLONG* uiattr, KZLONG ucharl,
             char* ucattr);
  KZLONG set(KZLONG uselnum, KZLONG usels, KZLONG uinum, KZLONG* uiattr, KZLONG ucharl,
             char* ucattr);

  KZMD pmd;

  KZLONG put(KZPMO* uopts, KZLONG bufferl, char* buffer);
  KZLONG put(KZMD* upmd, KZPMO* uopts, KZLONG bufferl, char* buffer);
  KZLONG putz(KZPMO* uopts);
  KZLONG putz(KZMD* upmd, KZPMO* uopts);
  KZLONG putz(KZPMO* uopts, KZBYTE24* utag);
  KZLONG putz(KZMD* upmd, KZPMO* uopts, KZBYTE24* utag);

  KZMD bmd;
  KZGMO bmo;

  KZLONG browse(KZLONG bufferl, char* buffer, KZLONG* udatalen);
  KZLONG browse(KZMD* ubmd, KZLONG bufferl, char* buffer, KZLONG* udatalen);

  KZMD gmd;

  KZLONG get(KZGMO* uopts, KZLONG bufferl, char* buffer, KZLONG* udatalen);
  KZLONG get(KZMD* ugmd, KZGMO* uopts, KZLONG bufferl, char* buffer, KZLONG* udatalen);

  double gettimeconn();
  double gettimedisc();
  double gettimeopen();
  double gettimeclose();
  double gettimeinq();
  double gettimeset();
  double gettimeput();
  double gettimeget();
  double gettimecommit();
  double gettimerollback();
  double getcputconn();
  double getcputdisc();
  double getcputopen();
  double getcputclose();
  double getcputinq();
  double getcputset();
  double getcputput();
  double getcputget();
  double getcputcommit();
  double getcputrollback();

 private:
  double time_conn;
  double time_disc;
  double time_open;
  double time_close;
  double time_inq;
  double time_set;
  double time_put;
  double time_get;
  double time_commit;
  double time_rollback;
  double cput_conn;
  double cput_disc;
  double cput_open;
  double cput_close;
  double cput_inq;
  double cput_set;
  double cput_put;
  double cput_get;
  double cput_commit;
  double cput_rollback;
};

#endif
