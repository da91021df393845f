#include "broker/kzbroker/init.h"

#include "broker/admin/authority_entry.h"
#include "broker/admin/queue_entry.h"
#include "broker/amqp/catalog.h"
#include "kzadmin.h"

namespace kz::broker::kzbroker {

using admin::CatalogQueue;
using admin::encode_entry;
using admin::find_entry;
using admin::kMaxPriority;
using admin::queue_catalog;

using kz::Status;
using amqp::QueueKind;

namespace {

struct SystemObject {
  const char* name;
  kzqm::admin::QueueType type;
  const char* descr;
  int32_t maxdepth;
  // Local queues live on the broker as replicated quorum queues; the
  // command queue has one reader at a time, as kzqm's command server is.
  bool single_active_consumer;
};

// As kzqm's engine makes them at creation (create_system_objects). The
// reply model takes the largest display's lines, all put at once.
constexpr SystemObject kSystemObjects[] = {
    {KZADMIN_COMMAND_QUEUE, kzqm::admin::QueueType::Local, "Administration command queue", 100000, true},
    {KZADMIN_REPLY_MODEL, kzqm::admin::QueueType::Model, "Model for command reply queues", 1000000, false},
    {"SYSTEM.DEFAULT.LOCAL.QUEUE", kzqm::admin::QueueType::Local, "Default local queue", 5000, false},
    {"SYSTEM.DEFAULT.MODEL.QUEUE", kzqm::admin::QueueType::Model, "Default model queue", 5000, false},
};

CatalogQueue entry_of(const SystemObject& o, const std::string& now) {
  CatalogQueue q;
  q.def.name = o.name;
  q.def.type = o.type;
  q.def.descr = o.descr;
  q.def.maxdepth = o.maxdepth;
  q.def.system = true;
  q.def.created = q.def.altered = now;
  // Temporary dynamic queues (the reply queues) are exclusive, so classic,
  // with the priorities of every classic queue of ours.
  q.kind = o.type == kzqm::admin::QueueType::Local ? QueueKind::Quorum : QueueKind::Classic;
  if (o.type == kzqm::admin::QueueType::Model) q.max_priority = kMaxPriority;
  return q;
}

}  // namespace

Status init_queue_manager(amqp::Connection& c, const std::string& qmgr,
                          std::vector<std::string>& made) {
  made.clear();
  amqp::QueueInfo info;
  if (c.inspect(amqp::kCatalogStream, info).reason() == KZRC_UNKNOWN_OBJECT_NAME) {
    if (Status st = amqp::declare_catalog(c); !st.ok()) return st;
    made.push_back(amqp::kCatalogStream);
  }
  for (const SystemObject& o : kSystemObjects) {
    if (o.type != kzqm::admin::QueueType::Local) continue;
    if (c.inspect(o.name, info).ok()) continue;
    amqp::QueueDeclaration decl;
    decl.name = o.name;
    decl.kind = QueueKind::Quorum;
    decl.max_length = o.maxdepth;
    decl.single_active_consumer = o.single_active_consumer;
    if (Status st = c.declare(decl); !st.ok()) return st;
    made.push_back(std::string("queue ") + o.name);
  }
  const std::string now = kzqm::admin::definition_stamp();
  amqp::Catalog known = queue_catalog();
  return amqp::update_catalog(c, known, [&](amqp::Catalog& catalog, bool& changed) -> Status {
    if (catalog.qmgr.empty()) {
      catalog.qmgr = qmgr;
      catalog.created = now;
      catalog.made_by = KZ_VERSION;
      changed = true;
    } else if (catalog.qmgr != qmgr) {
      return Status::failed(
          KZRC_QMGR_NAME_MISMATCH,
          "the catalog of virtual host " + c.vhost() + " belongs to queue manager " + catalog.qmgr);
    }
    if (catalog.unreadable > 0) {
      // Written whole, so that readers from scratch start past them.
      std::string at;
      for (int64_t offset : catalog.skipped) at += (at.empty() ? "" : ", ") + std::to_string(offset);
      made.push_back("whole catalog record from the last good state (unreadable records skipped "
                     "at offset " + at + ")");
      changed = true;
    }
    for (const SystemObject& o : kSystemObjects) {
      if (std::optional<CatalogQueue> had = find_entry(catalog, o.name)) {
        // A model made before its temporary queues had priorities.
        if (o.type != kzqm::admin::QueueType::Model || had->max_priority == kMaxPriority) continue;
        had->max_priority = kMaxPriority;
        catalog.queues[o.name] = encode_entry(*had);
        made.push_back(std::string("catalog entry ") + o.name + ": priorities 0 to " +
                       std::to_string(kMaxPriority) + " on its temporary dynamic queues");
        changed = true;
        continue;
      }
      catalog.queues[o.name] = encode_entry(entry_of(o, now));
      made.push_back(std::string("catalog entry ") + o.name);
      changed = true;
    }
    if (catalog.authorities.empty()) {
      // Records once, narrowed by administrators from then on.
      admin::set_authorities(catalog, admin::default_broker_records(c.user()));
      made.push_back((kzqm::admin::valid_principal(c.user()) ? "authority records: every right for "
                                                               "user " + c.user() + " and "
                                                             : std::string("authority records: every right for ")) +
                     "group " + admin::kAdministratorGroup);
      changed = true;
    }
    return {};
  });
}

}  // namespace kz::broker::kzbroker
