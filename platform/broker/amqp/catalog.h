// The catalog: what a virtual host needs to be a queue manager and AMQP has
// no place for (the queue manager's attributes, aliases, models, and each
// queue's attributes), kept in the virtual host itself. Used by the broker
// backend and kzbroker; plain functions on a Connection.
#ifndef KZ_BROKER_AMQP_CATALOG_H
#define KZ_BROKER_AMQP_CATALOG_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "broker/amqp/connection.h"
#include "kzqm/admin/admin_model.h"
#include "wire/status.h"

namespace kzamqp {

inline constexpr const char* kCatalogStream = "SYSTEM.KZ.CATALOG";
inline constexpr const char* kCatalogLock = "SYSTEM.KZ.CATALOG.LOCK";

struct CatalogQueue {
  kzqm::QueueDef def;
  // Local queues: how the broker holds the queue. Models: the kind of their
  // permanent dynamic queues (temporary ones are always exclusive classic).
  QueueKind kind = QueueKind::Quorum;
  int32_t max_priority = 0;  // classic queues: x-max-priority
};

struct Catalog {
  uint64_t version = 0;  // one more at each write
  std::string qmgr;      // the queue manager's name: the virtual host
  std::string descr;
  std::string created;  // "YYYY-MM-DD HH.MM.SS"
  std::string made_by;  // the version of kzbroker that made it
  std::map<std::string, CatalogQueue> queues;

  const CatalogQueue* find(const std::string& name) const;
};

// The catalog as one record: an AMQP field table, in rabbitmq-c's own
// table codec. Decoding refuses what is not a catalog (KZRC_PROTOCOL_ERROR).
std::string encode_catalog(const Catalog& catalog);
kz::Status decode_catalog(std::string_view record, Catalog& out);

// Creates the stream holding an empty catalog (kzbroker init): a reader
// never waits for a first record. There already, nothing changes.
kz::Status declare_catalog(Connection& c);

// The newest catalog. A virtual host without one was never made a queue
// manager: KZRC_QMGR_NAME_UNKNOWN.
kz::Status read_catalog(Connection& c, Catalog& out);

// Under the lock: reads the newest catalog (an empty one when the stream has
// none yet), hands it to change, and writes it as the next version when
// change sets changed. KZRC_OBJECT_IN_USE when another writer holds the
// lock for the whole timeout.
using CatalogChange = std::function<kz::Status(Catalog& catalog, bool& changed)>;
kz::Status update_catalog(Connection& c, const CatalogChange& change);

}  // namespace kzamqp

#endif
