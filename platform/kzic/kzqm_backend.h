// The backend that talks to kzqm over "unix:", "tcp:" and "tls:" addresses: the
// handshake, one request and one answer frame per verb (wire/verbs.h), with
// deadlines, and the connection KZDISC keeps for the process's next KZCONN
// to the same place. Registered in backend_registry.cc; shared by every
// thread (the kept connection is guarded), each connection used by one.
#ifndef KZ_KZIC_KZQM_BACKEND_H
#define KZ_KZIC_KZQM_BACKEND_H

#include "kzic/backend.h"

namespace kz::kzic {

Backend& kzqm_backend();

}  // namespace kz::kzic

#endif
