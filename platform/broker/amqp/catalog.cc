// The catalog is the stream SYSTEM.KZ.CATALOG: every client and the command
// server read it over AMQP alone, with the virtual host's permissions (the
// broker's runtime parameters need its HTTP API and an administrator).
// Writers take turns as the exclusive consumer of SYSTEM.KZ.CATALOG.LOCK,
// which the broker drops when its connection dies; each write is confirmed
// before the lock goes. Each record of changes names the offset of the
// whole record it follows, so the newest record tells a reader where to
// start; stream offsets count records one by one.
//
// Anyone who may publish through the default exchange can append to the
// stream, so a reader skips what it cannot take and keeps the state the
// records before made. And a holder the broker never drops (stopped, with
// heartbeats off) would keep the lock for ever: each holder names its lease
// in the records it appends, a waiting writer that sees one unchanged for
// its length deletes the lock's queue (which ends the holder's consumer),
// and a holder checks that it still holds the lock, inside its lease, just
// before each append.
#include "broker/amqp/catalog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "broker/amqp/field_table.h"

namespace kz::broker::amqp {

using kz::Status;

namespace {

constexpr int64_t kFormat = 1;        // a whole catalog
constexpr int64_t kChangeFormat = 2;  // what changed since the record before
// A whole record again once the changes since the last one outgrow it by
// this, or are this many: a reader from scratch reads every record from the
// whole one on, and the broker gives them at about a quarter of a
// millisecond each however small.
constexpr size_t kChangeSlack = 64 << 10;
constexpr size_t kMaxChanges = 8;
// A catalog this small is written whole each time: a reader from scratch
// (each client's connect) then reads the last record alone.
constexpr size_t kSmallWhole = 16 << 10;
// Old records go a segment at a time; the newest is always kept.
constexpr int64_t kRetainedBytes = 16 << 20;
constexpr int64_t kSegmentBytes = 1 << 20;
// How long a read waits for the record: it is there at once. Only a stream
// made by a writer that died before its first record has none.
constexpr std::chrono::milliseconds kRecordWait{2000};
// How far back a reader from scratch first looks for a readable record when
// the newest are not; twice as far each time after.
constexpr int64_t kLookBack = 16;
constexpr std::chrono::milliseconds kDefaultLease{10000};

void encode_entry(const CatalogEntry& entry, FieldTable& t) {
  for (const auto& [key, value] : entry.fields()) {
    if (auto* v = std::get_if<std::string>(&value)) t.text(key, *v);
    else if (auto* n = std::get_if<int32_t>(&value)) t.int32(key, *n);
    else if (auto* l = std::get_if<int64_t>(&value)) t.int64(key, *l);
    else t.boolean(key, std::get<bool>(value));
  }
}

// An entry as the layer above can read it, else false. Values of kinds no
// writer of ours sets (tables, arrays, decimals) are left out.
bool decode_entry(const amqp_table_t& t, EntryCheck readable, CatalogEntry& out) {
  out = CatalogEntry{};
  for (int i = 0; i < t.num_entries; ++i) {
    std::string key(view_of(t.entries[i].key));
    const amqp_field_value_t* v = &t.entries[i].value;
    if (v->kind == AMQP_FIELD_KIND_I32) out.set(std::move(key), v->value.i32);
    else if (auto n = int_value(v)) out.set(std::move(key), *n);
    else if (auto text = text_value(v)) out.set(std::move(key), std::string(*text));
    else if (auto flag = bool_value(v)) out.set(std::move(key), *flag);
  }
  return !readable || readable(out);
}

bool same_qmgr(const Catalog& a, const Catalog& b) {
  return a.qmgr == b.qmgr && a.descr == b.descr && a.created == b.created &&
         a.made_by == b.made_by;
}

void encode_qmgr(const Catalog& catalog, FieldTable& qm) {
  qm.text("name", catalog.qmgr);
  qm.text("descr", catalog.descr);
  qm.text("created", catalog.created);
  qm.text("made_by", catalog.made_by);
}

void decode_qmgr(const amqp_table_t& qm, Catalog& c) {
  auto text = [&](const char* key) {
    return std::string(text_value(find_field(qm, key)).value_or(""));
  };
  c.qmgr = text("name");
  c.descr = text("descr");
  c.created = text("created");
  c.made_by = text("made_by");
}

std::string encode_table(FieldTable& top) {
  amqp_table_t table = top.get();
  std::string out(4096, '\0');
  for (;;) {
    size_t offset = 0;
    int rc = amqp_encode_table(amqp_bytes_t{out.size(), out.data()}, &table, &offset);
    if (rc == AMQP_STATUS_OK) {
      out.resize(offset);
      return out;
    }
    out.assign(out.size() * 2, '\0');  // AMQP_STATUS_TABLE_TOO_BIG
  }
}

// Frees what rabbitmq-c decoded a table into.
class Pool {
 public:
  Pool() { init_amqp_pool(&pool_, 4096); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { empty_amqp_pool(&pool_); }
  amqp_pool_t* get() { return &pool_; }

 private:
  amqp_pool_t pool_;
};

// A record's authorities table into out, if it has one. Their entries are
// checked by the layer above, which leaves out what it cannot read: an
// unreadable one gives nobody anything.
bool decode_authorities(const amqp_table_t& top, std::map<std::string, CatalogEntry>& out) {
  const amqp_table_t* auth = table_value(find_field(top, "authorities"));
  if (!auth) return false;
  out.clear();
  for (int i = 0; i < auth->num_entries; ++i) {
    const amqp_table_t* t = table_value(&auth->entries[i].value);
    if (t) decode_entry(*t, nullptr, out[std::string(view_of(auth->entries[i].key))]);
  }
  return true;
}

// Whether cat takes the authorities of a record publisher wrote.
bool trusts(const Catalog& cat, std::string_view publisher) {
  return cat.authority_writer.empty() || publisher == cat.authority_writer;
}

// A record of changes' authorities, when it carries them, onto cat.
void take_authorities(const amqp_table_t& top, Catalog& cat) {
  if (decode_authorities(top, cat.authorities)) cat.authorities_trusted = true;
}

}  // namespace

const CatalogEntry* Catalog::find(const std::string& name) const {
  auto it = queues.find(name);
  return it == queues.end() ? nullptr : &it->second;
}

const CatalogEntry::Value* CatalogEntry::find(std::string_view key) const {
  for (const auto& [k, v] : fields_)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string_view> CatalogEntry::text(std::string_view key) const {
  const Value* v = find(key);
  if (const auto* t = v ? std::get_if<std::string>(v) : nullptr) return *t;
  return std::nullopt;
}

std::optional<int64_t> CatalogEntry::number(std::string_view key) const {
  const Value* v = find(key);
  if (const auto* n = v ? std::get_if<int32_t>(v) : nullptr) return *n;
  if (const auto* l = v ? std::get_if<int64_t>(v) : nullptr) return *l;
  return std::nullopt;
}

std::optional<bool> CatalogEntry::flag(std::string_view key) const {
  const Value* v = find(key);
  if (const auto* b = v ? std::get_if<bool>(v) : nullptr) return *b;
  return std::nullopt;
}

namespace {

void encode_lease(const CatalogLease* lease, FieldTable& top) {
  if (!lease) return;
  FieldTable& t = top.table("lease");
  t.text("token", lease->token);
  t.text("holder", lease->holder);
  t.text("since", lease->since);
  t.int64("ms", lease->length.count());
}

std::optional<CatalogLease> decode_lease(const amqp_table_t& top) {
  const amqp_table_t* t = table_value(find_field(top, "lease"));
  if (!t) return std::nullopt;
  CatalogLease lease;
  lease.token = std::string(text_value(find_field(*t, "token")).value_or(""));
  lease.holder = std::string(text_value(find_field(*t, "holder")).value_or(""));
  lease.since = std::string(text_value(find_field(*t, "since")).value_or(""));
  lease.length = std::chrono::milliseconds(int_value(find_field(*t, "ms")).value_or(0));
  if (lease.token.empty() || lease.length.count() <= 0) return std::nullopt;
  return lease;
}

std::string encode_whole(const Catalog& catalog, const CatalogLease* lease) {
  FieldTable top;
  top.int64("format", kFormat);
  top.int64("version", static_cast<int64_t>(catalog.version));
  encode_qmgr(catalog, top.table("qmgr"));
  FieldTable& queues = top.table("queues");
  for (const auto& [name, q] : catalog.queues) encode_entry(q, queues.table(name));
  // Only once there are some: a catalog without records is written as before.
  if (!catalog.authorities.empty()) {
    FieldTable& auth = top.table("authorities");
    for (const auto& [key, a] : catalog.authorities) encode_entry(a, auth.table(key));
  }
  encode_lease(lease, top);
  return encode_table(top);
}

}  // namespace

std::string encode_catalog(const Catalog& catalog) { return encode_whole(catalog, nullptr); }

Status decode_catalog(std::string_view record, Catalog& out) {
  Pool pool;
  amqp_table_t top{};
  size_t offset = 0;
  if (amqp_decode_table(amqp_bytes_t{record.size(), const_cast<char*>(record.data())}, pool.get(),
                        &top, &offset) != AMQP_STATUS_OK ||
      int_value(find_field(top, "format")) != kFormat)
    return Status::failed(KZRC_PROTOCOL_ERROR, std::string("the catalog ") + kCatalogStream +
                                                   " holds a record that is not a catalog");
  Catalog c;
  c.readable = out.readable;
  c.authority_writer = out.authority_writer;
  c.version = static_cast<uint64_t>(int_value(find_field(top, "version")).value_or(0));
  if (const amqp_table_t* qm = table_value(find_field(top, "qmgr"))) decode_qmgr(*qm, c);
  if (const amqp_table_t* queues = table_value(find_field(top, "queues"))) {
    for (int i = 0; i < queues->num_entries; ++i) {
      const std::string name(view_of(queues->entries[i].key));
      const amqp_table_t* t = table_value(&queues->entries[i].value);
      if (!t)
        return Status::failed(KZRC_PROTOCOL_ERROR, "catalog entry " + name + " is not a table");
      if (!decode_entry(*t, c.readable, c.queues[name]))
        return Status::failed(KZRC_PROTOCOL_ERROR, "catalog entry " + name + " cannot be read");
    }
  }
  decode_authorities(top, c.authorities);
  out = std::move(c);
  return {};
}

namespace {

// The entries set (new or changed) and removed from before to after.
void diff_entries(const std::map<std::string, CatalogEntry>& before,
                  const std::map<std::string, CatalogEntry>& after, FieldTable& set,
                  FieldTable& removed) {
  auto b = before.begin(), a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      removed.boolean(b->first, true);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      encode_entry(a->second, set.table(a->first));
      ++a;
    } else {
      if (b->second != a->second) encode_entry(a->second, set.table(a->first));
      ++a;
      ++b;
    }
  }
}

// What before needs to become after, as one record of changes.
std::string encode_change(const Catalog& before, const Catalog& after,
                          const CatalogLease* lease) {
  FieldTable top;
  top.int64("format", kChangeFormat);
  top.int64("version", static_cast<int64_t>(after.version));
  top.int64("base", after.base);
  if (!same_qmgr(before, after)) encode_qmgr(after, top.table("qmgr"));
  FieldTable& set = top.table("set");
  FieldTable& removed = top.table("removed");
  diff_entries(before.queues, after.queues, set, removed);
  // Whole when they change (they are few), so that any one record of their
  // writer's gives them all; apart from the queues' tables, which readers of
  // earlier versions take, passing over this one.
  if (before.authorities != after.authorities) {
    FieldTable& auth = top.table("authorities");
    for (const auto& [key, a] : after.authorities) encode_entry(a, auth.table(key));
  }
  encode_lease(lease, top);
  return encode_table(top);
}

// The record's top field table, decoded into pool; false if it is none.
bool decode_top(std::string_view body, Pool& pool, amqp_table_t& top) {
  size_t at = 0;
  return amqp_decode_table(amqp_bytes_t{body.size(), const_cast<char*>(body.data())}, pool.get(),
                           &top, &at) == AMQP_STATUS_OK;
}

enum class RecordKind { Unreadable, Whole, Changes };

// What a record is, and for records of changes the offset of the whole
// record they build on. Records of changes that name no earlier offset are
// unreadable.
RecordKind kind_of(int64_t offset, std::string_view body, int64_t& base) {
  Pool pool;
  amqp_table_t top{};
  if (!decode_top(body, pool, top)) return RecordKind::Unreadable;
  const auto format = int_value(find_field(top, "format"));
  if (format == kFormat) {
    base = offset;
    return RecordKind::Whole;
  }
  if (format != kChangeFormat) return RecordKind::Unreadable;
  base = int_value(find_field(top, "base")).value_or(-1);
  return base < 0 || base >= offset ? RecordKind::Unreadable : RecordKind::Changes;
}

// A whole record at offset, by publisher, read into out as the state of a
// copy; the authorities out had stay when out does not trust publisher.
bool take_whole(int64_t offset, std::string_view body, std::string_view publisher, Catalog& out) {
  Catalog whole;
  whole.readable = out.readable;
  whole.authority_writer = out.authority_writer;
  if (!decode_catalog(body, whole).ok()) return false;
  whole.authorities_trusted = trusts(out, publisher);
  if (!whole.authorities_trusted) {
    whole.authorities = std::move(out.authorities);
    whole.authorities_trusted = out.authorities_trusted;
  }
  whole.base = offset;
  whole.base_bytes = body.size();
  whole.next = offset + 1;
  whole.skipped = std::move(out.skipped);
  out = std::move(whole);
  return true;
}

// Applies a record of changes to cat, whole or not at all: false when it is
// unreadable or builds on a whole record other than the one cat holds (one
// the reader skipped, say).
bool take_changes(int64_t offset, std::string_view body, std::string_view publisher, Catalog& cat) {
  Pool pool;
  amqp_table_t top{};
  if (!decode_top(body, pool, top) || int_value(find_field(top, "format")) != kChangeFormat ||
      int_value(find_field(top, "base")).value_or(-1) != cat.base || cat.base < 0)
    return false;
  std::vector<std::pair<std::string, CatalogEntry>> set;
  if (const amqp_table_t* t = table_value(find_field(top, "set"))) {
    for (int i = 0; i < t->num_entries; ++i) {
      const amqp_table_t* e = table_value(&t->entries[i].value);
      std::pair<std::string, CatalogEntry> entry{std::string(view_of(t->entries[i].key)), {}};
      if (!e || !decode_entry(*e, cat.readable, entry.second)) return false;
      set.push_back(std::move(entry));
    }
  }
  cat.version = static_cast<uint64_t>(int_value(find_field(top, "version")).value_or(0));
  if (const amqp_table_t* qm = table_value(find_field(top, "qmgr"))) decode_qmgr(*qm, cat);
  for (auto& [name, q] : set) cat.queues[name] = std::move(q);
  if (const amqp_table_t* removed = table_value(find_field(top, "removed"))) {
    for (int i = 0; i < removed->num_entries; ++i)
      cat.queues.erase(std::string(view_of(removed->entries[i].key)));
  }
  if (trusts(cat, publisher)) take_authorities(top, cat);
  cat.change_bytes += body.size();
  ++cat.changes;
  cat.next = offset + 1;
  return true;
}

// The next record onto cat, or, unreadable, past it: the state the records
// before made stays.
void apply(int64_t offset, std::string_view body, std::string_view publisher, Catalog& cat) {
  int64_t base = -1;
  const RecordKind kind = kind_of(offset, body, base);
  if (kind == RecordKind::Whole && take_whole(offset, body, publisher, cat)) return;
  if (kind == RecordKind::Changes && take_changes(offset, body, publisher, cat)) return;
  cat.skipped.push_back(offset);
  ++cat.unreadable;
  cat.next = offset + 1;
}

// The records read so far, by offset: a run up to the stream's newest,
// lengthened backwards as needed.
class Records {
 public:
  explicit Records(std::vector<StreamRecord> tail) {
    for (StreamRecord& r : tail) keep(r);
  }
  int64_t first() const { return by_offset_.begin()->first; }
  int64_t last() const { return by_offset_.rbegin()->first; }
  const std::string* at(int64_t offset) const {
    auto it = by_offset_.find(offset);
    return it == by_offset_.end() ? nullptr : &it->second;
  }
  const std::map<int64_t, std::string>& all() const { return by_offset_; }
  std::string_view publisher(int64_t offset) const {
    auto it = publishers_.find(offset);
    return it == publishers_.end() ? std::string_view() : std::string_view(it->second);
  }

  // Reads from offset from on up to what is here; false when the stream
  // no longer holds from (or anything before what is here).
  Status extend(Connection& c, int64_t from, bool& reached) {
    reached = true;
    if (from >= first()) return {};
    std::vector<StreamRecord> before;
    if (Status st = c.read_range(kCatalogStream, from, first() - 1, kRecordWait, before); !st.ok())
      return st;
    for (StreamRecord& r : before)
      if (r.offset >= 0) keep(r);
    reached = first() == from;
    return {};
  }

 private:
  void keep(StreamRecord& r) {
    if (!by_offset_.emplace(r.offset, std::move(r.body)).second) return;
    if (!r.user_id.empty()) publishers_.emplace(r.offset, std::move(r.user_id));
  }

  std::map<int64_t, std::string> by_offset_;
  std::map<int64_t, std::string> publishers_;
};

Status gone_from(int64_t offset) {
  return Status::failed(KZRC_PROTOCOL_ERROR, std::string("the catalog ") + kCatalogStream +
                                                 " no longer holds its records from offset " +
                                                 std::to_string(offset));
}

// Where a reader from scratch starts: the whole record that the newest
// readable record is or builds on, if that one reads too; else the same
// for the records before it, read back a stretch at a time. base -1 (and
// out untouched) when no record is a catalog's; a whole record named but
// no longer held fails, rather than read as no catalog at all.
Status find_base(Connection& c, Records& have, int64_t& base, Catalog& out) {
  base = -1;
  int64_t reach = kLookBack, missing = -1;
  for (int64_t at = have.last(); at >= 0; --at) {
    if (at < have.first()) {
      bool reached = false;
      if (Status st = have.extend(c, std::max<int64_t>(0, at + 1 - reach), reached); !st.ok())
        return st;
      reach *= 2;
      if (at < have.first()) break;  // the stream holds nothing older
    }
    const std::string* body = have.at(at);
    int64_t whole = -1;
    if (!body || kind_of(at, *body, whole) == RecordKind::Unreadable) continue;
    if (whole < have.first()) {
      bool reached = false;
      if (Status st = have.extend(c, whole, reached); !st.ok()) return st;
    }
    const std::string* w = have.at(whole);
    if (w && take_whole(whole, *w, have.publisher(whole), out)) {
      base = whole;
      return {};
    }
    if (!w && missing < 0) missing = whole;
  }
  return missing >= 0 ? gone_from(missing) : Status{};
}

// For a copy that takes authorities from one writer and has none of its
// yet (it started from another's whole record): the newest of that
// writer's records before its whole record that says what they are. One
// of its whole records says so with or without a table; a record of
// changes only when they changed. None in the stream: none, settled, so
// that the next reads do not look again.
Status find_authorities(Connection& c, Records& have, Catalog& cat) {
  int64_t reach = kLookBack;
  for (int64_t at = cat.base - 1; at >= 0; --at) {
    if (at < have.first()) {
      bool reached = false;
      if (Status st = have.extend(c, std::max<int64_t>(0, at + 1 - reach), reached); !st.ok())
        return st;
      reach *= 2;
      if (at < have.first()) break;
    }
    const std::string* body = have.at(at);
    if (!body || have.publisher(at) != cat.authority_writer) continue;
    Pool pool;
    amqp_table_t top{};
    if (!decode_top(*body, pool, top)) continue;
    const auto format = int_value(find_field(top, "format"));
    if (format != kFormat && format != kChangeFormat) continue;
    if (!decode_authorities(top, cat.authorities)) {
      if (format == kChangeFormat) continue;  // they did not change there
      cat.authorities.clear();
    }
    cat.authorities_trusted = true;
    return {};
  }
  cat.authorities.clear();
  cat.authorities_trusted = true;
  return {};
}

// Brings cat to the newest record; found: whether the stream had a readable
// one at all. The last chunk alone serves a copy that is nearly up to date
// (a command server's before each command); a copy further behind reads on
// from where it stands, or from the whole record a reader from scratch
// starts at.
Status catch_up(Connection& c, Catalog& cat, bool& found) {
  found = false;
  cat.skipped.clear();
  std::vector<StreamRecord> tail;
  if (Status st = c.read_tail(kCatalogStream, kRecordWait, tail); !st.ok()) return st;
  if (tail.empty()) return {};
  for (const StreamRecord& r : tail)
    if (r.offset < 0)
      return Status::failed(KZRC_PROTOCOL_ERROR, std::string("the catalog ") + kCatalogStream +
                                                     " gives a record without its offset");
  Records have(std::move(tail));
  const bool known = cat.next >= 0 && cat.next <= have.last() + 1;
  int64_t from = cat.next;
  if (!known || cat.next < have.first()) {
    int64_t base = -1;
    Catalog start;
    start.readable = cat.readable;
    start.authority_writer = cat.authority_writer;
    if (Status st = find_base(c, have, base, start); !st.ok()) return st;
    if (base < 0 && !known) return {};
    if (base >= 0 && (!known || cat.next <= base)) {
      start.skipped = std::move(cat.skipped);
      cat = std::move(start);
      from = base + 1;
    }
    bool reached = false;
    if (Status st = have.extend(c, from, reached); !st.ok()) return st;
    if (!reached) return gone_from(from);
  }
  found = true;
  for (const auto& [offset, body] : have.all())
    if (offset >= from) apply(offset, body, have.publisher(offset), cat);
  if (!cat.authority_writer.empty() && !cat.authorities_trusted)
    return find_authorities(c, have, cat);
  return {};
}

// ---- The lock and its lease

std::chrono::milliseconds lease_setting() {
  const char* t = std::getenv(kCatalogLeaseSetting);
  char* end = nullptr;
  const long ms = t ? std::strtol(t, &end, 10) : 0;
  return t && *t && !*end && ms > 0 ? std::chrono::milliseconds(ms) : kDefaultLease;
}

CatalogLease new_lease(const Connection& c) {
  CatalogLease lease;
  std::random_device random;
  char token[17];
  std::snprintf(token, sizeof token, "%08x%08x", random(), random());
  lease.token = token;
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  lease.holder = (c.client_name().empty() ? "" : c.client_name() + " ") + "(pid " +
                 std::to_string(::getpid()) + " on " + host + ")";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char since[32];
  std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S UTC", &tm);
  lease.since = since;
  lease.length = lease_setting();
  return lease;
}

// What this process saw of the lock's holders while its writers waited:
// since when each was in view. Shared by every connection of the process,
// so that a writer whose timeout is shorter than a lease sees the lease run
// out over its next tries.
class LeaseWatch {
 public:
  // How long key has been in view, counting afresh when it was out of view
  // for longer than gap.
  std::chrono::milliseconds seen(const std::string& key, std::chrono::milliseconds gap) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const Clock::time_point now = Clock::now();
    auto [it, made] = sights_.try_emplace(key, Sight{now, now});
    if (!made && now - it->second.last > gap) it->second.first = now;
    it->second.last = now;
    if (sights_.size() > kKept) {
      auto oldest = std::min_element(sights_.begin(), sights_.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      });
      if (oldest != it) sights_.erase(oldest);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.first);
  }

 private:
  static constexpr size_t kKept = 64;
  struct Sight {
    Clock::time_point first, last;
  };
  std::mutex mutex_;
  std::map<std::string, Sight> sights_;
};

LeaseWatch& lease_watch() {
  static LeaseWatch watch;
  return watch;
}

// The holder of the lock as the stream's newest records show it: the lease
// the newest names, or, when none does (a holder of an earlier version),
// the newest record itself, which a holder that writes would change.
struct Holder {
  std::string key;
  std::optional<CatalogLease> lease;
};

Holder holder_in_view(Connection& c) {
  Holder h;
  h.key = c.vhost() + " nothing";
  std::vector<StreamRecord> tail;
  if (!c.read_tail(kCatalogStream, kRecordWait, tail).ok() || tail.empty()) return h;
  h.key = c.vhost() + " @" + std::to_string(tail.back().offset);
  for (auto r = tail.rbegin(); r != tail.rend(); ++r) {
    Pool pool;
    amqp_table_t top{};
    if (!decode_top(r->body, pool, top)) continue;
    if ((h.lease = decode_lease(top))) {
      h.key = c.vhost() + " " + h.lease->token;
      break;
    }
  }
  return h;
}

std::string held_by(const std::optional<Holder>& h) {
  std::string text = std::string("the catalog's lock ") + kCatalogLock + " stays held by ";
  if (!h || !h->lease) return text + "a connection that names no holder";
  return text + h->lease->holder + " since " + h->lease->since + " (its lease " +
         std::to_string(h->lease->length.count()) + " ms)";
}

// The lock: an exclusive consumer on a queue of its own; the broker drops
// it with its connection. Cheaper than making and deleting a queue. A
// holder whose lease ran out in this process's view loses it: deleting the
// queue ends its consumer, and the queue is made again at the next take.
Status take_lock(Connection& c, std::string& tag) {
  const Deadline end = Clock::now() + c.timeout();
  std::optional<Holder> holder;
  for (std::chrono::milliseconds pause{5};;
       pause = std::min(pause * 2, std::chrono::milliseconds{200})) {
    Status st = c.lock(kCatalogLock, tag);
    if (st.ok()) return {};
    tag.clear();
    // A lock queue whose node was just lost is gone in a moment, and made
    // again on a node that runs.
    if (st.reason() != KZRC_OBJECT_IN_USE && st.reason() != KZRC_QMGR_NOT_AVAILABLE) return st;
    if (st.reason() == KZRC_OBJECT_IN_USE) {
      holder = holder_in_view(c);
      const std::chrono::milliseconds length =
          holder->lease ? holder->lease->length : lease_setting();
      // Polls come at most 200 ms apart: a longer gap is a new sighting.
      const std::chrono::milliseconds gap = length + std::chrono::seconds(1);
      if (lease_watch().seen(holder->key, gap) >= length && holder_in_view(c).key == holder->key &&
          c.remove(kCatalogLock, QueueKind::Classic, false, false).ok())
        continue;
    }
    if (Clock::now() + pause > end) {
      if (st.reason() != KZRC_OBJECT_IN_USE) return st;
      return Status::failed(KZRC_OBJECT_IN_USE, held_by(holder));
    }
    std::this_thread::sleep_for(pause);
  }
}

Status lost_lock(const std::string& why) {
  return Status::failed(KZRC_OBJECT_IN_USE, std::string("the catalog's lock ") + kCatalogLock +
                                                " was lost before this write: " + why);
}

}  // namespace

CatalogWriter::~CatalogWriter() {
  if (!tag_.empty()) c_.unlock(tag_);
}

Status CatalogWriter::begin() {
  if (Status st = take_lock(c_, tag_); !st.ok()) return st;
  taken_ = Clock::now();
  lease_ = new_lease(c_);
  Status st = catch_up(c_, known_, found_);
  if (!st.ok()) {
    known_.next = -1;
  } else if (!found_) {
    Catalog empty;
    empty.readable = known_.readable;
    empty.authority_writer = known_.authority_writer;
    known_ = std::move(empty);
  }
  // The lease at once, in a record of no changes (which earlier versions
  // read as such), so that writers that wait see who holds the lock even
  // if it stops before it writes. A catalog with no whole record yet gets
  // one at the first write, which names the lease too.
  if (!st.ok() || known_.base < 0) return st;
  const std::string record = encode_change(known_, known_, &lease_);
  if (st = c_.append(kCatalogStream, record); !st.ok()) {
    known_.next = -1;
    return st;
  }
  known_.next = std::max<int64_t>(known_.next, 0) + 1;
  known_.change_bytes += record.size();
  ++known_.changes;
  return {};
}

Status CatalogWriter::write(const CatalogChange& change) {
  Catalog next = known_;
  bool changed = false;
  if (Status st = change(next, changed); !st.ok() || !changed) return st;
  ++next.version;
  std::string record;
  // Past an unreadable record, whole: readers from scratch then start clean.
  bool whole = next.base < 0 || next.unreadable > 0;
  if (!whole) {
    record = encode_change(known_, next, &lease_);
    whole = next.change_bytes + record.size() > next.base_bytes + kChangeSlack ||
            next.changes + 1 > kMaxChanges ||
            next.base_bytes + next.change_bytes + record.size() <= kSmallWhole;
  }
  if (whole) record = encode_whole(next, &lease_);
  // Still the holder, inside the lease that a writer that waits honours,
  // with a tenth of it to spare for the append.
  if (Status st = c_.held(tag_); !st.ok()) {
    if (st.reason() != KZRC_OBJECT_IN_USE) return st;
    return lost_lock("another writer took it after its lease of " +
                     std::to_string(lease_.length.count()) + " ms");
  }
  if (Clock::now() - taken_ > lease_.length - lease_.length / 10)
    return lost_lock("its lease of " + std::to_string(lease_.length.count()) + " ms ran out");
  if (Status st = c_.append(kCatalogStream, record); !st.ok()) {
    known_.next = -1;
    return st;
  }
  // Writers take turns, so the record went right after the newest one read.
  const int64_t at = std::max<int64_t>(known_.next, 0);
  if (whole) {
    next.base = at;
    next.base_bytes = record.size();
    next.change_bytes = 0;
    next.changes = 0;
    next.unreadable = 0;
  } else {
    next.change_bytes += record.size();
    ++next.changes;
  }
  next.next = at + 1;
  known_ = std::move(next);
  return {};
}

Status declare_catalog(Connection& c) {
  std::string tag;
  if (Status st = take_lock(c, tag); !st.ok()) return st;
  struct Unlock {
    Connection& c;
    std::string& tag;
    ~Unlock() { c.unlock(tag); }
  } unlock{c, tag};
  QueueInfo info;
  Status st = c.inspect(kCatalogStream, info);
  if (st.ok() || st.reason() != KZRC_UNKNOWN_OBJECT_NAME) return st;
  QueueDeclaration decl;
  decl.name = kCatalogStream;
  decl.kind = QueueKind::Stream;
  decl.max_length_bytes = kRetainedBytes;
  decl.segment_bytes = kSegmentBytes;
  if (st = c.declare(decl); !st.ok()) return st;
  return c.append(kCatalogStream, encode_catalog(Catalog{}));
}

Status read_catalog(Connection& c, Catalog& out) {
  bool found = false;
  Status st = catch_up(c, out, found);
  if (!st.ok()) out.next = -1;
  if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME)
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "virtual host " + c.vhost() +
                                                      " is not a queue manager (no " +
                                                      kCatalogStream + "; see kzbroker init)");
  if (!st.ok()) return st;
  if (!found)
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "virtual host " + c.vhost() +
                                                      " has an empty catalog (run kzbroker init)");
  return {};
}

Status update_catalog(Connection& c, Catalog& known, const CatalogChange& change) {
  CatalogWriter writer(c, known);
  if (Status st = writer.begin(); !st.ok()) return st;
  return writer.write(change);
}

Status update_catalog(Connection& c, const CatalogChange& change) {
  Catalog known;
  return update_catalog(c, known, change);
}

}  // namespace kz::broker::amqp
