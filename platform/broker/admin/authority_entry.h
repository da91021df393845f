// An authority record's entry in the broker's catalog, the one codec
// between the records (kzqm/admin/authority.h) and the catalog's opaque
// entries, and the records a broker queue manager starts with. Used by the
// broker's model and kzbroker init; pure, any thread.
#ifndef KZ_BROKER_ADMIN_AUTHORITY_ENTRY_H
#define KZ_BROKER_ADMIN_AUTHORITY_ENTRY_H

#include <optional>
#include <string>
#include <vector>

#include "broker/amqp/catalog.h"
#include "kzqm/admin/authority.h"

namespace kz::broker::admin {

// The group a broker user tagged administrator is in (BrokerModel::requester).
inline constexpr const char* kAdministratorGroup = "administrator";

// The key of the record's entry: one per principal and object.
std::string authority_key(const kzqm::admin::AuthRecord& r);
amqp::CatalogEntry encode_authority(const kzqm::admin::AuthRecord& r);
// Nullopt for an entry that names no principal or object this version
// knows; rights that do not apply to its object are dropped.
std::optional<kzqm::admin::AuthRecord> decode_authority(const amqp::CatalogEntry& e);

// The catalog's records, listed in order; a catalog without any (made by
// an earlier kzbroker init) has default_broker_records(fallback_login).
std::vector<kzqm::admin::AuthRecord> authorities_of(const amqp::Catalog& c,
                                                    const std::string& fallback_login);
// Writes records into c as its whole set.
void set_authorities(amqp::Catalog& c, const std::vector<kzqm::admin::AuthRecord>& records);

// A new queue manager's records: every right for login (the one that ran
// kzbroker init) and for the broker's administrators; nothing for anyone
// else, who until then could have every command run by writing the
// command queue.
std::vector<kzqm::admin::AuthRecord> default_broker_records(const std::string& login);

}  // namespace kz::broker::admin

#endif
