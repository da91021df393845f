#include "kzic/backend_registry.h"

#include <cstdlib>
#include <string_view>

#include "kzic/kzqm_backend.h"

namespace kz::client {

namespace {

// A new kind of address is one more row.
struct Scheme {
  std::string_view name;
  Backend& (*backend)();
};
constexpr Scheme kSchemes[] = {
    {"unix", kzqm_backend},
    {"tcp", kzqm_backend},
};

Backend* backend_for(std::string_view address) {
  const std::string_view scheme = address.substr(0, address.find(':'));
  for (const Scheme& s : kSchemes)
    if (s.name == scheme) return &s.backend();
  return nullptr;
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
  const std::string text = req.where.text();
  Backend* backend = backend_for(text);
  if (!backend) return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "no backend serves " + text);
  req.timeout_ms = timeout_ms_setting();
  return backend->connect(req, out);
}

}  // namespace kz::client
