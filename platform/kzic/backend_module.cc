#include "kzic/backend_module.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kz::kzic {

namespace {

constexpr const char* kBrokerModule = "libkzic_amqp.so";

// The folder of libkzic.so itself, with its slash; empty when unknown.
std::string own_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&broker_backend), &info) == 0 || !info.dli_fname)
    return {};
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // "/opt/kz/libkzic.so" gives "/opt/kz/"; a path without a slash gives an empty string, so load
  // skips its first attempt.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Loaded {
  Backend* backend = nullptr;
  Status status;
};

Loaded load(const char* module) {
  std::string errors;
  void* handle = nullptr;
  if (const std::string folder = own_folder(); !folder.empty()) {
    // RTLD_NOW makes unresolved symbols fail here, not at a later call.
    handle = ::dlopen((folder + module).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) errors = ::dlerror();
  }
  if (!handle) {
    handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!handle) errors += std::string(errors.empty() ? "" : "; ") + ::dlerror();
  }
  if (!handle)
    return {nullptr, Status::failed(KZRC_QMGR_NOT_AVAILABLE,
                                    std::string("cannot load ") + module + ": " + errors)};
  // Never closed: connections and their threads may outlive any caller.
  auto entry = reinterpret_cast<BackendEntry>(::dlsym(handle, kBackendEntry));
  Backend* backend = entry ? entry() : nullptr;
  if (!backend)
    return {nullptr, Status::failed(KZRC_QMGR_NOT_AVAILABLE,
                                    std::string(module) + " has no " + kBackendEntry)};
  return {backend, {}};
}

}  // namespace

Status broker_backend(Backend*& out) {
  static std::once_flag once;
  static Loaded loaded;
  // A failed load also counts as done, so a retry needs a new process.
  std::call_once(once, [] { loaded = load(kBrokerModule); });
  out = loaded.backend;
  return loaded.status;
}

}  // namespace kz::kzic
