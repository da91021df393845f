#include "kzqm/engine/store.h"

#include <algorithm>
#include <array>

namespace kzqm {

using kz::Status;

namespace {

// The layout of Store::kSchemaVersion, made in a new file.
constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE queues("
    " name TEXT PRIMARY KEY, type INTEGER NOT NULL, descr TEXT NOT NULL,"
    " maxdepth INTEGER NOT NULL, maxmsglen INTEGER NOT NULL,"
    " put_enabled INTEGER NOT NULL, get_enabled INTEGER NOT NULL,"
    " persist INTEGER NOT NULL, permanent_dynamic INTEGER NOT NULL,"
    " target TEXT NOT NULL, system INTEGER NOT NULL,"
    " created TEXT NOT NULL, altered TEXT NOT NULL);"
    "CREATE TABLE messages("
    " seq INTEGER PRIMARY KEY, queue TEXT NOT NULL, md BLOB NOT NULL,"
    " data BLOB NOT NULL, expires INTEGER NOT NULL);"
    "CREATE INDEX messages_queue ON messages(queue);";

// What takes a file of version to - 1 to version to. A new column comes with
// its step, e.g. {2, "ALTER TABLE queues ADD COLUMN x INTEGER NOT NULL DEFAULT 0"},
// the default being what older queue managers behaved as.
struct Upgrade {
  int to;
  const char* sql;
};
constexpr std::array<Upgrade, 0> kUpgrades = {};
static_assert(kUpgrades.empty() || kUpgrades.back().to == Store::kSchemaVersion);

constexpr const char* kUserVersion = "PRAGMA user_version";
// Files written before the store kept its version have version 0 and the
// tables of version 1.
constexpr const char* kHasTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'queues'";

constexpr const char* kInsertMeta = "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)";
constexpr const char* kSelectMeta = "SELECT key, value FROM meta";
constexpr const char* kSaveQueue =
    "INSERT OR REPLACE INTO queues(name, type, descr, maxdepth, maxmsglen, put_enabled,"
    " get_enabled, persist, permanent_dynamic, target, system, created, altered)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr const char* kSelectQueues =
    "SELECT name, type, descr, maxdepth, maxmsglen, put_enabled, get_enabled, persist,"
    " permanent_dynamic, target, system, created, altered FROM queues";
constexpr const char* kDeleteQueue = "DELETE FROM queues WHERE name = ?1";
constexpr const char* kDeleteQueueMessages = "DELETE FROM messages WHERE queue = ?1";
constexpr const char* kSelectMessages =
    "SELECT queue, seq, md, data, expires FROM messages ORDER BY seq";
constexpr const char* kInsertMessage =
    "INSERT INTO messages(seq, queue, md, data, expires) VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE seq = ?1";

Status storage_error(sqlite3* db, const char* what) {
  return Status::failed(KZRC_UNEXPECTED_ERROR, std::string(what) + ": " + sqlite3_errmsg(db));
}

// Resets a cached statement whichever way the function leaves.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
  ~Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i)) : "";
}

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Store::open(const std::string& path, std::unique_ptr<Store>& out) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  auto store = std::make_unique<Store>(db);  // owns db even when opening failed
  if (rc != SQLITE_OK) return storage_error(db, "cannot open the data file");
  sqlite3_busy_timeout(db, 2000);
  // WAL with full synchronous commits: a persistent message or a definition
  // is on disk when the call that made it returns.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"}) {
    if (Status st = store->exec(pragma); !st.ok()) return st;
  }
  if (Status st = store->upgrade(); !st.ok()) return st;
  out = std::move(store);
  return {};
}

// Brings the file to kSchemaVersion in one transaction: all of it or none.
Status Store::upgrade() {
  int version = 0;
  if (Status st = read_int(kUserVersion, version); !st.ok()) return st;
  if (version == kSchemaVersion) return {};
  if (version > kSchemaVersion)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "written by a newer kzqm (schema " + std::to_string(version) +
                              "); this kzqm reads up to schema " + std::to_string(kSchemaVersion));
  if (Status st = begin(); !st.ok()) return st;
  Status st = upgrade_from(version);
  if (st.ok()) st = commit();
  if (!st.ok()) rollback();
  return st;
}

// Inside upgrade()'s transaction.
Status Store::upgrade_from(int version) {
  int tables = 0;
  if (Status st = read_int(kHasTables, tables); !st.ok()) return st;
  if (version == 0 && tables == 0) {
    if (Status st = exec(kSchema); !st.ok()) return st;
  } else {
    version = std::max(version, 1);
    if (version < kSchemaVersion) upgraded_from_ = version;
    for (const Upgrade& u : kUpgrades) {
      if (u.to <= version) continue;
      if (Status st = exec(u.sql); !st.ok()) return st;
    }
  }
  // A PRAGMA takes no bound parameters; the number is our own.
  return exec((std::string(kUserVersion) + " = " + std::to_string(kSchemaVersion)).c_str());
}

Status Store::read_int(const char* sql, int& out) {
  Statement& st = stmt(sql);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  if (sqlite3_step(st.get()) != SQLITE_ROW) return storage_error(db_, "read");
  out = sqlite3_column_int(st.get(), 0);
  return {};
}

Store::~Store() {
  cache_.clear();
  if (db_) sqlite3_close(db_);
}

Status Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    Status st = Status::failed(KZRC_UNEXPECTED_ERROR, std::string("storage: ") + (err ? err : "?"));
    sqlite3_free(err);
    return st;
  }
  return {};
}

Statement& Store::stmt(const char* sql) {
  auto& slot = cache_[sql];
  if (!slot) slot = std::make_unique<Statement>(db_, sql);
  return *slot;
}

Status Store::step_done(Statement& st) {
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  if (sqlite3_step(st.get()) != SQLITE_DONE) return storage_error(db_, "write");
  return {};
}

Status Store::begin() { return exec("BEGIN IMMEDIATE"); }
Status Store::commit() { return exec("COMMIT"); }
void Store::rollback() { exec("ROLLBACK"); }

Status Store::load_meta(std::map<std::string, std::string>& out) {
  Statement& st = stmt(kSelectMeta);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    out[column_text(st.get(), 0)] = column_text(st.get(), 1);
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::set_meta(const std::string& key, const std::string& value) {
  Statement& st = stmt(kInsertMeta);
  if (st.valid()) {
    bind_text(st.get(), 1, key);
    bind_text(st.get(), 2, value);
  }
  return step_done(st);
}

Status Store::load_queues(std::vector<QueueDef>& out) {
  Statement& st = stmt(kSelectQueues);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = st.get();
    QueueDef d;
    d.name = column_text(s, 0);
    d.type = static_cast<QueueType>(sqlite3_column_int(s, 1));
    d.descr = column_text(s, 2);
    d.maxdepth = sqlite3_column_int(s, 3);
    d.maxmsglen = sqlite3_column_int(s, 4);
    d.put_enabled = sqlite3_column_int(s, 5) != 0;
    d.get_enabled = sqlite3_column_int(s, 6) != 0;
    d.persist = sqlite3_column_int(s, 7) != 0;
    d.permanent_dynamic = sqlite3_column_int(s, 8) != 0;
    d.target = column_text(s, 9);
    d.system = sqlite3_column_int(s, 10) != 0;
    d.created = column_text(s, 11);
    d.altered = column_text(s, 12);
    out.push_back(std::move(d));
  }
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::save_queue(const QueueDef& d) {
  Statement& st = stmt(kSaveQueue);
  if (st.valid()) {
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, d.name);
    sqlite3_bind_int(s, 2, static_cast<int>(d.type));
    bind_text(s, 3, d.descr);
    sqlite3_bind_int(s, 4, d.maxdepth);
    sqlite3_bind_int(s, 5, d.maxmsglen);
    sqlite3_bind_int(s, 6, d.put_enabled);
    sqlite3_bind_int(s, 7, d.get_enabled);
    sqlite3_bind_int(s, 8, d.persist);
    sqlite3_bind_int(s, 9, d.permanent_dynamic);
    bind_text(s, 10, d.target);
    sqlite3_bind_int(s, 11, d.system);
    bind_text(s, 12, d.created);
    bind_text(s, 13, d.altered);
  }
  return step_done(st);
}

Status Store::delete_queue(const std::string& name) {
  if (Status st = begin(); !st.ok()) return st;
  Statement& a = stmt(kDeleteQueue);
  if (a.valid()) bind_text(a.get(), 1, name);
  Status st = step_done(a);
  if (st.ok()) st = delete_queue_messages(name);
  if (!st.ok()) {
    rollback();
    return st;
  }
  return commit();
}

Status Store::load_messages(const std::function<void(StoredMessage&&)>& each) {
  Statement& st = stmt(kSelectMessages);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = st.get();
    StoredMessage m;
    m.queue = column_text(s, 0);
    m.seq = sqlite3_column_int64(s, 1);
    const auto* md = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
    m.md.assign(md, md + sqlite3_column_bytes(s, 2));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 3));
    if (data) m.data.assign(data, sqlite3_column_bytes(s, 3));
    m.expires_ms = sqlite3_column_int64(s, 4);
    each(std::move(m));
  }
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::insert_message(const std::string& queue, int64_t seq, const void* md,
                             size_t mdlen, const std::string& data, int64_t expires_ms) {
  Statement& st = stmt(kInsertMessage);
  if (st.valid()) {
    sqlite3_stmt* s = st.get();
    sqlite3_bind_int64(s, 1, seq);
    bind_text(s, 2, queue);
    sqlite3_bind_blob(s, 3, md, static_cast<int>(mdlen), SQLITE_STATIC);
    sqlite3_bind_blob64(s, 4, data.data(), data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, expires_ms);
  }
  return step_done(st);
}

Status Store::delete_message(int64_t seq) {
  Statement& st = stmt(kDeleteMessage);
  if (st.valid()) sqlite3_bind_int64(st.get(), 1, seq);
  return step_done(st);
}

Status Store::delete_queue_messages(const std::string& queue) {
  Statement& st = stmt(kDeleteQueueMessages);
  if (st.valid()) bind_text(st.get(), 1, queue);
  return step_done(st);
}

}  // namespace kzqm
