#include "kzic/backend_registry.h"

#include <cstdlib>
#include <string_view>

#include "kzic/backend_module.h"
#include "kzic/kzqm_backend.h"

namespace kz::kzic {

namespace {

Status built_in_kzqm(Backend*& out) {
  out = &kzqm_backend();
  return {};
}

// A new kind of address is one more row. Its function gives the backend; one
// that lives in a module of its own loads the module there, the first time
// its scheme is used, and fails when it cannot.
struct Scheme {
  std::string_view name;
  Status (*backend)(Backend*& out);
};
constexpr Scheme kSchemes[] = {
    {"unix", built_in_kzqm},
    {"tcp", built_in_kzqm},
    {"tls", built_in_kzqm},
    {"amqp", broker_backend},
    {"amqps", broker_backend},
};

Status backend_for(const std::string& address, Backend*& out) {
  const std::string_view scheme = std::string_view(address).substr(0, address.find(':'));
  for (const Scheme& s : kSchemes)
    if (s.name == scheme) return s.backend(out);
  return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "no backend serves " + address);
}

// KZ_TIMEOUT_MS, default 30000.
int64_t timeout_ms_setting() {
  if (const char* t = std::getenv("KZ_TIMEOUT_MS"); t && *t) {
    char* end = nullptr;
    long long v = std::strtoll(t, &end, 10);
    if (end && *end == 0 && v > 0) return v;
  }
  return 30000;
}

}  // namespace

Status connect(const std::string& qmgr, std::unique_ptr<Connection>& out) {
  ConnectRequest req;
  req.qmgr = qmgr;
  if (Status st = resolve_qmgr(qmgr, req.where); !st.ok()) return st;
  Backend* backend = nullptr;
  if (Status st = backend_for(req.where.text(), backend); !st.ok()) return st;
  req.timeout_ms = timeout_ms_setting();
  return backend->connect(req, out);
}

}  // namespace kz::kzic
