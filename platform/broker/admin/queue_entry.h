// A queue's entry in the broker's catalog: its definition and how the broker
// holds it, and the one codec between that and the catalog's opaque entries
// (broker/amqp/catalog.h), which walks the queue rules' rows: an attribute
// with a catalog key there is kept here without a word. Used by the broker's
// model, kzbroker init and the broker backend; pure, any thread.
#ifndef KZ_BROKER_ADMIN_QUEUE_ENTRY_H
#define KZ_BROKER_ADMIN_QUEUE_ENTRY_H

#include <cstdint>
#include <optional>
#include <string>

#include "broker/amqp/catalog.h"
#include "broker/amqp/connection.h"
#include "kzqm/admin/queue_rules.h"

namespace kz::broker::admin {

// Priorities work only on classic queues declared with them: the highest
// a descriptor can ask for, which every classic queue of ours is made with.
inline constexpr int32_t kMaxPriority = 9;

struct CatalogQueue {
  // Its queue type (replicated) is what kind says: a local quorum queue.
  kzqm::admin::QueueDef def;
  // Local queues: how the broker holds the queue. Models: the kind of their
  // permanent dynamic queues (temporary ones are always exclusive classic).
  amqp::QueueKind kind = amqp::QueueKind::Quorum;
  int32_t max_priority = 0;  // classic queues: x-max-priority

  bool operator==(const CatalogQueue&) const = default;
};

amqp::CatalogEntry encode_entry(const CatalogQueue& q);
// False when the entry names no queue type or kind this version knows; the
// values it lacks are their defaults.
bool decode_entry(const std::string& name, const amqp::CatalogEntry& entry, CatalogQueue& out);
bool readable_entry(const amqp::CatalogEntry& entry);

// An empty catalog whose reads refuse a record with an entry decode_entry
// cannot read.
amqp::Catalog queue_catalog();
std::optional<CatalogQueue> find_entry(const amqp::Catalog& catalog, const std::string& name);

}  // namespace kz::broker::admin

#endif
