#include "broker/admin/broker_model.h"

#include "broker/admin/authority_entry.h"
#include "kzadmin.h"

namespace kz::broker::admin {

using kz::Status;
using amqp::QueueKind;
using kzqm::admin::AdminStatus;
using kzqm::admin::QueueDef;
using kzqm::admin::QueueType;
using kzqm::admin::Refusal;

namespace {

// The layer's own queues: no queue manager object.
bool hidden(const std::string& name) {
  return name == amqp::kCatalogStream || name == amqp::kCatalogLock;
}

CatalogQueue entry_of(const QueueDef& d) {
  CatalogQueue q;
  q.def = d;
  q.kind = d.replicated ? QueueKind::Quorum : QueueKind::Classic;
  // A classic local queue gets 9, a quorum queue and an alias 0. For local queues this must agree
  // with declaration_of, or the catalog would describe another queue than the broker holds.
  q.max_priority = d.type == QueueType::Alias || d.replicated ? 0 : kMaxPriority;
  return q;
}

// What the broker fixes at declaration and cannot change afterwards.
bool same_arguments(const QueueDef& a, const QueueDef& b) {
  // A difference here sends a define or alter through redeclare; other attributes are changed in
  // the catalog alone. The priority limit needs no comparison, since it follows from replicated.
  return a.maxdepth == b.maxdepth && a.replicated == b.replicated;
}

QueueKind kind_of(const QueueDef& d) { return d.replicated ? QueueKind::Quorum : QueueKind::Classic; }

// One definition, whenever each was made.
bool same_definition(QueueDef a, QueueDef b) {
  a.created = a.altered = b.created = b.altered = {};
  return a == b;
}

}  // namespace

amqp::QueueDeclaration declaration_of(const QueueDef& def) {
  amqp::QueueDeclaration decl;
  decl.name = def.name;
  decl.kind = kind_of(def);
  decl.max_length = def.maxdepth;
  decl.max_priority = def.replicated ? 0 : kMaxPriority;
  decl.defined = true;
  return decl;
}

Status BrokerModel::refresh() {
  stale();
  Status st = amqp::read_catalog(*c_, catalog_);
  note_skipped();
  stale_ = !st.ok();
  return st;
}

void BrokerModel::note_skipped() {
  for (int64_t offset : catalog_.skipped) {
    if (offset <= skipped_logged_) continue;
    skipped_logged_ = offset;
    if (log_)
      log_(std::string("the catalog ") + amqp::kCatalogStream + " holds an unreadable record at "
           "offset " + std::to_string(offset) + ": skipped, the state before it kept (kzbroker "
           "init writes it whole again)");
  }
}

// catalog_ itself is kept: it is the fallback when the next read fails, and find_queue and
// qmgr_name look into it before reading anything.
void BrokerModel::stale() {
  stale_ = true;
  listed_.clear();
  all_.reset();
  looked_up_.clear();
}

const amqp::Catalog& BrokerModel::catalog() {
  if (stale_) {
    // What was read before serves when the broker cannot say what is new.
    if (Status st = amqp::read_catalog(*c_, catalog_); !st.ok() && log_)
      log_("reading the catalog: " + st.text());
    note_skipped();
    stale_ = false;
  }
  return catalog_;
}

Status BrokerModel::lock(amqp::CatalogWriter& w) {
  Status st = w.begin();
  note_skipped();
  stale_ = !st.ok();
  all_.reset();
  looked_up_.clear();
  return st;
}

AdminStatus BrokerModel::failed(const std::string& doing, Status st) {
  // The text is logged before st is moved into the answer.
  if (log_) log_(doing + ": " + st.text());
  return AdminStatus::storage(std::move(st));
}

AdminStatus BrokerModel::catalog_failed(const std::string& doing, Status st) {
  if (st.reason() != KZRC_OBJECT_IN_USE) return failed(doing, std::move(st));
  if (log_) log_(doing + ": " + st.text());
  return AdminStatus::locked(std::move(st));
}

QueueDef BrokerModel::uncatalogued(const BrokerQueue& q) {
  QueueDef d;
  d.name = q.name;
  d.replicated = q.kind == "quorum";
  d.temporary = q.exclusive;  // another connection's own: its reply queue
  if (q.max_length >= 0 && q.max_length <= kzqm::admin::rule(kzqm::admin::QueueField::Maxdepth).hi)
    d.maxdepth = static_cast<int32_t>(q.max_length);
  return d;
}

std::optional<QueueDef> BrokerModel::find_queue(const std::string& name) {
  if (auto it = looked_up_.find(name); it != looked_up_.end()) return it->second;
  // Another connection's exclusive queue is a temporary dynamic one, which
  // the catalog never names: a reply queue needs no look at the catalog.
  amqp::QueueInfo info;
  const bool look = !catalog_.find(name) && !hidden(name) && kzqm::admin::valid_queue_name(name);
  Status st = look ? c_->inspect(name, info) : Status{};
  if (st.reason() != KZRC_OBJECT_IN_USE) {
    if (std::optional<CatalogQueue> q = find_entry(catalog(), name)) return q->def;
    if (hidden(name) || !kzqm::admin::valid_queue_name(name)) return std::nullopt;
  }
  std::optional<QueueDef>& found = looked_up_[name];
  if (!look) st = c_->inspect(name, info);  // named by the catalog only until it was read again
  if (!st.ok() && st.reason() != KZRC_OBJECT_IN_USE) return found;
  std::optional<BrokerQueue> q;
  if (auto it = listed_.find(name); it != listed_.end()) q = it->second;
  else if (!api_.queue(c_->vhost(), name, q).ok() || !q) {
    q.emplace();
    q->name = name;
  }
  // Another connection's exclusive queue (a reply queue): what the broker
  // said of it serves the rest of the command.
  if (!st.ok()) {
    q->exclusive = true;
    listed_[name] = *q;
  }
  found = uncatalogued(*q);
  return found;
}

const std::map<std::string, QueueDef>& BrokerModel::all_queues() {
  if (all_) return *all_;
  std::map<std::string, QueueDef>& all = all_.emplace();
  for (const auto& [name, entry] : catalog().queues) {
    CatalogQueue q;
    if (decode_entry(name, entry, q)) all.emplace(name, q.def);
  }
  std::vector<BrokerQueue> on_broker;
  if (Status st = api_.queues(c_->vhost(), on_broker); !st.ok() && log_)
    log_("listing the broker's queues: " + st.text() + "; the catalog's alone shown");
  for (BrokerQueue& q : on_broker) {
    if (hidden(q.name) || !kzqm::admin::valid_queue_name(q.name)) continue;
    if (!all.count(q.name)) all.emplace(q.name, uncatalogued(q));
    listed_[q.name] = std::move(q);
  }
  return all;
}

std::vector<QueueDef> BrokerModel::list_queues() {
  std::vector<QueueDef> out;
  for (const auto& [name, d] : all_queues()) out.push_back(d);
  return out;
}

std::vector<QueueDef> BrokerModel::list_queues_from(const std::string& from, size_t max) {
  const auto& all = all_queues();
  std::vector<QueueDef> out;
  // from is included and need not exist: with queues A, C and D, asking from B for at most 1 gives
  // C.
  for (auto it = all.lower_bound(from); it != all.end() && out.size() < max; ++it)
    out.push_back(it->second);
  return out;
}

kzqm::admin::QueueStatus BrokerModel::queue_status(const std::string& name) {
  kzqm::admin::QueueStatus s;
  // Another connection's exclusive queue hides from inspection (and the
  // refusal costs the channel): the broker's last sample is what there is.
  if (auto it = listed_.find(name); it != listed_.end() && it->second.exclusive) {
    s.depth = it->second.depth;
    s.ipprocs = it->second.consumers;
    return s;
  }
  amqp::QueueInfo info;
  Status st = c_->inspect(name, info);
  if (st.ok()) {
    s.depth = static_cast<int32_t>(info.depth);
    s.ipprocs = static_cast<int32_t>(info.consumers);
    return s;
  }
  // Another connection's exclusive queue hides from inspection: the
  // broker's last sample is what there is.
  if (st.reason() == KZRC_OBJECT_IN_USE) {
    std::optional<BrokerQueue> q;
    if (auto it = listed_.find(name); it != listed_.end()) q = it->second;
    else api_.queue(c_->vhost(), name, q);
    if (q) {
      s.depth = q->depth;
      s.ipprocs = q->consumers;
    }
  }
  return s;
}

QueueDef BrokerModel::new_queue(QueueType type) {
  QueueDef q;
  q.type = type;
  if (type != QueueType::Local) return q;
  std::vector<ClusterNode> nodes;
  if (Status st = api_.nodes(nodes); !st.ok()) {
    if (log_) log_("listing the broker's nodes: " + st.text() + "; a classic queue by default");
    return q;
  }
  q.replicated = nodes.size() > 1;
  return q;
}

Status BrokerModel::write_entry(amqp::CatalogWriter& w, const std::string& name,
                               const std::optional<CatalogQueue>& entry) {
  return w.write([&](amqp::Catalog& catalog, bool& changed) -> Status {
    if (entry) catalog.queues[name] = encode_entry(*entry);
    else catalog.queues.erase(name);
    changed = true;
    return {};
  });
}

AdminStatus BrokerModel::redeclare(const QueueDef& now, const QueueDef& next) {
  amqp::QueueInfo info;
  Status st = c_->inspect(now.name, info);
  if (st.ok() && info.depth == 0 && info.consumers == 0) {
    st = c_->remove(now.name, kind_of(now), true, true);
    if (st.ok()) {
      if (st = c_->declare(declaration_of(next)); st.ok()) return {};
      // Put back what was there, so that the definition and the queue agree.
      c_->declare(declaration_of(now));
      return failed("declaring queue " + next.name + " again", st);
    }
  }
  if (st.ok() || st.reason() == KZRC_OBJECT_IN_USE)
    return AdminStatus::refused(Refusal::InUse,
                                "the broker fixes the maximum depth and queue type of queue " +
                                    now.name + " when it is made: they change only while it is "
                                    "empty and has no readers",
                                kzqm::admin::QueueField::Maxdepth);
  if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME) {
    if (st = c_->declare(declaration_of(next)); st.ok()) return {};
  }
  return failed("changing queue " + now.name, st);
}

AdminStatus BrokerModel::define_queue(const QueueDef& base, const kzqm::admin::QueueChanges& changes,
                                      bool replace, bool* replaced) {
  amqp::CatalogWriter w(*c_, catalog_);
  if (Status st = lock(w); !st.ok()) return catalog_failed("locking the catalog", st);
  std::optional<QueueDef> existing = find_queue(base.name);
  // A request delivered again after its instance ended: what an earlier
  // run of it made is this define's own, answered as that run would have.
  // So is a queue an earlier DEFINE declared and could neither enter in the
  // catalog nor remove again (the broker cut off meanwhile), as its
  // kz-defined argument shows.
  const bool uncatalogued = existing && !catalog_.find(base.name);
  if (existing && (again_ || uncatalogued)) {
    QueueDef fresh;
    if (kzqm::admin::check_define(nullptr, base, changes, replace, fresh).ok()) {
      if (uncatalogued) {
        // Declared, its catalog entry not yet written: the define goes on from there.
        if (fresh.type == QueueType::Local && same_arguments(*existing, fresh) &&
            (again_ || left_by_define(base.name)))
          existing.reset();
      } else if (same_definition(*existing, fresh)) {
        // A queue a REPLACE made has been changed by nothing since.
        if (replaced) *replaced = replace && existing->created != existing->altered;
        return {};
      }
    }
  }
  QueueDef d;
  if (AdminStatus st = kzqm::admin::check_define(existing ? &*existing : nullptr, base, changes, replace, d);
      !st.ok())
    return st;
  const std::string now = kzqm::admin::definition_stamp();
  d.created = existing && !existing->created.empty() ? existing->created : now;
  d.altered = now;
  if (d.type == QueueType::Local) {
    if (existing && existing->type == QueueType::Local && !same_arguments(*existing, d)) {
      if (AdminStatus st = redeclare(*existing, d); !st.ok()) return st;
    } else if (!existing) {
      if (Status st = c_->declare(declaration_of(d)); !st.ok()) {
        // No answer: the broker may still make the queue, with no entry.
        if (st.reason() == KZRC_SERVER_TIMEOUT || st.reason() == KZRC_CONNECTION_BROKEN)
          leftovers_.push_back({d, std::chrono::steady_clock::now()});
        return failed("declaring queue " + d.name, st);
      }
    }
  }
  // The commit point: without its catalog entry the queue is put back.
  if (Status st = write_entry(w, d.name, entry_of(d)); !st.ok()) {
    undo_declare(d, existing);
    return catalog_failed("writing the catalog entry of " + d.name, st);
  }
  if (replaced) *replaced = existing.has_value();
  return {};
}

bool BrokerModel::left_by_define(const std::string& name) {
  std::optional<BrokerQueue> q;
  if (Status st = api_.queue(c_->vhost(), name, q); !st.ok()) {
    if (log_) log_("looking up queue " + name + ": " + st.text());
    return false;
  }
  return q && q->defined && !q->exclusive;
}

void BrokerModel::undo_declare(const QueueDef& made, const std::optional<QueueDef>& before) {
  if (made.type != QueueType::Local) return;
  if (before && before->type == QueueType::Local) {
    if (!same_arguments(*before, made)) redeclare(made, *before);
    return;
  }
  // Only while nothing came to it: a message put meanwhile is kept, and so
  // is the queue, as a queue the catalog does not name.
  Status st = remove_left(made);
  if (st.ok()) return;
  if (log_)
    log_("removing queue " + made.name + " again, its catalog entry not written: " + st.text() +
         "; tried again later");
  leftovers_.push_back({made, std::chrono::steady_clock::now()});
}

Status BrokerModel::remove_left(const QueueDef& q) {
  if (fail_undos_ != 0) {
    if (fail_undos_ > 0) --fail_undos_;
    return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "cut off (test)");
  }
  return c_->remove(q.name, kind_of(q), true, true);
}

void BrokerModel::tidy() {
  if (leftovers_.empty() || !c_) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<Leftover> unsettled;
  std::optional<amqp::CatalogWriter> w;
  for (const Leftover& left : leftovers_) {
    const QueueDef& q = left.def;
    if (catalog_.find(q.name)) continue;  // its entry reached the catalog after all
    amqp::QueueInfo info;
    Status st = c_->inspect(q.name, info);
    if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME) {
      // Not there (yet: a declare that went unanswered may still be done).
      if (now - left.since < kLeftoverWatch) unsettled.push_back(left);
      continue;
    }
    if (st.ok() && !w) {
      w.emplace(*c_, catalog_);
      st = lock(*w);
      if (!st.ok()) w.reset();
    }
    if (st.ok() && !catalog_.find(q.name)) st = settle(*w, q);
    if (!st.ok()) unsettled.push_back(left);
  }
  leftovers_ = std::move(unsettled);
}

Status BrokerModel::settle(amqp::CatalogWriter& w, const QueueDef& q) {
  Status st = remove_left(q);
  if (st.ok() || st.reason() == KZRC_UNKNOWN_OBJECT_NAME) {
    if (log_) log_("removed queue " + q.name + ", left by a DEFINE whose catalog entry failed");
    return {};
  }
  if (st.reason() != KZRC_OBJECT_IN_USE) return st;
  // In use since: its messages stay, and the queue becomes whole.
  st = write_entry(w, q.name, entry_of(q));
  if (st.ok() && log_)
    log_("queue " + q.name + ", left by a DEFINE whose catalog entry failed, is in use: "
         "its catalog entry written");
  return st;
}

AdminStatus BrokerModel::alter_queue(const std::string& name, QueueType type,
                                     const kzqm::admin::QueueChanges& changes) {
  amqp::CatalogWriter w(*c_, catalog_);
  if (Status st = lock(w); !st.ok()) return catalog_failed("locking the catalog", st);
  std::optional<QueueDef> current = find_queue(name);
  if (!current) return AdminStatus::refused(Refusal::NotFound, "unknown queue " + name);
  QueueDef d;
  if (AdminStatus st = kzqm::admin::check_alter(*current, type, changes, d); !st.ok()) return st;
  d.altered = kzqm::admin::definition_stamp();
  if (d.type == QueueType::Local && !same_arguments(*current, d)) {
    if (AdminStatus st = redeclare(*current, d); !st.ok()) return st;
  }
  if (Status st = write_entry(w, name, entry_of(d)); !st.ok()) {
    undo_declare(d, current);
    return catalog_failed("writing the catalog entry of " + name, st);
  }
  return {};
}

AdminStatus BrokerModel::delete_queue(const std::string& name, bool purge) {
  amqp::CatalogWriter w(*c_, catalog_);
  if (Status st = lock(w); !st.ok()) return catalog_failed("locking the catalog", st);
  std::optional<QueueDef> q = find_queue(name);
  if (!q) return AdminStatus::refused(Refusal::NotFound, "unknown queue " + name);
  amqp::QueueInfo info;
  bool in_use = false;
  if (q->type == QueueType::Local) {
    Status st = c_->inspect(name, info);
    in_use = st.reason() == KZRC_OBJECT_IN_USE || info.consumers > 0;
    if (!st.ok() && !in_use && st.reason() != KZRC_UNKNOWN_OBJECT_NAME)
      return failed("looking up queue " + name, st);
  }
  if (AdminStatus st = kzqm::admin::check_delete(*q, in_use, static_cast<int32_t>(info.depth), purge);
      !st.ok())
    return st;
  if (q->type == QueueType::Local) {
    // The broker checks again: a reader or message that came meanwhile stops it.
    Status st = c_->remove(name, kind_of(*q), true, !purge);
    if (st.reason() == KZRC_OBJECT_IN_USE)
      return AdminStatus::refused(Refusal::InUse, "queue " + name + " is in use");
    if (!st.ok()) return failed("deleting queue " + name, st);
  }
  if (catalog_.find(name)) {
    if (Status st = write_entry(w, name, std::nullopt); !st.ok())
      return catalog_failed("removing the catalog entry of " + name, st);
  }
  return {};
}

AdminStatus BrokerModel::clear_queue(const std::string& name) {
  std::optional<QueueDef> q = find_queue(name);
  if (!q) return AdminStatus::refused(Refusal::NotFound, "unknown queue " + name);
  amqp::QueueInfo info;
  Status st = q->type == QueueType::Local ? c_->inspect(name, info) : Status{};
  if (AdminStatus a = kzqm::admin::check_clear(*q, st.reason() == KZRC_OBJECT_IN_USE || info.consumers > 0);
      !a.ok())
    return a;
  if (st = c_->purge(name); st.reason() == KZRC_OBJECT_IN_USE)
    return AdminStatus::refused(Refusal::InUse, "queue " + name + " is in use");
  if (!st.ok()) return failed("clearing queue " + name, st);
  return {};
}

kzqm::admin::QmgrInfo BrokerModel::qmgr() {
  kzqm::admin::QmgrInfo m;
  m.name = catalog().qmgr.empty() ? c_->vhost() : catalog_.qmgr;
  m.descr = catalog_.descr;
  m.cmdq = KZADMIN_COMMAND_QUEUE;
  m.created = catalog_.created;
  m.version = version_;
  ClusterInfo cluster;
  if (Status st = api_.cluster(c_->vhost(), cluster); st.ok()) {
    m.conns = cluster.connections;
    m.cluster = cluster.name;
    for (const ClusterNode& n : cluster.nodes)
      m.nodes.push_back(n.name + (n.running ? ":RUNNING" : ":STOPPED"));
  } else if (log_) {
    log_("reading the cluster's state: " + st.text());
  }
  return m;
}

std::string BrokerModel::qmgr_name() {
  // The name a virtual host was made a queue manager with never changes.
  if (catalog_.qmgr.empty()) catalog();
  return catalog_.qmgr.empty() ? c_->vhost() : catalog_.qmgr;
}

AdminStatus BrokerModel::alter_qmgr_descr(const std::string& descr) {
  if (AdminStatus st = kzqm::admin::check_qmgr_descr(descr); !st.ok()) return st;
  amqp::CatalogWriter w(*c_, catalog_);
  Status st = lock(w);
  if (st.ok())
    st = w.write([&](amqp::Catalog& catalog, bool& changed) -> Status {
      catalog.descr = descr;
      changed = true;
      return {};
    });
  if (!st.ok()) return catalog_failed("writing the queue manager's description", st);
  return {};
}

kzqm::admin::Requester BrokerModel::requester(const std::string& user) {
  // A change of a user's tags counts after at most this long.
  constexpr auto kTagsKept = std::chrono::seconds(5);
  constexpr size_t kUsersKept = 256;
  const auto now = std::chrono::steady_clock::now();
  auto it = tags_.find(user);
  if (it == tags_.end() || now - it->second.at >= kTagsKept) {
    if (tags_.size() >= kUsersKept) tags_.clear();
    Tags t{{}, now};
    if (Status st = api_.user_tags(user, t.names); !st.ok() && log_)
      log_("reading the tags of broker user " + user + ": " + st.text() +
           "; its user records alone apply");
    it = tags_.insert_or_assign(user, std::move(t)).first;
  }
  return {user, it->second.names};
}

std::vector<kzqm::admin::AuthRecord> BrokerModel::authorities() {
  return authorities_of(catalog(), login_);
}

kzqm::admin::Rights BrokerModel::rights(const kzqm::admin::Requester& who,
                                        kzqm::admin::AuthObject type, const std::string& name) {
  kzqm::admin::Rights out = kzqm::admin::rights_of(authorities(), who, type, name);
  // The command server's own login can always mend the records, whatever
  // was taken from it, as kzqm's own user can.
  if (type == kzqm::admin::AuthObject::Qmgr && !login_.empty() && who.user == login_)
    out = out | kzqm::admin::Rights{kzqm::admin::Right::ChangeAuthority};
  return out;
}

AdminStatus BrokerModel::list_authorities(std::vector<kzqm::admin::AuthRecord>& out) {
  out = authorities();
  return {};
}

AdminStatus BrokerModel::change_authorities(
    const std::string& doing,
    const std::function<AdminStatus(std::vector<kzqm::admin::AuthRecord>&)>& change) {
  amqp::CatalogWriter w(*c_, catalog_);
  if (Status st = lock(w); !st.ok()) return catalog_failed("locking the catalog", st);
  AdminStatus refused;
  Status st = w.write([&](amqp::Catalog& catalog, bool& changed) -> Status {
    std::vector<kzqm::admin::AuthRecord> records = authorities_of(catalog, login_);
    if (refused = change(records); !refused.ok()) return {};
    set_authorities(catalog, records);
    changed = true;
    return {};
  });
  if (!refused.ok()) return refused;
  if (!st.ok()) return catalog_failed(doing, st);
  return {};
}

AdminStatus BrokerModel::set_authority(const kzqm::admin::AuthRecord& rec) {
  return change_authorities("writing the authority record of " + rec.principal,
                            [&](auto& records) { return kzqm::admin::keep_authority(records, rec); });
}

AdminStatus BrokerModel::delete_authority(const kzqm::admin::AuthRecord& key) {
  return change_authorities("removing the authority record of " + key.principal,
                            [&](auto& records) { return kzqm::admin::drop_authority(records, key); });
}

}  // namespace kz::broker::admin
