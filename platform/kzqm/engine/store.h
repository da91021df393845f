// Durable storage of one queue manager: its attributes, queue definitions,
// authority records and persistent messages (each with a checksum), in one SQLite file (WAL,
// synchronous writes) whose layout carries a schema version, upgraded at
// open. All SQL of the platform lives in store.cc. Used by the engine's thread
// and its commit writer: every call holds the store's lock throughout, so a
// transaction is never interleaved with another thread's call.
#ifndef KZQM_ENGINE_STORE_H
#define KZQM_ENGINE_STORE_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/status.h"
#include "kzqm/admin/admin_model.h"
#include "kzqm/admin/authority.h"

namespace kz::kzqm::engine {

struct StoredMessage {
  std::string queue;
  int64_t seq = 0;
  std::vector<uint8_t> md;  // the KZMD bytes
  std::string data;
  int64_t expires_ms = -1;
  bool intact = true;  // its checksum matches what was read
};

// One prepared statement; owned by the Store that made it.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();
  sqlite3_stmt* get() const { return stmt_; }
  bool valid() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One change of a unit of work to the messages table: a message put
// (insert) or got (removed).
struct MessageChange {
  bool insert = false;
  std::string queue;
  int64_t seq = 0;
  std::vector<uint8_t> md;  // the KZMD bytes, for an insert
  std::string data;
  int64_t expires_ms = -1;
};
using UnitChanges = std::vector<MessageChange>;

class Store {
 public:
  // The layout this kzqm writes, kept in PRAGMA user_version; docs/kzqm.md
  // lists the versions. Files of older layouts are upgraded when opened,
  // newer ones refused.
  static constexpr int kSchemaVersion = 3;

  // Makes a new file at path, complete or not at all: fill writes its first
  // contents into the same transaction, and the file takes its name only
  // once they are on disk.
  static kz::Status create(const std::string& path,
                           const std::function<kz::Status(Store&)>& fill);
  // Opens an existing file: refused when it cannot be written, fails
  // SQLite's quick integrity check, or holds no tables of ours.
  static kz::Status open(const std::string& path, std::unique_ptr<Store>& out);
  Store(sqlite3* db, std::string file);  // takes ownership of db
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The schema version the file had when open() upgraded it; 0 when it was
  // new or of this version.
  int upgraded_from() const { return upgraded_from_; }

  // Runs work in one transaction: all of it or, when a step fails, none.
  kz::Status transaction(const std::function<kz::Status()>& work);
  // Writes several units of work in one transaction, each all or nothing
  // on its own (a savepoint each): results[i] is units[i]'s. When the
  // transaction cannot commit, every unit has failed.
  void write_units(const std::vector<const UnitChanges*>& units, std::vector<kz::Status>& results);

  kz::Status load_meta(std::map<std::string, std::string>& out);
  kz::Status set_meta(const std::string& key, const std::string& value);

  // Every authority record, by object kind, profile, principal kind and name.
  kz::Status load_authorities(std::vector<admin::AuthRecord>& out);
  // Keeps r, replacing the record of the same principal and object.
  kz::Status save_authority(const admin::AuthRecord& r);
  // Removes the record of r's principal and object, if there is one.
  kz::Status delete_authority(const admin::AuthRecord& r);

  kz::Status load_queues(std::vector<admin::QueueDef>& out);
  kz::Status save_queue(const admin::QueueDef& def);
  // Removes the definition and every message of the queue.
  kz::Status delete_queue(const std::string& name);

  kz::Status load_messages(const std::function<void(StoredMessage&&)>& each);
  kz::Status insert_message(const std::string& queue, int64_t seq, const void* md,
                            size_t mdlen, const std::string& data, int64_t expires_ms);
  kz::Status delete_message(int64_t seq);
  kz::Status delete_queue_messages(const std::string& queue);
  // Moves a damaged message from its queue into the table damaged_messages,
  // stamped with found, where an operator can look at it.
  kz::Status move_aside(int64_t seq, const std::string& found);

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  kz::Status begin();
  kz::Status commit();
  void rollback();
  kz::Status apply(const MessageChange& c);
  kz::Status setup();
  kz::Status quick_check();
  kz::Status exec(const char* sql);
  kz::Status step_done(Statement& st);
  Statement& stmt(const char* sql);
  kz::Status read_int(const char* sql, int& out);
  kz::Status upgrade();
  kz::Status upgrade_from(int version);

  sqlite3* db_;
  std::string file_;  // the file's name, for texts
  int upgraded_from_ = 0;
  std::map<const char*, std::unique_ptr<Statement>> cache_;
  // Recursive: a transaction's work calls the public steps it is made of.
  std::recursive_mutex mu_;
};

}  // namespace kz::kzqm::engine

#endif
