#include "broker/admin/authority_entry.h"

#include <algorithm>

namespace kz::broker::admin {

using kzqm::admin::AuthObject;
using kzqm::admin::AuthRecord;
using kzqm::admin::PrincipalKind;
using kzqm::admin::Rights;

namespace {

const char* kind_word(PrincipalKind k) { return k == PrincipalKind::User ? "user" : "group"; }
const char* object_key(AuthObject t) { return t == AuthObject::Qmgr ? "qmgr" : "queue"; }

}  // namespace

std::string authority_key(const AuthRecord& r) {
  std::string key = std::string(kind_word(r.kind)) + " " + r.principal + " " + object_key(r.objtype);
  if (r.objtype == AuthObject::Queue) key += " " + r.profile;
  return key;
}

amqp::CatalogEntry encode_authority(const AuthRecord& r) {
  amqp::CatalogEntry e;
  e.set("kind", kind_word(r.kind));
  e.set("principal", r.principal);
  e.set("object", object_key(r.objtype));
  e.set("profile", r.profile);
  e.set("rights", static_cast<int64_t>(r.rights.bits()));
  return e;
}

std::optional<AuthRecord> decode_authority(const amqp::CatalogEntry& e) {
  AuthRecord r;
  const auto kind = e.text("kind"), object = e.text("object");
  if (kind == std::string_view("user")) r.kind = PrincipalKind::User;
  else if (kind == std::string_view("group")) r.kind = PrincipalKind::Group;
  else return std::nullopt;
  if (object == std::string_view("qmgr")) r.objtype = AuthObject::Qmgr;
  else if (object == std::string_view("queue")) r.objtype = AuthObject::Queue;
  else return std::nullopt;
  r.principal = std::string(e.text("principal").value_or(""));
  r.profile = std::string(e.text("profile").value_or(""));
  const int64_t bits = e.number("rights").value_or(0);
  if (!kzqm::admin::valid_principal(r.principal) || bits < 0 || bits > Rights::all().bits() ||
      (r.objtype == AuthObject::Queue ? !kzqm::admin::valid_profile(r.profile) : !r.profile.empty()))
    return std::nullopt;
  r.rights = Rights(static_cast<uint32_t>(bits)) & kzqm::admin::applicable_rights(r.objtype);
  return r;
}

std::vector<AuthRecord> authorities_of(const amqp::Catalog& c, const std::string& fallback_login) {
  if (c.authorities.empty()) return default_broker_records(fallback_login);
  std::vector<AuthRecord> out;
  for (const auto& [key, e] : c.authorities)
    if (std::optional<AuthRecord> r = decode_authority(e)) out.push_back(std::move(*r));
  std::sort(out.begin(), out.end(), kzqm::admin::listed_before);
  return out;
}

void set_authorities(amqp::Catalog& c, const std::vector<AuthRecord>& records) {
  c.authorities.clear();
  for (const AuthRecord& r : records) c.authorities[authority_key(r)] = encode_authority(r);
}

std::vector<AuthRecord> default_broker_records(const std::string& login) {
  std::vector<AuthRecord> out;
  auto every = [&](PrincipalKind k, const std::string& who) {
    out.push_back({k, who, AuthObject::Qmgr, "", kzqm::admin::applicable_rights(AuthObject::Qmgr)});
    out.push_back({k, who, AuthObject::Queue, "*", kzqm::admin::applicable_rights(AuthObject::Queue)});
  };
  if (kzqm::admin::valid_principal(login)) every(PrincipalKind::User, login);
  every(PrincipalKind::Group, kAdministratorGroup);
  std::sort(out.begin(), out.end(), kzqm::admin::listed_before);
  return out;
}

}  // namespace kz::broker::admin
