// Opening the queue manager (after checking its data directory),
// connections, and opening and closing objects.
#include "kzqm/engine/engine.h"
#include "kzqm/engine/accounts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "wire/fields.h"
#include "kzqm/admin/queue_verbs.h"
#include "kzqm/engine/group_commit.h"
#include "kzqm/engine/queue.h"
#include "wire/record_checks.h"
#include "kzqm/engine/store.h"

namespace kz::kzqm::engine {

using admin::AuthObject;
using admin::DynamicName;
using admin::Metrics;
using admin::OpenModes;
using admin::QueueDef;
using admin::QueueType;
using admin::Right;
using admin::Rights;
using admin::SystemQueue;
using admin::definition_stamp;
using admin::dynamic_definition;
using admin::kSystemQueues;
using admin::makes_temporary;
using admin::open_modes;
using admin::parse_dynamic_name;

using kz::Status;
using kz::wire::records::field_text;
using kz::wire::records::set_field;

namespace {

// What a data directory may hold and still be new: the lock file, what a
// creation cut short leaves (Store::create), and what a new file system
// mounted there holds.
bool belongs_to_a_new_dir(const std::string& entry) {
  return entry == "kzqm.lock" || entry == "qm.db.new" || entry == "qm.db.new-journal" ||
         entry == "lost+found";
}

// A queue manager is created only in a new directory: without qm.db and
// with nothing else but what belongs_to_a_new_dir allows. A qm.db that is
// empty or cannot be written is refused: its queue manager is gone or would
// fail every change. fresh tells which.
Status check_data_dir(const std::string& dir, bool& fresh) {
  constexpr const char* kGone =
      ": the queue manager's data is gone; restore qm.db from a backup, or start a new queue "
      "manager in an empty directory";
  const std::string db = dir + "/qm.db";
  struct stat st {};
  if (::stat(db.c_str(), &st) == 0) {
    fresh = false;
    if (!S_ISREG(st.st_mode)) return Status::failed(KZRC_RESOURCE_PROBLEM, "qm.db is not a file");
    // SQLite takes an empty file for a new, empty database, so opening it would not reveal the
    // loss; the size has to be tested here.
    if (st.st_size == 0)
      return Status::failed(KZRC_RESOURCE_PROBLEM, std::string("qm.db is empty (0 bytes)") + kGone);
    // Root may write whatever the mode says; a file made read-only is refused alike.
    const bool may_write = ::access(db.c_str(), W_OK) == 0;
    // errno belongs to the access call just made, so it is read before another call can change it.
    const bool read_only_fs = !may_write && errno == EROFS;
    if (!may_write || (st.st_mode & S_IWUSR) == 0) {
      char mode[8];
      // The mask drops the file type and keeps the permission bits: a regular file with mode
      // 0100444 shows as 0444.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Status::failed(KZRC_RESOURCE_PROBLEM,
                            std::string("qm.db is read-only (mode ") + mode +
                                (read_only_fs ? ", on a read-only file system" : "") +
                                "): every change would fail; make it writable for the user "
                                "kzqm runs as");
    }
    return {};
  }
  // Only a file that does not exist may lead on to creation. Any other failure, such as a denied
  // search permission, says nothing about whether data is there.
  if (errno != ENOENT)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "cannot read qm.db: " + std::string(std::strerror(errno)));
  std::error_code ec;
  std::string others;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (!belongs_to_a_new_dir(name)) others += (others.empty() ? "" : ", ") + name;
  }
  // When the directory cannot be opened, the loop runs zero times and others stays empty. Without
  // this test such a directory would pass as new.
  if (ec)
    return Status::failed(KZRC_RESOURCE_PROBLEM, "cannot read the directory: " + ec.message());
  if (!others.empty())
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "qm.db is missing but the directory holds " + others + kGone);
  fresh = true;
  return {};
}

}  // namespace

// Members are initialized in the order the class declares them. context_ is built from name_ and
// boot_us_, so it must stay declared after both.
Engine::Engine(Key, std::string name, std::string dir, Log log)
    : name_(std::move(name)),
      dir_(std::move(dir)),
      log_(std::move(log)),
      boot_us_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())),
      context_(name_, boot_us_) {
  server_user_ = user_name(geteuid());
}

Engine::~Engine() {
  // Waiting gets belong to sessions that are gone by now.
  waiters_.clear();
  // What was handed to the writer is written; its answers have nobody left
  // to go to.
  writer_.reset();
  // The answers are cleared before finish_commits runs, because they may lead to sessions that no
  // longer exist.
  for (auto& [id, f] : in_flight_) f.done = nullptr;
  finish_commits();
  while (!conns_.empty()) disconnect(conns_.begin()->first);
  // The store goes last: the writer writes into it, and the disconnects above back out units of
  // work and may drop queues.
  store_.reset();
}

// The lock is taken before the data is looked at, and out is set only when everything has
// succeeded. On an earlier return the half-opened engine is destroyed, which also closes the lock
// file.
Status Engine::open(const std::string& dir, const std::string& name, Log log,
                    std::unique_ptr<Engine>& out) {
  // An existing directory is fine. mkdir makes only the last part of the path, so the parent must
  // be there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "cannot create data directory " + dir + ": " + std::strerror(errno));
  auto e = std::make_unique<Engine>(Key{}, name, dir, std::move(log));
  const std::string lock = dir + "/kzqm.lock";
  e->lock_ = kz::Fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!e->lock_.valid())
    return Status::failed(KZRC_RESOURCE_PROBLEM, "cannot open " + lock + ": " + std::strerror(errno));
  // Fails at once instead of waiting for the holder. Holding the lock from here on keeps two
  // processes that start together from both finding the directory new and creating a queue manager
  // in it. The system drops the lock when its descriptor is closed, also when the process dies.
  if (::flock(e->lock_.get(), LOCK_EX | LOCK_NB) != 0)
    return Status::failed(KZRC_RESOURCE_PROBLEM, "data directory " + dir + " is in use by another kzqm");
  // Adds the directory to the text and keeps the reason code.
  auto refused = [&](const Status& st) {
    return Status::failed(st.reason(), "data directory " + dir + ": " + st.text());
  };
  bool fresh = false;
  if (Status st = check_data_dir(dir, fresh); !st.ok()) return refused(st);
  const std::string db = dir + "/qm.db";
  if (fresh) {
    Engine& made = *e;
    // The system objects are written through the store passed in, since e->store_ is still empty.
    // The new file is then opened below like an existing one.
    if (Status st = Store::create(db, [&](Store& s) { return made.create_system_objects(s); });
        !st.ok())
      return refused(st);
    e->log("created queue manager " + name + " in " + dir);
  }
  if (Status st = Store::open(db, e->store_); !st.ok()) return refused(st);
  e->log("quick integrity check of " + db + ": ok");
  if (int from = e->store_->upgraded_from())
    e->log("data directory " + dir + " upgraded from schema " + std::to_string(from) + " to " +
           std::to_string(Store::kSchemaVersion));
  if (Status st = e->load(); !st.ok()) return st;
  // The writer is made only after load has finished, so no commit is written while the stored
  // state is being read.
  e->writer_ = std::make_unique<GroupCommit>(*e->store_);
  out = std::move(e);
  return {};
}

Status Engine::load() {
  if (Status st = store_->load_meta(meta_); !st.ok()) return st;
  auto it = meta_.find("name");
  if (it == meta_.end()) {
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "data directory " + dir_ + ": qm.db holds no queue manager name");
  } else if (it->second != name_) {
    return Status::failed(KZRC_QMGR_NAME_MISMATCH,
                          "data directory " + dir_ + " belongs to queue manager " + it->second);
  }
  std::vector<QueueDef> defs;
  if (Status st = store_->load_queues(defs); !st.ok()) return st;
  for (QueueDef& d : defs) {
    auto q = std::make_shared<Queue>();
    q->def = std::move(d);
    queues_[q->def.name] = std::move(q);
  }
  if (Status st = store_->load_authorities(authorities_); !st.ok()) return st;
  size_t loaded = 0, dropped = 0, damaged = 0;
  Status st = store_->load_messages([&](StoredMessage&& m) {
    seq_ = std::max(seq_, m.seq);  // the store keeps even a skipped one's number
    auto q = lookup(m.queue);
    if (!q || q->def.type != QueueType::Local) {
      ++dropped;
      return;
    }
    Message msg;
    msg.damaged = !m.intact || m.md.size() != sizeof(KZMD);
    if (m.md.size() == sizeof(KZMD)) std::memcpy(&msg.md, m.md.data(), sizeof(KZMD));
    msg.data = std::move(m.data);
    msg.seq = m.seq;
    msg.expires_ms = m.expires_ms;
    msg.stored = true;
    if (msg.damaged) {
      // Its descriptor cannot be trusted: it waits by arrival among the
      // priorities a message can have, for the get that moves it aside.
      msg.md.Priority = std::clamp<KZLONG>(msg.md.Priority, 0, 9);
      ++damaged;
      log("message " + std::to_string(m.seq) + " on queue " + m.queue +
          " is damaged (its checksum does not match): the get that reaches it is refused and "
          "moves it aside");
    }
    q->msgs.emplace(key_of(msg.md.Priority, msg.seq), std::move(msg));
    ++loaded;
  });
  if (!st.ok()) return st;
  log("opened queue manager " + name_ + ": " + std::to_string(queues_.size()) + " queues, " +
      std::to_string(loaded) + " persistent messages" +
      (damaged ? ", " + std::to_string(damaged) + " of them damaged" : "") +
      (dropped ? ", " + std::to_string(dropped) + " unusable ones skipped" : ""));
  return {};
}

// Inside Store::create's transaction, on a new file.
Status Engine::create_system_objects(Store& store) {
  // One stamp serves the queue manager and its system queues, so their creation times agree.
  const std::string now = now_stamp();
  // load depends on the name entry: without it, or with another name, the data is refused.
  for (auto kv : {std::pair<std::string, std::string>{"name", name_}, {"descr", ""},
                  {"created", now}, {"version", kVersion}}) {
    if (Status st = store.set_meta(kv.first, kv.second); !st.ok()) return st;
  }
  for (const SystemQueue& sq : kSystemQueues) {
    QueueDef d;
    d.name = sq.name;
    d.type = sq.type;
    d.descr = sq.descr;
    d.maxdepth = sq.maxdepth;
    d.system = true;
    d.created = d.altered = now;
    if (Status st = store.save_queue(d); !st.ok()) return st;
  }
  return {};
}

std::string Engine::now_stamp() const { return definition_stamp(); }

// Returns a shared pointer, so a caller can go on using the queue after it is dropped from the
// map; null means no such queue.
std::shared_ptr<Queue> Engine::lookup(const std::string& name) const {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second;
}

Conn* Engine::find_conn(ConnId c) {
  auto it = conns_.find(c);
  return it == conns_.end() ? nullptr : it->second.get();
}

// conn is set even when the handle is not found, h only on success. h points into the connection's
// own table and must not be used once that entry is erased.
Status Engine::find_handle(ConnId c, KZHOBJ hobj, Conn*& conn, Handle*& h) {
  conn = find_conn(c);
  if (!conn) return Status::failed(KZRC_HCONN_ERROR, "no such connection");
  auto it = conn->handles.find(hobj);
  if (it == conn->handles.end()) return Status::failed(KZRC_HOBJ_ERROR, "no such object handle");
  h = &it->second;
  return {};
}

Status Engine::connect(const std::string& appl, Principal who, ConnId& out) {
  if (quiescing_) return Status::failed(KZRC_QMGR_QUIESCING, "queue manager stopping");
  if (who.user.empty()) return Status::failed(KZRC_NOT_AUTHORIZED, "no user for the connection");
  auto conn = std::make_unique<Conn>();
  conn->appl = appl;
  conn->who = std::move(who);
  const Principal& p = conn->who;
  // A Unix peer's groups are the ones the peer check read; a certificate's
  // or a token's user is looked up as the command server looks up a
  // request's user, so that its verbs and its commands get the same rights.
  conn->requester = p.known == Principal::Known::UnixPeer ? admin::Requester{p.user, p.groups}
                                                          : requester(p.user);
  conn->owner = p.known == Principal::Known::UnixPeer && (p.user == server_user_ || p.user == "root");
  conn->peer = std::make_shared<const std::string>(p.peer);
  if (!conn->owner && !rights(conn->requester, AuthObject::Qmgr, "").has(Right::Connect))
    return not_authorized(*conn, "KZCONN", "QMGR", Right::Connect);
  out = next_conn_++;
  conns_[out] = std::move(conn);
  return {};
}

Status Engine::not_authorized(const Conn& conn, const char* verb, const std::string& object,
                              Right missing) {
  Metrics::bump(metrics_.verb_refusals);
  if (refused_) refused_(conn.who, verb, object);
  return Status::failed(KZRC_NOT_AUTHORIZED, "user " + conn.who.user + " lacks " +
                                                 admin::right_word(missing) + " authority on " +
                                                 object);
}

const Principal* Engine::principal(ConnId c) const {
  auto it = conns_.find(c);
  return it == conns_.end() ? nullptr : &it->second->who;
}

void Engine::disconnect(ConnId c) {
  Conn* conn = find_conn(c);
  if (!conn) return;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    it = it->second.conn == c ? waiters_.erase(it) : std::next(it);
  }
  // Its answer would reach whoever holds the session's place next.
  for (auto& [id, f] : in_flight_) {
    if (f.conn == c) f.done = nullptr;
  }
  end_uow(conn->uow, false);
  for (auto& [hobj, h] : conn->handles) release_handle(h);
  conns_.erase(c);
}

void Engine::release_handle(Handle& h) {
  // Settling with 0 puts back what was read ahead and not yet settled, before the handle lets go
  // of the queue.
  return_ahead(h, 0);
  Queue& q = *h.q;
  // These steps mirror the counting in open_object; a change in one needs the same change in the
  // other, or a queue would look in use, or free, when it is not.
  --q.handles;
  if (h.input) --q.input_handles;
  if (h.exclusive) --q.exclusive_handles;
  if (h.browse && !h.input) --q.browse_only_handles;
  if (h.output) --q.output_handles;
  // The temporary queue ends with the handle that created it, even when others have it open.
  // drop_queue erases by name, so the deleted test keeps it from removing a newer queue that has
  // taken the same name.
  if (h.owns_temp && !q.deleted) drop_queue(h.q);
}

// Forgets a queue: handles still on it see KZRC_OBJECT_DELETED, waiting gets
// on it are answered so.
void Engine::drop_queue(const std::shared_ptr<Queue>& q) {
  // The queue is marked and its name removed before waiting gets are answered, because their
  // callbacks run inside this call and must not find it by name.
  q->deleted = true;
  queues_.erase(q->def.name);
  answer_waiters(*q, Status::failed(KZRC_OBJECT_DELETED, "queue deleted"));
  q->msgs.clear();
  drained(*q);
}

Status Engine::make_dynamic(const Queue& model, const std::string& pattern,
                            std::shared_ptr<Queue>& out) {
  DynamicName asked;
  if (Status st = parse_dynamic_name(pattern, asked); !st.ok()) return st;
  std::string name = asked.prefix;
  if (asked.generate) {
    do {
      name = asked.with((boot_us_ << 20) ^ ++dyn_counter_);
    } while (queues_.count(name));
  } else if (queues_.count(name)) {
    return Status::failed(KZRC_OBJECT_ALREADY_EXISTS, "queue " + name + " exists");
  }
  auto q = std::make_shared<Queue>();
  q->def = dynamic_definition(model.def, name);
  q->def.created = q->def.altered = now_stamp();
  q->temporary = makes_temporary(model.def);
  if (!q->temporary) {
    if (Status st = stored(store_->save_queue(q->def), "saving queue", name); !st.ok()) return st;
  }
  queues_[name] = q;
  out = std::move(q);
  return {};
}

Status Engine::open_object(ConnId c, KZOD& od, KZLONG options, KZHOBJ& hobj) {
  Conn* conn = find_conn(c);
  if (!conn) return Status::failed(KZRC_HCONN_ERROR, "no such connection");
  if (Status st = kz::wire::records::check_open(od, options); !st.ok()) return st;
  const OpenModes modes = open_modes(options);
  if (quiescing_ && (options & KZOO_FAIL_IF_QUIESCING))
    return Status::failed(KZRC_QMGR_QUIESCING, "queue manager stopping");
  if (std::string qm = field_text(od.ObjectQMgrName); !qm.empty() && qm != name_)
    return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "unknown queue manager " + qm);

  const std::string name = field_text(od.ObjectName);
  // On the name opened, before it is looked up: a refusal tells nothing of
  // whether the queue exists. An alias is judged by its own name, a model by
  // the model's; the handle on the queue a model makes has what it asked.
  if (!conn->owner) {
    const Rights lacking =
        admin::rights_asked(modes).without(rights(conn->requester, AuthObject::Queue, name));
    if (!lacking.empty())
      return not_authorized(*conn, "KZOPEN", "QUEUE(" + name + ")", admin::first_right(lacking));
  }
  auto q = lookup(name);
  if (!q) return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "unknown queue " + name);
  if (q->def.type == QueueType::Alias) {
    auto target = lookup(q->def.target);
    if (!target || target->def.type != QueueType::Local)
      return Status::failed(KZRC_ALIAS_TARGET_ERROR, "alias " + name + " has no local target");
    q = std::move(target);
  }
  // A model queue makes a new queue, which nobody else can hold yet.
  if (q->def.type == QueueType::Local) {
    if (modes.input && (q->exclusive_handles > 0 || (modes.exclusive && q->input_handles > 0)))
      return Status::failed(KZRC_OBJECT_IN_USE, "queue " + name + " is open for input");
  }
  bool created = false;
  if (q->def.type == QueueType::Model) {
    std::shared_ptr<Queue> dyn;
    if (Status st = make_dynamic(*q, field_text(od.DynamicQName), dyn); !st.ok()) return st;
    set_field(od.ObjectName, dyn->def.name);
    created = dyn->temporary;
    q = std::move(dyn);
  }

  Handle h;
  static_cast<OpenModes&>(h) = modes;
  h.q = q;
  h.options = options;
  h.owns_temp = created;
  ++q->handles;
  if (h.input) ++q->input_handles;
  if (h.exclusive) ++q->exclusive_handles;
  if (h.browse && !h.input) ++q->browse_only_handles;
  if (h.output) ++q->output_handles;
  hobj = conn->next_hobj++;
  conn->handles.emplace(hobj, std::move(h));
  return {};
}

Status Engine::close_object(ConnId c, KZHOBJ hobj, KZLONG options) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (Status st = kz::wire::records::check_close_options(options); !st.ok()) return st;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    bool mine = it->second.conn == c && it->second.req.hobj == hobj;
    it = mine ? waiters_.erase(it) : std::next(it);
  }
  release_handle(*h);
  conn->handles.erase(hobj);
  return {};
}

void Engine::quiesce() {
  quiescing_ = true;
  std::map<uint64_t, Waiter> all;
  // The waits are moved to a local map first: answering them runs callbacks, which may change
  // waiters_ while this loop is going. quiescing_ is already set, so a callback that tries to
  // connect again is refused.
  all.swap(waiters_);
  for (auto& [id, w] : all) end_wait(w, Status::failed(KZRC_QMGR_QUIESCING, "queue manager stopping"));
}

}  // namespace kz::kzqm::engine
