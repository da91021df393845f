// The ten client verbs. Until the wire client lands, every verb reports that
// no queue manager is reachable, so the package links and fails cleanly.
#include "qmgr/kzic.h"

namespace {
void not_available(PKZLONG cc, PKZLONG rc) {
  if (cc) *cc = KZCC_FAILED;
  if (rc) *rc = KZRC_QMGR_NOT_AVAILABLE;
}
}  // namespace

extern "C" {
void KZCONN(PKZCHAR, PKZHCONN h, PKZLONG cc, PKZLONG rc) {
  if (h) *h = -1;
  not_available(cc, rc);
}
void KZDISC(PKZHCONN, PKZLONG cc, PKZLONG rc) { not_available(cc, rc); }
void KZOPEN(KZHCONN, PKZVOID, KZLONG, PKZHOBJ, PKZLONG cc, PKZLONG rc) { not_available(cc, rc); }
void KZCLOSE(KZHCONN, PKZHOBJ, KZLONG, PKZLONG cc, PKZLONG rc) { not_available(cc, rc); }
void KZPUT(KZHCONN, KZHOBJ, PKZVOID, PKZVOID, KZLONG, PKZVOID, PKZLONG cc, PKZLONG rc) {
  not_available(cc, rc);
}
void KZGET(KZHCONN, KZHOBJ, PKZVOID, PKZVOID, KZLONG, PKZVOID, PKZLONG, PKZLONG cc,
           PKZLONG rc) {
  not_available(cc, rc);
}
void KZINQ(KZHCONN, KZHOBJ, KZLONG, PKZLONG, KZLONG, PKZLONG, KZLONG, PKZCHAR, PKZLONG cc,
           PKZLONG rc) {
  not_available(cc, rc);
}
void KZSET(KZHCONN, KZHOBJ, KZLONG, PKZLONG, KZLONG, PKZLONG, KZLONG, PKZCHAR, PKZLONG cc,
           PKZLONG rc) {
  not_available(cc, rc);
}
void KZCMIT(KZHCONN, PKZLONG cc, PKZLONG rc) { not_available(cc, rc); }
void KZBACK(KZHCONN, PKZLONG cc, PKZLONG rc) { not_available(cc, rc); }
}
