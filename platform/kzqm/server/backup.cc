#include "kzqm/server/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "wire/fd.h"

namespace kz::kzqm::server {

using kz::Status;

namespace {

// Pages copied per step: a step's work between two looks at the clock. In
// WAL mode the copy's read blocks no writer, whatever the step.
constexpr int kPagesPerStep = 256;
// How long the copy waits out a lock it cannot take (another connection
// recovering the WAL, say) before it gives up.
constexpr auto kBusyFor = std::chrono::seconds(10);

// The reads that pin the snapshot and say whose store it is, on the source;
// the check and the counts, on the copy.
constexpr const char* kBeginRead = "BEGIN";
constexpr const char* kQmgrName = "SELECT value FROM meta WHERE key = 'name'";
constexpr const char* kIntegrityCheck = "PRAGMA integrity_check(10)";
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kHasTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr const char* kCountQueues = "SELECT count(*), coalesce(sum(system), 0) FROM queues";
constexpr const char* kCountMessages = "SELECT count(*) FROM messages";
constexpr const char* kCountDamaged = "SELECT count(*) FROM damaged_messages";
constexpr const char* kCountAuthorities = "SELECT count(*) FROM authorities";
constexpr const char* kPageBytes =
    "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size";

// Bytes 18 and 19 of an SQLite file: its write and read format versions,
// 2 for WAL, 1 for a rollback journal.
constexpr off_t kFormatVersionsAt = 18;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

Status failed(const std::string& text) { return Status::failed(KZRC_RESOURCE_PROBLEM, text); }

Status sqlite_failed(sqlite3* db, const std::string& what) {
  return failed(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Status open_db(const std::string& path, int flags, Db& out) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  out.reset(db);
  if (rc != SQLITE_OK) return sqlite_failed(db, "cannot open " + path);
  sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(kBusyFor).count()));
  return {};
}

// Every column of every row sql answers (bound to arg when given), in
// order, as text.
Status rows(sqlite3* db, const char* sql, std::vector<std::string>& out,
            const char* arg = nullptr) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return sqlite_failed(db, "read");
  Stmt st(raw);
  if (arg) sqlite3_bind_text(raw, 1, arg, -1, SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const unsigned char* t = sqlite3_column_text(raw, i);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  return rc == SQLITE_DONE ? Status{} : sqlite_failed(db, "read");
}

// The same, as numbers.
Status numbers(sqlite3* db, const char* sql, std::vector<int64_t>& out, const char* arg = nullptr) {
  std::vector<std::string> texts;
  if (Status st = rows(db, sql, texts, arg); !st.ok()) return st;
  for (const std::string& t : texts) out.push_back(std::strtoll(t.c_str(), nullptr, 10));
  return {};
}

Status number(sqlite3* db, const char* sql, int64_t& out, const char* arg = nullptr) {
  std::vector<int64_t> n;
  if (Status st = numbers(db, sql, n, arg); !st.ok()) return st;
  out = n.empty() ? 0 : n[0];
  return {};
}

// The rows of table, or 0 when the copy's schema has no such table yet.
// table is one of our own names.
Status count_if_there(sqlite3* db, const char* table, const char* count, int64_t& out) {
  int64_t there = 0;
  if (Status st = number(db, kHasTable, there, table); !st.ok()) return st;
  out = 0;
  return there ? number(db, count, out) : Status{};
}

std::string errno_text() { return std::strerror(errno); }

// The copy under its private name until it is whole: made by this call
// alone (O_EXCL, mode 0600 whatever the umask), removed unless kept.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }

  Status make(const std::string& file) {
    const std::filesystem::path p(file);
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    std::string name = dir + "/." + p.filename().string() + ".XXXXXX";
    fd_ = kz::Fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_.valid()) return failed("cannot create a file in " + dir + ": " + errno_text());
    path_ = name;
    return {};
  }

  // Whether the private name still names the file made: SQLite opens it by
  // name (not following a link), and a directory others may write could
  // have had it swapped meanwhile.
  Status still_ours() const {
    struct stat made {}, named {};
    if (::fstat(fd_.get(), &made) != 0 || ::lstat(path_.c_str(), &named) != 0 ||
        made.st_dev != named.st_dev || made.st_ino != named.st_ino)
      return failed(path_ + " was replaced while the copy was written");
    return {};
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  kz::Fd fd_;
  bool kept_ = false;
};

// db, or why it cannot be read by this user.
Status check_source(const std::string& db) {
  if (::access(db.c_str(), R_OK) == 0) return {};
  if (errno == ENOENT)
    return failed(db + " does not exist: no queue manager's data there (give its data "
                       "directory with --data DIR)");
  return failed("cannot read " + db + ": " + errno_text() +
                ": run kzqm backup as the queue manager's user or as root");
}

// Replacing is refused for file itself when it is the store, and unless asked.
Status check_target(const std::string& db, const std::string& file, bool overwrite) {
  struct stat target {}, source {};
  if (::lstat(file.c_str(), &target) != 0) return {};
  if (::stat(db.c_str(), &source) == 0 && target.st_dev == source.st_dev &&
      target.st_ino == source.st_ino)
    return failed(file + " is the queue manager's own store");
  if (!overwrite) return failed(file + " exists: give --force to replace it");
  if (S_ISDIR(target.st_mode)) return failed(file + " is a directory");
  return {};
}

// Pins the snapshot the copy is taken of: a read transaction that stays
// open across every step, so the pages come from one moment (the backup
// restarts only when a step finds the source changed under it, which an open
// read in WAL mode never does). BEGIN is deferred: the snapshot is taken by
// the first read, the queue manager's name as the store has it.
Status begin_snapshot(sqlite3* src, const std::string& db, std::string& name) {
  char* err = nullptr;
  if (sqlite3_exec(src, kBeginRead, nullptr, nullptr, &err) != SQLITE_OK) {
    sqlite3_free(err);
    return sqlite_failed(src, "cannot read " + db);
  }
  std::vector<std::string> found;
  if (Status st = rows(src, kQmgrName, found); !st.ok())
    return failed(db + " holds no queue manager (" + st.text() + ")");
  if (found.empty()) return failed(db + " holds no queue manager name");
  name = found[0];
  return {};
}

Status copy_pages(sqlite3* src, sqlite3* dest) {
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  if (!b) return sqlite_failed(dest, "cannot begin the copy");
  const auto give_up = std::chrono::steady_clock::now() + kBusyFor;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(b, kPagesPerStep);
    if (rc == SQLITE_OK) continue;
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > give_up)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return sqlite_failed(dest, "copy failed");
  return {};
}

// The copy becomes a file of its own: a rollback-journal file that opening
// leaves without -wal or -shm beside it, and that kzqm switches back to WAL
// when it opens it as its store.
Status leave_wal_mode(const PendingFile& copy) {
  unsigned char versions[2];
  if (::pread(copy.fd(), versions, 2, kFormatVersionsAt) != 2)
    return failed("cannot read the copy " + copy.path() + ": " + errno_text());
  if (versions[0] != 2 || versions[1] != 2) return {};
  const unsigned char rollback[2] = {1, 1};
  if (::pwrite(copy.fd(), rollback, 2, kFormatVersionsAt) != 2)
    return failed("cannot write the copy " + copy.path() + ": " + errno_text());
  return {};
}

Status check_copy(const std::string& path, BackupSummary& out) {
  Db copy;
  if (Status st = open_db(path, SQLITE_OPEN_READONLY, copy); !st.ok()) return st;
  std::vector<std::string> found;
  if (Status st = rows(copy.get(), kIntegrityCheck, found); !st.ok()) return st;
  if (found != std::vector<std::string>{"ok"}) {
    std::string what;
    for (const std::string& f : found) what += (what.empty() ? "" : "; ") + f;
    return failed("the copy fails the integrity check: " + what);
  }
  sqlite3* db = copy.get();
  int64_t schema = 0;
  std::vector<int64_t> queues;
  Status st = number(db, kUserVersion, schema);
  if (st.ok()) st = numbers(db, kCountQueues, queues);
  if (st.ok()) st = number(db, kCountMessages, out.messages);
  if (st.ok()) st = count_if_there(db, "damaged_messages", kCountDamaged, out.damaged);
  if (st.ok()) st = count_if_there(db, "authorities", kCountAuthorities, out.authorities);
  if (st.ok()) st = number(db, kPageBytes, out.bytes);
  if (!st.ok() || queues.size() != 2) return failed("cannot read the copy: " + st.text());
  out.schema = static_cast<int>(schema);
  out.queues = queues[0];
  out.system_queues = queues[1];
  return {};
}

// The copy under file's name, durably: replacing one only with overwrite.
Status put_in_place(PendingFile& copy, const std::string& file, bool overwrite) {
  if (::fsync(copy.fd()) != 0) return failed("cannot sync " + copy.path() + ": " + errno_text());
  int rc = overwrite ? ::rename(copy.path().c_str(), file.c_str())
                     : ::renameat2(AT_FDCWD, copy.path().c_str(), AT_FDCWD, file.c_str(),
                                   RENAME_NOREPLACE);
  // File systems without RENAME_NOREPLACE: a link is refused when the name exists as well.
  if (rc != 0 && !overwrite && errno == EINVAL) {
    rc = ::link(copy.path().c_str(), file.c_str());
    if (rc == 0) ::unlink(copy.path().c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST) return failed(file + " exists: give --force to replace it");
    return failed("cannot write " + file + ": " + errno_text());
  }
  copy.keep();
  const std::filesystem::path p(file);
  const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  kz::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid() || ::fsync(d.get()) != 0)
    return failed("cannot sync directory " + dir + ": " + errno_text());
  return {};
}

}  // namespace

Status backup_store(const std::string& db, const std::string& qmgr, const std::string& file,
                    bool overwrite, BackupSummary& out) {
  if (Status st = check_source(db); !st.ok()) return st;
  if (Status st = check_target(db, file, overwrite); !st.ok()) return st;
  Db src;
  if (Status st = open_db(db, SQLITE_OPEN_READONLY, src); !st.ok()) return st;
  std::string name;
  if (Status st = begin_snapshot(src.get(), db, name); !st.ok()) return st;
  if (name != qmgr) return failed(db + " holds queue manager " + name + ", not " + qmgr);
  PendingFile copy;
  if (Status st = copy.make(file); !st.ok()) return st;
  {
    Db dest;
    if (Status st = open_db(copy.path(), SQLITE_OPEN_READWRITE, dest); !st.ok()) return st;
    // The copy is rewritten whole on failure anyway: no journal beside it.
    sqlite3_exec(dest.get(), "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    if (Status st = copy_pages(src.get(), dest.get()); !st.ok()) return st;
  }
  src.reset();  // ends the snapshot: the store's WAL may be checkpointed past it
  if (Status st = copy.still_ours(); !st.ok()) return st;
  if (Status st = leave_wal_mode(copy); !st.ok()) return st;
  if (Status st = check_copy(copy.path(), out); !st.ok()) return st;
  return put_in_place(copy, file, overwrite);
}

int backup_command(const std::string& name, const std::string& dir, const std::string& file,
                   bool overwrite) {
  BackupSummary s;
  if (Status st = backup_store(dir + "/qm.db", name, file, overwrite, s); !st.ok()) {
    std::cerr << "kzqm: backup of " << name << " failed: " << st.text() << "\n";
    return 1;
  }
  std::cout << "backup of " << name << " (" << dir << "/qm.db) written to " << file << "\n"
            << "integrity check: ok\n"
            << "schema version: " << s.schema << "\n"
            << "queues: " << s.queues << " (" << s.system_queues << " system)\n"
            << "persistent messages: " << s.messages << "\n"
            << "damaged messages moved aside: " << s.damaged << "\n"
            << "authority records: " << s.authorities << "\n"
            << "size: " << s.bytes << " bytes\n";
  return 0;
}

}  // namespace kz::kzqm::server
