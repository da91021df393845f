// What the command processor (KZSC) needs of the queue manager: object
// definitions, their run-time counts, the queue manager's attributes and
// the authority records with what they let a requester do.
// Implemented by the queue-manager engine; called on the engine's thread.
// Every change is durable when the call returns; the rules it keeps are in
// queue_rules.h.
#ifndef KZQM_ADMIN_ADMIN_MODEL_H
#define KZQM_ADMIN_ADMIN_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kzqm/admin/authority.h"
#include "kzqm/admin/queue_rules.h"

namespace kz::kzqm::admin {

struct QueueStatus {
  int32_t depth = 0;
  int32_t ipprocs = 0;  // handles open for input (and browse)
  int32_t opprocs = 0;  // handles open for output
};

struct QmgrInfo {
  std::string name;
  std::string descr;
  std::string cmdq;     // the command queue's name
  std::string created;
  std::string version;  // e.g. "1.0.0"
  int32_t conns = 0;    // client connections now
  // A broker cluster's name and its nodes, "NAME:RUNNING" or "NAME:STOPPED"
  // each; empty for a queue manager that is one process.
  std::string cluster;
  std::vector<std::string> nodes;
};

class AdminModel {
 public:
  virtual ~AdminModel() = default;

  virtual std::optional<QueueDef> find_queue(const std::string& name) = 0;
  // Every queue, dynamic ones included, sorted by name.
  virtual std::vector<QueueDef> list_queues() = 0;
  // At most max queues whose names sort at or after from, in order: a
  // display walks every queue a page at a time instead of all at once.
  virtual std::vector<QueueDef> list_queues_from(const std::string& from, size_t max) {
    std::vector<QueueDef> out;
    for (QueueDef& q : list_queues()) {
      if (out.size() == max) break;
      if (q.name >= from) out.push_back(std::move(q));
    }
    return out;
  }
  virtual QueueStatus queue_status(const std::string& name) = 0;
  // What a DEFINE without LIKE starts from: a queue of type type with the
  // model's defaults (a broker cluster's local queues are replicated).
  virtual QueueDef new_queue(QueueType type) {
    QueueDef q;
    q.type = type;
    return q;
  }

  // Creates, or with replace overwrites (same type only), the queue
  // base.name: base with changes applied (check_define). replaced, when
  // given, says which, as the model found the queue when it made the change
  // (a broker's under the catalog's lock).
  virtual AdminStatus define_queue(const QueueDef& base, const QueueChanges& changes,
                                   bool replace, bool* replaced = nullptr) = 0;
  // Changes the given attributes of the queue, which must be of type type
  // (check_alter).
  virtual AdminStatus alter_queue(const std::string& name, QueueType type,
                                  const QueueChanges& changes) = 0;
  virtual AdminStatus delete_queue(const std::string& name, bool purge) = 0;
  // Removes every message; InUse while a handle has the queue open for input.
  virtual AdminStatus clear_queue(const std::string& name) = 0;

  virtual QmgrInfo qmgr() = 0;
  // The name alone (PING, ALTER QMGR): a broker's model answers it without
  // asking the broker for the cluster's state.
  virtual std::string qmgr_name() { return qmgr().name; }
  virtual AdminStatus alter_qmgr_descr(const std::string& descr) = 0;

  // ---- Authority records (authority.h) ----
  // The requester named user, with the groups the model's system puts it in.
  virtual Requester requester(const std::string& user) = 0;
  // What who may do to the queue manager (type Qmgr, name unused) or to the
  // queue name: the command server asks before every command it runs.
  virtual Rights rights(const Requester& who, AuthObject type, const std::string& name) = 0;
  // Every record, ordered by object kind, profile, principal kind and name;
  // NotSupported from a model that keeps none.
  virtual AdminStatus list_authorities(std::vector<AuthRecord>& out) = 0;
  // Keeps rec, replacing the record of the same principal and object.
  // Refused with LastAuthority when no record would then give the right to
  // change authorities on the queue manager.
  virtual AdminStatus set_authority(const AuthRecord& rec) = 0;
  // Removes the record of key's principal and object: NotFound when there is
  // none, LastAuthority as above.
  virtual AdminStatus delete_authority(const AuthRecord& key) = 0;
};

}  // namespace kz::kzqm::admin

#endif
