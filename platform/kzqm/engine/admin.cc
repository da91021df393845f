// The engine as the command server's AdminModel: definitions and run-time
// counts. Every change is in the store before the call returns.
#include "kzqm/engine/engine.h"
#include "kzqm/engine/queue.h"
#include "kzqm/engine/store.h"

namespace kzqm {

using kz::Status;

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

QueueStatus Engine::queue_status(const std::string& name) {
  QueueStatus s;
  if (auto q = lookup(name)) {
    s.depth = static_cast<int32_t>(q->msgs.size());
    s.ipprocs = q->input_handles + q->browse_only_handles;
    s.opprocs = q->output_handles;
  }
  return s;
}

AdminStatus Engine::define_queue(const QueueDef& def, bool replace) {
  auto q = lookup(def.name);
  const std::string now = now_stamp();
  if (q) {
    if (!replace) return AdminStatus::AlreadyExists;
    if (q->def.type != def.type) return AdminStatus::WrongType;
    QueueDef d = def;
    d.created = q->def.created;
    d.altered = now;
    d.system = q->def.system;
    if (!q->temporary && !store_->save_queue(d).ok()) return AdminStatus::StorageError;
    const bool was_enabled = q->def.get_enabled;
    q->def = std::move(d);
    if (was_enabled && !q->def.get_enabled)
      answer_waiters(*q, Status::failed(KZRC_GET_INHIBITED, "get inhibited"));
    if (!was_enabled && q->def.get_enabled) kick(q);
    return AdminStatus::Ok;
  }
  auto nq = std::make_shared<Queue>();
  nq->def = def;
  nq->def.created = nq->def.altered = now;
  nq->def.system = false;  // only the objects made at creation are protected
  if (!store_->save_queue(nq->def).ok()) return AdminStatus::StorageError;
  queues_[def.name] = std::move(nq);
  return AdminStatus::Ok;
}

AdminStatus Engine::alter_queue(const QueueDef& def) {
  auto q = lookup(def.name);
  if (!q) return AdminStatus::NotFound;
  if (q->def.type != def.type) return AdminStatus::WrongType;
  return define_queue(def, true);
}

AdminStatus Engine::delete_queue(const std::string& name, bool purge) {
  auto q = lookup(name);
  if (!q) return AdminStatus::NotFound;
  if (q->def.system) return AdminStatus::Protected;
  if (q->handles > 0 || q->pending > 0) return AdminStatus::InUse;
  if (q->def.type == QueueType::Local && !q->msgs.empty() && !purge) return AdminStatus::NotEmpty;
  if (!q->temporary && !store_->delete_queue(name).ok()) return AdminStatus::StorageError;
  drop_queue(q);
  log("deleted queue " + name);
  return AdminStatus::Ok;
}

AdminStatus Engine::clear_queue(const std::string& name) {
  auto q = lookup(name);
  if (!q) return AdminStatus::NotFound;
  if (q->def.type != QueueType::Local) return AdminStatus::WrongType;
  if (q->input_handles > 0 || q->pending > 0) return AdminStatus::InUse;
  if (!q->temporary && !store_->delete_queue_messages(name).ok()) return AdminStatus::StorageError;
  q->msgs.clear();
  return AdminStatus::Ok;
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
  if (!store_->set_meta("descr", descr).ok()) return AdminStatus::StorageError;
  meta_["descr"] = descr;
  return AdminStatus::Ok;
}

}  // namespace kzqm
