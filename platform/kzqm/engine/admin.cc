// The engine as the command server's AdminModel: definitions and run-time
// counts, changed under the rules of queue_rules.h. Every change is in the
// store before the call returns.
#include "kzqm/engine/engine.h"
#include "kzqm/engine/queue.h"
#include "kzqm/engine/store.h"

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
  if (!c.replicated.value_or(false)) return {};
  return AdminStatus::refused(Refusal::NotApplicable, "kzqm keeps no replicated queues",
                              QueueField::Qtype);
}

}  // namespace

std::optional<QueueDef> Engine::find_queue(const std::string& name) {
  auto q = lookup(name);
  if (!q) return std::nullopt;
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
  for (auto it = queues_.lower_bound(from); it != queues_.end() && out.size() < max; ++it)
    out.push_back(it->second->def);
  return out;
}

QueueStatus Engine::queue_status(const std::string& name) {
  QueueStatus s;
  if (auto q = lookup(name)) {
    s.depth = static_cast<int32_t>(q->msgs.size());
    s.ipprocs = q->input_handles + q->browse_only_handles;
    s.opprocs = q->output_handles;
  }
  return s;
}

Status Engine::stored(Status st, const char* doing, const std::string& queue) const {
  if (!st.ok()) log(std::string("storage failed ") + doing + " " + queue + ": " + st.text());
  return st;
}

Status Engine::replace_def(const std::shared_ptr<Queue>& q, QueueDef def) {
  def.altered = now_stamp();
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
  if (replaced) *replaced = q != nullptr;
  if (q) {
    d.created = q->def.created;
    if (Status st = replace_def(q, std::move(d)); !st.ok()) return AdminStatus::storage(st);
    return {};
  }
  auto nq = std::make_shared<Queue>();
  nq->def = std::move(d);
  nq->def.created = nq->def.altered = now_stamp();
  if (Status st = stored(store_->save_queue(nq->def), "saving queue", nq->def.name); !st.ok())
    return AdminStatus::storage(st);
  queues_[nq->def.name] = std::move(nq);
  return {};
}

AdminStatus Engine::alter_queue(const std::string& name, QueueType type,
                                const QueueChanges& changes) {
  auto q = lookup(name);
  if (!q) return not_found(name);
  if (AdminStatus st = single_copy_only(changes); !st.ok()) return st;
  QueueDef d;
  if (AdminStatus st = check_alter(q->def, type, changes, d); !st.ok()) return st;
  if (Status st = replace_def(q, std::move(d)); !st.ok()) return AdminStatus::storage(st);
  return {};
}

AdminStatus Engine::delete_queue(const std::string& name, bool purge) {
  auto q = lookup(name);
  if (!q) return not_found(name);
  const bool in_use = q->handles > 0 || q->pending > 0;
  const auto depth = static_cast<int32_t>(q->msgs.size());
  if (AdminStatus st = check_delete(q->def, in_use, depth, purge); !st.ok()) return st;
  if (!q->temporary) {
    if (Status st = stored(store_->delete_queue(name), "deleting queue", name); !st.ok())
      return AdminStatus::storage(st);
  }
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
    if (Status st = stored(store_->delete_queue_messages(name), "clearing queue", name); !st.ok())
      return AdminStatus::storage(st);
  }
  q->msgs.clear();
  drained(*q);
  return {};
}

QmgrInfo Engine::qmgr() {
  QmgrInfo info;
  info.name = name_;
  info.descr = meta_["descr"];
  info.cmdq = KZADMIN_COMMAND_QUEUE;
  info.created = meta_["created"];
  info.version = kVersion;
  info.conns = static_cast<int32_t>(conns_.size());
  return info;
}

AdminStatus Engine::alter_qmgr_descr(const std::string& descr) {
  if (AdminStatus st = check_qmgr_descr(descr); !st.ok()) return st;
  if (Status st = stored(store_->set_meta("descr", descr), "saving queue manager", name_); !st.ok())
    return AdminStatus::storage(st);
  meta_["descr"] = descr;
  return {};
}

}  // namespace kz::kzqm::engine
