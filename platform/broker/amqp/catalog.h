// The catalog: what a virtual host needs to be a queue manager and AMQP has
// no place for (the queue manager's attributes, and an entry for each queue,
// alias and model, and the authority records), kept in the virtual host
// itself. The entries are opaque
// here: field tables the layer above writes and reads
// (broker/admin/queue_entry.h). Used by the broker backend and kzbroker;
// plain functions on a Connection, each on one thread at a time as its
// Connection is (what a process saw of the lock's holders is shared, under
// a mutex).
#ifndef KZ_BROKER_AMQP_CATALOG_H
#define KZ_BROKER_AMQP_CATALOG_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "broker/amqp/connection.h"
#include "wire/status.h"

namespace kz::broker::amqp {

inline constexpr const char* kCatalogStream = "SYSTEM.KZ.CATALOG";
inline constexpr const char* kCatalogLock = "SYSTEM.KZ.CATALOG.LOCK";
// The lease of a writer that takes the lock, in milliseconds (default
// 10000): a writer that waits breaks a lease it has seen unchanged that
// long, and a holder writes only inside its own.
inline constexpr const char* kCatalogLeaseSetting = "KZ_CATALOG_LEASE_MS";

// One entry: a field table of plain values, in the order they were set,
// kept as read (keys this version does not know included), so that an
// entry no writer changed is written again as it was.
class CatalogEntry {
 public:
  using Value = std::variant<std::string, int32_t, int64_t, bool>;

  void set(std::string key, Value value) { fields_.emplace_back(std::move(key), std::move(value)); }
  std::optional<std::string_view> text(std::string_view key) const;
  std::optional<int64_t> number(std::string_view key) const;  // any integer
  std::optional<bool> flag(std::string_view key) const;
  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }

  bool operator==(const CatalogEntry&) const = default;

 private:
  const Value* find(std::string_view key) const;

  std::vector<std::pair<std::string, Value>> fields_;
};

// Whether the layer above can read an entry: a record holding one it cannot
// is unreadable, and skipped whole.
using EntryCheck = bool (*)(const CatalogEntry& entry);

struct Catalog {
  uint64_t version = 0;  // one more at each write
  std::string qmgr;      // the queue manager's name: the virtual host
  std::string descr;
  std::string created;  // "YYYY-MM-DD HH.MM.SS"
  std::string made_by;  // the version of kzbroker that made it
  std::map<std::string, CatalogEntry> queues;
  // The queue manager's authority records, opaque likewise, by a key the
  // layer above gives each. None: a catalog made before it kept them.
  std::map<std::string, CatalogEntry> authorities;
  // Set by the layer above; kept by every read into this copy. When set,
  // authorities are taken only from records this login published (their
  // user_id, which the broker checks): anyone who may publish through the
  // default exchange can append a record, and the authority records say
  // who may do what. Another publisher's record leaves them as they were;
  // a reader from scratch takes them from this login's newest record that
  // carries them, none when the stream holds none.
  std::string authority_writer;
  // Whether authorities are what authority_writer's records say (none
  // when the stream holds none of its); the reads keep it.
  bool authorities_trusted = false;
  // Set by the layer above; kept by every read into this copy. None: every
  // entry reads.
  EntryCheck readable = nullptr;

  // Where this copy stands in the stream, so that reading it again costs
  // only what changed since: the offset after the last record applied (-1:
  // never read), the offset and size of the newest whole record, and the
  // bytes of changes written after it.
  int64_t next = -1;
  int64_t base = -1;
  size_t base_bytes = 0;
  size_t change_bytes = 0;
  size_t changes = 0;  // records of changes after the whole one
  // Records the reads of this copy passed over as unreadable (not a
  // catalog record, or changes to a whole record that is not the one this
  // copy holds): the offsets the last read skipped, and how many lie after
  // the whole record this copy holds. A writer writes whole while any do,
  // so that readers from scratch start clean again.
  std::vector<int64_t> skipped;
  size_t unreadable = 0;

  const CatalogEntry* find(const std::string& name) const;
};

// The stream holds whole records and, after each, records of changes (the
// entries set or removed, the queue manager's attributes): a write costs
// what it changes, and a whole record is written again after a few changes
// or once they outgrow it, so a reader from scratch reads at most about
// twice the catalog in a few records. A record that cannot be read is
// skipped and the state the records before it made is kept (docs/kzic.md,
// "The catalog").
//
// The catalog as one whole record: an AMQP field table, in rabbitmq-c's own
// table codec. Decoding refuses what is not a catalog (KZRC_PROTOCOL_ERROR).
std::string encode_catalog(const Catalog& catalog);
kz::Status decode_catalog(std::string_view record, Catalog& out);

// Who holds the catalog's lock, as each record its holder appends says: a
// token of this taking of the lock, the holder ("NAME (pid N on HOST)", the
// connection's name first), when it took it, and for how long.
struct CatalogLease {
  std::string token;
  std::string holder;
  std::string since;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::chrono::milliseconds length{0};
};

// Creates the stream holding an empty catalog (kzbroker init): a reader
// never waits for a first record. There already, nothing changes.
kz::Status declare_catalog(Connection& c);

// Brings out to the newest catalog: from where it stands when it was read
// before (only the records since), else from the newest whole record. A
// virtual host without one was never made a queue manager:
// KZRC_QMGR_NAME_UNKNOWN. On a failure out is left to be read afresh.
kz::Status read_catalog(Connection& c, Catalog& out);

// Under the lock: brings known to the newest catalog (an empty one when the
// stream has none yet), hands a copy to change, and when change sets
// changed writes what differs as the next version and makes known the
// result. KZRC_OBJECT_IN_USE when another writer holds the lock for the
// whole timeout (the text names the lock and its holder), or when this one
// lost it before it wrote (its lease ran out, or another writer broke it).
using CatalogChange = std::function<kz::Status(Catalog& catalog, bool& changed)>;
kz::Status update_catalog(Connection& c, Catalog& known, const CatalogChange& change);

// The lock held over a whole command that reads and then writes (a DEFINE
// checks that the queue is new): begin takes the lock and brings known to
// the newest catalog, write changes it as update_catalog does, as often as
// needed while its lease runs; the lock goes with the object.
class CatalogWriter {
 public:
  CatalogWriter(Connection& c, Catalog& known) : c_(c), known_(known) {}
  CatalogWriter(const CatalogWriter&) = delete;
  CatalogWriter& operator=(const CatalogWriter&) = delete;
  ~CatalogWriter();

  kz::Status begin();
  kz::Status write(const CatalogChange& change);

 private:
  Connection& c_;
  Catalog& known_;
  std::string tag_;  // the lock's, while held
  bool found_ = false;
  // Its lease, named in each record it appends, from when it took the lock.
  CatalogLease lease_;
  Clock::time_point taken_{};
};
// The same from a catalog read afresh.
kz::Status update_catalog(Connection& c, const CatalogChange& change);

}  // namespace kz::broker::amqp

#endif
