// The engine as the command server's AdminModel: definitions and run-time
// counts, changed under the rules of queue_rules.h. Every change is in the
// store before the call returns.
#include "kzqm/engine/engine.h"
#include "kzqm/engine/accounts.h"
#include "kzqm/engine/queue.h"
#include "kzqm/engine/store.h"

#include <algorithm>

namespace kz::kzqm::engine {

using admin::AdminStatus;
using admin::QmgrInfo;
using admin::QueueChanges;
using admin::QueueDef;
using admin::QueueField;
using admin::QueueStatus;
using admin::QueueType;
using admin::Refusal;
using admin::check_alter;
using admin::check_clear;
using admin::check_define;
using admin::check_delete;
using admin::check_qmgr_descr;

using kz::Status;

namespace {

AdminStatus not_found(const std::string& name) {
  return AdminStatus::refused(Refusal::NotFound, "unknown queue " + name);
}

// One process keeps no replicas: a replicated queue is for a broker cluster.
AdminStatus single_copy_only(const QueueChanges& c) {
  // An absent setting counts as false, so only an explicit request for replication is refused.
  if (!c.replicated.value_or(false)) return {};
  return AdminStatus::refused(Refusal::NotApplicable, "kzqm keeps no replicated queues",
                              QueueField::Qtype);
}

}  // namespace

std::optional<QueueDef> Engine::find_queue(const std::string& name) {
  auto q = lookup(name);
  if (!q) return std::nullopt;
  // A copy, which later changes to the queue do not reach.
  return q->def;
}

std::vector<QueueDef> Engine::list_queues() {
  std::vector<QueueDef> out;
  out.reserve(queues_.size());
  for (auto& [name, q] : queues_) out.push_back(q->def);
  return out;
}

std::vector<QueueDef> Engine::list_queues_from(const std::string& from, size_t max) {
  std::vector<QueueDef> out;
  // Starts at from itself when that queue exists, otherwise at the next name in map order. With
  // queues A, C and D, from "B" and max 1 give C; max 0 gives nothing.
  for (auto it = queues_.lower_bound(from); it != queues_.end() && out.size() < max; ++it)
    out.push_back(it->second->def);
  return out;
}

// An unknown name is not an error here: the caller gets a default QueueStatus.
QueueStatus Engine::queue_status(const std::string& name) {
  QueueStatus s;
  if (auto q = lookup(name)) {
    s.depth = static_cast<int32_t>(q->msgs.size());
    // A handle open for both input and browsing is counted once, since browse_only_handles leaves
    // out those with input.
    s.ipprocs = q->input_handles + q->browse_only_handles;
    s.opprocs = q->output_handles;
  }
  return s;
}

// Hands the status back unchanged, so that a store call can be wrapped where its result is tested.
Status Engine::stored(Status st, const char* doing, const std::string& queue) const {
  if (!st.ok()) log(std::string("storage failed ") + doing + " " + queue + ": " + st.text());
  return st;
}

Status Engine::replace_def(const std::shared_ptr<Queue>& q, QueueDef def) {
  def.altered = now_stamp();
  def.temporary = q->temporary;  // a REPLACE changes the attributes, not what the queue is
  if (!q->temporary) {
    if (Status st = stored(store_->save_queue(def), "saving queue", def.name); !st.ok()) return st;
  }
  const bool was_enabled = q->def.get_enabled;
  q->def = std::move(def);
  if (was_enabled && !q->def.get_enabled)
    answer_waiters(*q, Status::failed(KZRC_GET_INHIBITED, "get inhibited"));
  if (!was_enabled && q->def.get_enabled) kick(q);
  return {};
}

AdminStatus Engine::define_queue(const QueueDef& base, const QueueChanges& changes, bool replace,
                                 bool* replaced) {
  if (AdminStatus st = single_copy_only(changes); !st.ok()) return st;
  auto q = lookup(base.name);
  QueueDef d;
  if (AdminStatus st = check_define(q ? &q->def : nullptr, base, changes, replace, d); !st.ok())
    return st;
  // Set once the checks have passed but before the save, so it can be true even when the call then
  // fails in the store.
  if (replaced) *replaced = q != nullptr;
  if (q) {
    // Replacing keeps the creation stamp and the same Queue object, and with it the messages and
    // open handles.
    d.created = q->def.created;
    if (Status st = replace_def(q, std::move(d)); !st.ok()) return AdminStatus::storage(st);
    return {};
  }
  auto nq = std::make_shared<Queue>();
  nq->def = std::move(d);
  nq->def.created = nq->def.altered = now_stamp();
  // The queue enters the map only after it is saved, so a failed save leaves no queue that would
  // vanish at the next start.
  if (Status st = stored(store_->save_queue(nq->def), "saving queue", nq->def.name); !st.ok())
    return AdminStatus::storage(st);
  // std::move is only a cast; the pointer is emptied inside the assignment, after the name has
  // been read as the key.
  queues_[nq->def.name] = std::move(nq);
  return {};
}

AdminStatus Engine::alter_queue(const std::string& name, QueueType type,
                                const QueueChanges& changes) {
  auto q = lookup(name);
  if (!q) return not_found(name);
  if (AdminStatus st = single_copy_only(changes); !st.ok()) return st;
  // The checks write the new definition into d, and q->def stays as it was until replace_def has
  // stored it.
  QueueDef d;
  if (AdminStatus st = check_alter(q->def, type, changes, d); !st.ok()) return st;
  if (Status st = replace_def(q, std::move(d)); !st.ok()) return AdminStatus::storage(st);
  return {};
}

AdminStatus Engine::delete_queue(const std::string& name, bool purge) {
  auto q = lookup(name);
  if (!q) return not_found(name);
  // Any open handle counts as use here, even one for output or inquiry; clear_queue looks only at
  // input handles and pending.
  const bool in_use = q->handles > 0 || q->pending > 0;
  const auto depth = static_cast<int32_t>(q->msgs.size());
  if (AdminStatus st = check_delete(q->def, in_use, depth, purge); !st.ok()) return st;
  if (!q->temporary) {
    if (Status st = stored(store_->delete_queue(name), "deleting queue", name); !st.ok())
      return AdminStatus::storage(st);
  }
  // The local q keeps the queue alive while drop_queue takes it out of the map.
  drop_queue(q);
  log("deleted queue " + name);
  return {};
}

AdminStatus Engine::clear_queue(const std::string& name) {
  auto q = lookup(name);
  if (!q) return not_found(name);
  if (AdminStatus st = check_clear(q->def, q->input_handles > 0 || q->pending > 0); !st.ok())
    return st;
  if (!q->temporary) {
    // Stored messages go first; on failure those in memory stay, so both sides still agree.
    if (Status st = stored(store_->delete_queue_messages(name), "clearing queue", name); !st.ok())
      return AdminStatus::storage(st);
  }
  q->msgs.clear();
  // The depth is now zero, which may release callers waiting through when_below.
  drained(*q);
  return {};
}

QmgrInfo Engine::qmgr() {
  QmgrInfo info;
  info.name = name_;
  // Indexing yields an empty string for a missing key, and adds that key to meta_.
  info.descr = meta_["descr"];
  info.cmdq = KZADMIN_COMMAND_QUEUE;
  info.created = meta_["created"];
  info.version = kVersion;
  info.conns = static_cast<int32_t>(conns_.size());
  return info;
}

AdminStatus Engine::alter_qmgr_descr(const std::string& descr) {
  if (AdminStatus st = check_qmgr_descr(descr); !st.ok()) return st;
  // As with queues, memory follows only once the store has accepted the change.
  if (Status st = stored(store_->set_meta("descr", descr), "saving queue manager", name_); !st.ok())
    return AdminStatus::storage(st);
  meta_["descr"] = descr;
  return {};
}

admin::Requester Engine::requester(const std::string& user) {
  // A change of the system's groups counts after at most this long.
  constexpr auto kGroupsKept = std::chrono::seconds(5);
  constexpr size_t kUsersKept = 256;
  const auto now = std::chrono::steady_clock::now();
  auto it = groups_.find(user);
  if (it == groups_.end() || now - it->second.at >= kGroupsKept) {
    if (groups_.size() >= kUsersKept) groups_.clear();
    it = groups_.insert_or_assign(user, Groups{groups_of(user), now}).first;
  }
  return {user, it->second.names};
}

admin::Rights Engine::rights(const admin::Requester& who, admin::AuthObject type,
                             const std::string& name) {
  admin::Rights out = admin::rights_of(authorities_, who, type, name);
  // The queue manager's own user and root can always mend the records,
  // whatever was taken from them.
  if (type == admin::AuthObject::Qmgr && (who.user == server_user_ || who.user == "root"))
    out = out | admin::Rights{admin::Right::ChangeAuthority};
  return out;
}

AdminStatus Engine::list_authorities(std::vector<admin::AuthRecord>& out) {
  out = authorities_;
  return {};
}

AdminStatus Engine::set_authority(const admin::AuthRecord& rec) {
  std::vector<admin::AuthRecord> after = authorities_;
  if (AdminStatus st = admin::keep_authority(after, rec); !st.ok()) return st;
  if (Status st = stored(store_->save_authority(rec), "saving authority of", rec.principal); !st.ok())
    return AdminStatus::storage(st);
  authorities_ = std::move(after);
  return {};
}

AdminStatus Engine::delete_authority(const admin::AuthRecord& key) {
  std::vector<admin::AuthRecord> after = authorities_;
  if (AdminStatus st = admin::drop_authority(after, key); !st.ok()) return st;
  if (Status st = stored(store_->delete_authority(key), "deleting authority of", key.principal);
      !st.ok())
    return AdminStatus::storage(st);
  authorities_ = std::move(after);
  return {};
}

}  // namespace kz::kzqm::engine
