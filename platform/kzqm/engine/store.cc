#include "kzqm/engine/store.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "kzqm/engine/accounts.h"
#include "wire/socket.h"

namespace kz::kzqm::engine {

using admin::FieldRule;
using admin::QueueDef;
using admin::QueueType;
using admin::kFieldRules;

using kz::Status;

namespace {

// The layout of version 1. A new file gets it and then every upgrade, so new
// and upgraded files are alike.
constexpr const char* kSchemaV1 =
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

// What takes a file of version to - 1 to version to. A new attribute's
// column (its rule's column in queue_rules.h) comes with its step, e.g.
// {3, "ALTER TABLE queues ADD COLUMN x INTEGER NOT NULL DEFAULT 0"}, the
// default being what older queue managers behaved as.
struct Upgrade {
  int to;
  const char* sql;
};
constexpr std::array<Upgrade, 2> kUpgrades = {{
    // Every message gets its checksum, the ones already there too; damaged
    // ones found later are moved aside into a table of their own.
    {2,
     "ALTER TABLE messages ADD COLUMN checksum INTEGER NOT NULL DEFAULT 0;"
     "UPDATE messages SET checksum = kzqm_checksum(seq, queue, md, data, expires);"
     "CREATE TABLE damaged_messages("
     " seq INTEGER PRIMARY KEY, queue TEXT NOT NULL, md BLOB NOT NULL,"
     " data BLOB NOT NULL, expires INTEGER NOT NULL, checksum INTEGER NOT NULL,"
     " found TEXT NOT NULL);"},
    // Authority records (admin/authority.h), which the step's caller fills
    // with the defaults that keep the access of before.
    {3,
     "CREATE TABLE authorities("
     " kind INTEGER NOT NULL, principal TEXT NOT NULL, objtype INTEGER NOT NULL,"
     " profile TEXT NOT NULL, rights INTEGER NOT NULL,"
     " PRIMARY KEY(kind, principal, objtype, profile));"},
}};
// The first version that keeps authority records.
constexpr int kAuthoritiesFrom = 3;
static_assert(kUpgrades.empty() || kUpgrades.back().to == Store::kSchemaVersion);

constexpr const char* kUserVersion = "PRAGMA user_version";
// Files written before the store kept its version have version 0 and the
// tables of version 1.
constexpr const char* kHasTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'queues'";

constexpr const char* kInsertMeta = "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)";
constexpr const char* kSelectMeta = "SELECT key, value FROM meta";
constexpr const char* kSelectAuthorities =
    "SELECT kind, principal, objtype, profile, rights FROM authorities"
    " ORDER BY objtype, profile, kind, principal";
constexpr const char* kSaveAuthority =
    "INSERT OR REPLACE INTO authorities(kind, principal, objtype, profile, rights)"
    " VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteAuthority =
    "DELETE FROM authorities WHERE kind = ?1 AND principal = ?2 AND objtype = ?3 AND profile = ?4";
constexpr const char* kDeleteQueue = "DELETE FROM queues WHERE name = ?1";
constexpr const char* kDeleteQueueMessages = "DELETE FROM messages WHERE queue = ?1";
constexpr const char* kSelectMessages =
    "SELECT queue, seq, md, data, expires, checksum FROM messages ORDER BY seq";
constexpr const char* kInsertMessage =
    "INSERT INTO messages(seq, queue, md, data, expires, checksum)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE seq = ?1";
constexpr const char* kCopyDamaged =
    "INSERT OR REPLACE INTO damaged_messages(seq, queue, md, data, expires, checksum, found)"
    " SELECT seq, queue, md, data, expires, checksum, ?2 FROM messages WHERE seq = ?1";
// At most this many findings; one is enough to refuse the file.
constexpr const char* kQuickCheck = "PRAGMA quick_check(5)";

// A store that cannot do its work is a resource the queue manager lacks
// (a full disk, a locked or unreadable file), not a fault of the caller.
Status storage_error(sqlite3* db, const std::string& what) {
  return Status::failed(KZRC_RESOURCE_PROBLEM, what + ": " + sqlite3_errmsg(db));
}

void add_le(uLong& crc, uint64_t v, int bytes) {
  unsigned char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  crc = crc32_z(crc, b, static_cast<z_size_t>(bytes));
}

void add_bytes(uLong& crc, std::string_view s) {
  add_le(crc, s.size(), 8);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(s.data()), s.size());
}

// zlib's CRC-32 over every column of a message, each text with its length so
// that bytes shifted from one column into the next change it too.
int64_t checksum(int64_t seq, std::string_view queue, std::string_view md,
                 std::string_view data, int64_t expires) {
  uLong crc = crc32_z(0, nullptr, 0);
  add_le(crc, static_cast<uint64_t>(seq), 8);
  add_bytes(crc, queue);
  add_bytes(crc, md);
  add_bytes(crc, data);
  add_le(crc, static_cast<uint64_t>(expires), 8);
  return static_cast<int64_t>(crc & 0xffffffffu);
}

std::string_view value_bytes(sqlite3_value* v) {
  const void* p = sqlite3_value_blob(v);  // before its length: it may convert
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))};
}

// kzqm_checksum(seq, queue, md, data, expires): the checksum above, for the
// upgrade that gives the messages already stored theirs.
void sql_checksum(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(ctx, checksum(sqlite3_value_int64(argv[0]), value_bytes(argv[1]),
                                     value_bytes(argv[2]), value_bytes(argv[3]),
                                     sqlite3_value_int64(argv[4])));
}

std::string_view column_bytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i))};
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

// Binds an authority record's key, parameters 1 to 4.
void bind_authority_key(sqlite3_stmt* s, const admin::AuthRecord& r) {
  sqlite3_bind_int(s, 1, static_cast<int>(r.kind));
  bind_text(s, 2, r.principal);
  sqlite3_bind_int(s, 3, static_cast<int>(r.objtype));
  bind_text(s, 4, r.profile);
}

// The queues table's columns, as save and load walk them: the name and the
// type, every attribute the store keeps (its rule's column), then the
// system mark and the stamps.
constexpr int kAttributesAt = 2;
std::string queue_columns() {
  std::string out = "name, type";
  for (const FieldRule& r : kFieldRules)
    if (r.column) out += std::string(", ") + r.column;
  return out + ", system, created, altered";
}

const char* save_queue_sql() {
  static const std::string sql = [] {
    std::string values;
    const std::string columns = queue_columns();
    const auto n = std::count(columns.begin(), columns.end(), ',') + 1;
    for (int i = 1; i <= n; ++i) values += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "INSERT OR REPLACE INTO queues(" + columns + ") VALUES(" + values + ")";
  }();
  return sql.c_str();
}

const char* select_queues_sql() {
  static const std::string sql = "SELECT " + queue_columns() + " FROM queues";
  return sql.c_str();
}

// An attribute's value read from column i of a row, or bound to parameter
// i (one more than the column).
void read_attribute(const FieldRule& r, sqlite3_stmt* s, int i, QueueDef& d) {
  if (r.text) d.*r.text = column_text(s, i);
  else if (r.number) d.*r.number = sqlite3_column_int(s, i);
  else d.*r.flag = sqlite3_column_int(s, i) != 0;
}

void bind_attribute(const FieldRule& r, sqlite3_stmt* s, int i, const QueueDef& d) {
  if (r.text) bind_text(s, i, d.*r.text);
  else if (r.number) sqlite3_bind_int(s, i, d.*r.number);
  else sqlite3_bind_int(s, i, d.*r.flag);
}

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Store::Store(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}

Status Store::create(const std::string& path, const std::function<Status(Store&)>& fill) {
  const std::filesystem::path final_path(path);
  // Left by a creation that was cut short; the directory holds nothing else.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  ::unlink((tmp + "-journal").c_str());
  {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(tmp.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    Store store(db, final_path.filename());  // owns db even when opening failed
    if (rc != SQLITE_OK) return storage_error(db, "cannot create " + tmp);
    if (Status st = store.setup(); !st.ok()) return st;
    // The rollback journal and full synchronous commits: the file is on
    // disk, whole, when it is closed.
    if (Status st = store.exec("PRAGMA synchronous=FULL"); !st.ok()) return st;
    Status st = store.transaction([&] {
      Status made = store.exec(kSchemaV1);
      if (made.ok()) made = store.upgrade_from(1);
      return made.ok() ? fill(store) : made;
    });
    if (!st.ok()) return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
  // The new name is durable only once the directory is.
  const std::string dir =
      final_path.parent_path().empty() ? "." : final_path.parent_path().string();
  kz::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          "cannot sync directory " + dir + ": " + std::strerror(errno));
  return {};
}

Status Store::open(const std::string& path, std::unique_ptr<Store>& out) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto store = std::make_unique<Store>(db, std::filesystem::path(path).filename());
  const std::string& file = store->file_;
  if (rc != SQLITE_OK) return storage_error(db, "cannot open " + file);
  // SQLite falls back to reading only when it may not write; every change
  // would then fail.
  if (sqlite3_db_readonly(db, "main") == 1)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          file + " cannot be written; kzqm needs to write it (check its mode, "
                                 "owner and file system)");
  if (Status st = store->setup(); !st.ok()) return st;
  // WAL with full synchronous commits: a persistent message or a definition
  // is on disk when the call that made it returns. The locking mode stays
  // normal: docs/kzqm.md (group commit) says why not exclusive.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
      return storage_error(db, "cannot open " + file);
  }
  if (Status st = store->quick_check(); !st.ok()) return st;
  if (Status st = store->upgrade(); !st.ok()) return st;
  out = std::move(store);
  return {};
}

Status Store::setup() {
  sqlite3_busy_timeout(db_, 2000);
  if (sqlite3_create_function(db_, "kzqm_checksum", 5,
                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                              sql_checksum, nullptr, nullptr) != SQLITE_OK)
    return storage_error(db_, "cannot set up " + file_);
  return {};
}

// Damaged pages are refused before anything reads or upgrades them.
Status Store::quick_check() {
  Statement st(db_, kQuickCheck);
  if (!st.valid()) return storage_error(db_, "cannot check " + file_);
  std::vector<std::string> found;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) found.push_back(column_text(st.get(), 0));
  std::string what;
  if (rc != SQLITE_DONE) {
    what = sqlite3_errmsg(db_);
  } else if (found != std::vector<std::string>{"ok"}) {
    for (const std::string& f : found) what += (what.empty() ? "" : "; ") + f;
    std::replace(what.begin(), what.end(), '\n', ' ');  // one line in the log
  } else {
    return {};
  }
  return Status::failed(KZRC_RESOURCE_PROBLEM,
                        file_ + " is damaged (quick integrity check: " + what +
                            "); kzqm does not start on a damaged file: restore it from a backup");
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
  int tables = 0;
  if (Status st = read_int(kHasTables, tables); !st.ok()) return st;
  if (tables == 0)
    return Status::failed(KZRC_RESOURCE_PROBLEM,
                          file_ + " holds no queue manager (no tables of kzqm)");
  version = std::max(version, 1);
  Status st = transaction([&] { return upgrade_from(version); });
  if (st.ok() && version < kSchemaVersion) upgraded_from_ = version;
  return st;
}

// Inside a transaction: the steps after version, then the version itself.
Status Store::upgrade_from(int version) {
  for (const Upgrade& u : kUpgrades) {
    if (u.to <= version) continue;
    if (Status st = exec(u.sql); !st.ok()) return st;
  }
  if (version < kAuthoritiesFrom) {
    // The process's own user is the queue manager's: kzqm runs as it.
    for (const admin::AuthRecord& r : admin::default_records(user_name(::geteuid())))
      if (Status st = save_authority(r); !st.ok()) return st;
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
    Status st = Status::failed(KZRC_RESOURCE_PROBLEM, std::string("storage: ") + (err ? err : "?"));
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

// A failed COMMIT (a full disk) may leave the transaction open; the next
// change would otherwise join it and never be committed.
Status Store::commit() {
  Status st = exec("COMMIT");
  if (!st.ok()) rollback();
  return st;
}

void Store::rollback() {
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

Status Store::transaction(const std::function<Status()>& work) {
  Lock lock(mu_);
  if (Status st = begin(); !st.ok()) return st;
  Status st = work();
  if (st.ok()) return commit();
  rollback();
  return st;
}

void Store::write_units(const std::vector<const UnitChanges*>& units,
                        std::vector<Status>& results) {
  Lock lock(mu_);
  results.assign(units.size(), Status{});
  // A unit alone needs no savepoint: when it fails, the transaction does.
  const bool savepoints = units.size() > 1;
  Status st = begin();
  for (size_t i = 0; st.ok() && i < units.size(); ++i) {
    if (savepoints) st = exec("SAVEPOINT unit");
    if (!st.ok()) break;
    for (const MessageChange& c : *units[i]) {
      results[i] = apply(c);
      if (!results[i].ok()) break;
    }
    if (!savepoints) {
      if (!results[i].ok()) st = results[i];
      break;
    }
    // A failed unit leaves nothing behind; the others go on.
    if (!results[i].ok()) st = exec("ROLLBACK TO unit");
    if (st.ok()) st = exec("RELEASE unit");
  }
  if (st.ok()) st = commit();
  if (st.ok()) return;
  rollback();
  for (Status& r : results)
    if (r.ok()) r = st;
}

Status Store::apply(const MessageChange& c) {
  return c.insert ? insert_message(c.queue, c.seq, c.md.data(), c.md.size(), c.data, c.expires_ms)
                  : delete_message(c.seq);
}

Status Store::load_meta(std::map<std::string, std::string>& out) {
  Lock lock(mu_);
  Statement& st = stmt(kSelectMeta);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    out[column_text(st.get(), 0)] = column_text(st.get(), 1);
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::set_meta(const std::string& key, const std::string& value) {
  Lock lock(mu_);
  Statement& st = stmt(kInsertMeta);
  if (st.valid()) {
    bind_text(st.get(), 1, key);
    bind_text(st.get(), 2, value);
  }
  return step_done(st);
}

Status Store::load_queues(std::vector<QueueDef>& out) {
  Lock lock(mu_);
  Statement& st = stmt(select_queues_sql());
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = st.get();
    QueueDef d;
    d.name = column_text(s, 0);
    d.type = static_cast<QueueType>(sqlite3_column_int(s, 1));
    int i = kAttributesAt;
    for (const FieldRule& r : kFieldRules)
      if (r.column) read_attribute(r, s, i++, d);
    d.system = sqlite3_column_int(s, i++) != 0;
    d.created = column_text(s, i++);
    d.altered = column_text(s, i);
    out.push_back(std::move(d));
  }
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::save_queue(const QueueDef& d) {
  Lock lock(mu_);
  Statement& st = stmt(save_queue_sql());
  if (st.valid()) {
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, d.name);
    sqlite3_bind_int(s, 2, static_cast<int>(d.type));
    int i = kAttributesAt + 1;
    for (const FieldRule& r : kFieldRules)
      if (r.column) bind_attribute(r, s, i++, d);
    sqlite3_bind_int(s, i++, d.system);
    bind_text(s, i++, d.created);
    bind_text(s, i, d.altered);
  }
  return step_done(st);
}

Status Store::load_authorities(std::vector<admin::AuthRecord>& out) {
  Lock lock(mu_);
  Statement& st = stmt(kSelectAuthorities);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = st.get();
    admin::AuthRecord r;
    r.kind = static_cast<admin::PrincipalKind>(sqlite3_column_int(s, 0));
    r.principal = column_text(s, 1);
    r.objtype = static_cast<admin::AuthObject>(sqlite3_column_int(s, 2));
    r.profile = column_text(s, 3);
    // Bits of rights a later kzqm may add are not this one's to give.
    r.rights = admin::Rights(static_cast<uint32_t>(sqlite3_column_int64(s, 4))) &
               admin::Rights::all();
    out.push_back(std::move(r));
  }
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::save_authority(const admin::AuthRecord& r) {
  Lock lock(mu_);
  Statement& st = stmt(kSaveAuthority);
  if (st.valid()) {
    bind_authority_key(st.get(), r);
    sqlite3_bind_int64(st.get(), 5, r.rights.bits());
  }
  return step_done(st);
}

Status Store::delete_authority(const admin::AuthRecord& r) {
  Lock lock(mu_);
  Statement& st = stmt(kDeleteAuthority);
  if (st.valid()) bind_authority_key(st.get(), r);
  return step_done(st);
}

Status Store::delete_queue(const std::string& name) {
  Lock lock(mu_);
  return transaction([&] {
    Statement& a = stmt(kDeleteQueue);
    if (a.valid()) bind_text(a.get(), 1, name);
    Status st = step_done(a);
    return st.ok() ? delete_queue_messages(name) : st;
  });
}

Status Store::load_messages(const std::function<void(StoredMessage&&)>& each) {
  Lock lock(mu_);
  Statement& st = stmt(kSelectMessages);
  if (!st.valid()) return storage_error(db_, "prepare");
  Reset reset(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = st.get();
    StoredMessage m;
    m.queue = column_text(s, 0);
    m.seq = sqlite3_column_int64(s, 1);
    const std::string_view md = column_bytes(s, 2);
    m.md.assign(md.begin(), md.end());
    m.data = column_bytes(s, 3);
    m.expires_ms = sqlite3_column_int64(s, 4);
    m.intact = sqlite3_column_int64(s, 5) == checksum(m.seq, m.queue, md, m.data, m.expires_ms);
    each(std::move(m));
  }
  return rc == SQLITE_DONE ? Status{} : storage_error(db_, "read");
}

Status Store::insert_message(const std::string& queue, int64_t seq, const void* md,
                             size_t mdlen, const std::string& data, int64_t expires_ms) {
  Lock lock(mu_);
  Statement& st = stmt(kInsertMessage);
  if (st.valid()) {
    sqlite3_stmt* s = st.get();
    sqlite3_bind_int64(s, 1, seq);
    bind_text(s, 2, queue);
    sqlite3_bind_blob(s, 3, md, static_cast<int>(mdlen), SQLITE_STATIC);
    sqlite3_bind_blob64(s, 4, data.data(), data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, expires_ms);
    sqlite3_bind_int64(s, 6, checksum(seq, queue,
                                      {static_cast<const char*>(md), mdlen}, data, expires_ms));
  }
  return step_done(st);
}

Status Store::delete_message(int64_t seq) {
  Lock lock(mu_);
  Statement& st = stmt(kDeleteMessage);
  if (st.valid()) sqlite3_bind_int64(st.get(), 1, seq);
  return step_done(st);
}

Status Store::delete_queue_messages(const std::string& queue) {
  Lock lock(mu_);
  Statement& st = stmt(kDeleteQueueMessages);
  if (st.valid()) bind_text(st.get(), 1, queue);
  return step_done(st);
}

Status Store::move_aside(int64_t seq, const std::string& found) {
  Lock lock(mu_);
  return transaction([&] {
    Statement& copy = stmt(kCopyDamaged);
    if (copy.valid()) {
      sqlite3_bind_int64(copy.get(), 1, seq);
      bind_text(copy.get(), 2, found);
    }
    Status st = step_done(copy);
    return st.ok() ? delete_message(seq) : st;
  });
}

}  // namespace kz::kzqm::engine
