// Which backend serves an address: one table from the address's scheme to
// its backend, and KZCONN's way through it (resolve the name, read the
// settings every backend shares, connect through the scheme's backend).
// Used by verbs.cc; safe from any thread.
#ifndef KZ_KZIC_BACKEND_REGISTRY_H
#define KZ_KZIC_BACKEND_REGISTRY_H

#include <memory>
#include <string>

#include "kzic/backend.h"
#include "wire/status.h"

namespace kz::kzic {

// Resolves the name as docs/kzic.md says and connects through the backend
// of the address's scheme.
Status connect(const std::string& qmgr, std::unique_ptr<Connection>& out);

}  // namespace kz::kzic

#endif
