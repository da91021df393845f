// Backends that live in a module of their own (the broker's, which needs the
// broker's C client): loaded the first time their scheme is used, once per
// process, never unloaded. Used by backend_registry.cc; safe from any thread.
#ifndef KZ_KZIC_BACKEND_MODULE_H
#define KZ_KZIC_BACKEND_MODULE_H

#include "kzic/backend.h"
#include "wire/status.h"

namespace kz::kzic {

// What a module exports, by this name, with C linkage.
inline constexpr const char* kBackendEntry = "kzic_backend_v1";
using BackendEntry = Backend* (*)();

// libkzic_amqp.so: first beside libkzic.so, then on the library path. A
// module (or a library it needs) that cannot be loaded gives
// KZRC_QMGR_NOT_AVAILABLE with the loader's text, every time it is asked.
Status broker_backend(Backend*& out);

}  // namespace kz::kzic

#endif
