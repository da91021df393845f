// The catalog is the stream SYSTEM.KZ.CATALOG: every client and the command
// server read it over AMQP alone, with the virtual host's permissions (the
// broker's runtime parameters need its HTTP API and an administrator).
// Writers take turns as the exclusive consumer of SYSTEM.KZ.CATALOG.LOCK,
// which the broker drops when its connection dies; each write is confirmed
// before the lock goes. Each record of changes names the offset of the
// whole record it follows, so the newest record tells a reader where to
// start; stream offsets count records one by one.
#include "broker/amqp/catalog.h"

#include <algorithm>
#include <thread>

#include "broker/amqp/field_table.h"

namespace kzamqp {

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

const char* const kQueueTypes[] = {"local", "model", "alias"};

template <class E, size_t N>
std::optional<E> lookup(const char* const (&names)[N], std::optional<std::string_view> text) {
  for (size_t i = 0; text && i < N; ++i)
    if (*text == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

void encode_queue(const CatalogQueue& q, FieldTable& t) {
  const kzqm::QueueDef& d = q.def;
  t.text("type", kQueueTypes[static_cast<int>(d.type)]);
  t.text("kind", kQueueKindNames[static_cast<int>(q.kind)]);
  t.text("descr", d.descr);
  t.int32("maxdepth", d.maxdepth);
  t.int32("maxmsglen", d.maxmsglen);
  t.boolean("put", d.put_enabled);
  t.boolean("get", d.get_enabled);
  t.boolean("persist", d.persist);
  t.boolean("permanent_dynamic", d.permanent_dynamic);
  t.text("target", d.target);
  t.boolean("system", d.system);
  t.text("created", d.created);
  t.text("altered", d.altered);
  t.int32("max_priority", q.max_priority);
}

Status decode_queue(const std::string& name, const amqp_table_t& t, CatalogQueue& q) {
  auto text = [&](const char* key) {
    return std::string(text_value(find_field(t, key)).value_or(""));
  };
  auto flag = [&](const char* key, bool dflt) {
    return bool_value(find_field(t, key)).value_or(dflt);
  };
  auto type = lookup<kzqm::QueueType>(kQueueTypes, text_value(find_field(t, "type")));
  auto kind = lookup<QueueKind>(kQueueKindNames, text_value(find_field(t, "kind")));
  if (!type || !kind)
    return Status::failed(KZRC_PROTOCOL_ERROR, "catalog entry " + name + " has no usable type");
  kzqm::QueueDef& d = q.def;
  d = kzqm::QueueDef{};
  d.name = name;
  d.type = *type;
  q.kind = *kind;
  d.descr = text("descr");
  d.maxdepth = static_cast<int32_t>(int_value(find_field(t, "maxdepth")).value_or(d.maxdepth));
  d.maxmsglen = static_cast<int32_t>(int_value(find_field(t, "maxmsglen")).value_or(d.maxmsglen));
  d.put_enabled = flag("put", true);
  d.get_enabled = flag("get", true);
  d.persist = flag("persist", false);
  d.permanent_dynamic = flag("permanent_dynamic", false);
  d.target = text("target");
  d.system = flag("system", false);
  d.created = text("created");
  d.altered = text("altered");
  q.max_priority = static_cast<int32_t>(int_value(find_field(t, "max_priority")).value_or(0));
  return {};
}

bool same_entry(const CatalogQueue& a, const CatalogQueue& b) {
  const kzqm::QueueDef &x = a.def, &y = b.def;
  return x.type == y.type && a.kind == b.kind && x.descr == y.descr && x.maxdepth == y.maxdepth &&
         x.maxmsglen == y.maxmsglen && x.put_enabled == y.put_enabled &&
         x.get_enabled == y.get_enabled && x.persist == y.persist &&
         x.permanent_dynamic == y.permanent_dynamic && x.target == y.target &&
         x.system == y.system && x.created == y.created && x.altered == y.altered &&
         a.max_priority == b.max_priority;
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

}  // namespace

const CatalogQueue* Catalog::find(const std::string& name) const {
  auto it = queues.find(name);
  return it == queues.end() ? nullptr : &it->second;
}

std::string encode_catalog(const Catalog& catalog) {
  FieldTable top;
  top.int64("format", kFormat);
  top.int64("version", static_cast<int64_t>(catalog.version));
  encode_qmgr(catalog, top.table("qmgr"));
  FieldTable& queues = top.table("queues");
  for (const auto& [name, q] : catalog.queues) encode_queue(q, queues.table(name));
  return encode_table(top);
}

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
  c.version = static_cast<uint64_t>(int_value(find_field(top, "version")).value_or(0));
  if (const amqp_table_t* qm = table_value(find_field(top, "qmgr"))) decode_qmgr(*qm, c);
  if (const amqp_table_t* queues = table_value(find_field(top, "queues"))) {
    for (int i = 0; i < queues->num_entries; ++i) {
      const std::string name(view_of(queues->entries[i].key));
      const amqp_table_t* t = table_value(&queues->entries[i].value);
      if (!t)
        return Status::failed(KZRC_PROTOCOL_ERROR, "catalog entry " + name + " is not a table");
      if (Status st = decode_queue(name, *t, c.queues[name]); !st.ok()) return st;
    }
  }
  out = std::move(c);
  return {};
}

namespace {

Status not_a_record(int64_t offset) {
  return Status::failed(KZRC_PROTOCOL_ERROR, std::string("the catalog ") + kCatalogStream +
                                                 " holds a record that is not a catalog (offset " +
                                                 std::to_string(offset) + ")");
}

// What before needs to become after, as one record of changes.
std::string encode_change(const Catalog& before, const Catalog& after) {
  FieldTable top;
  top.int64("format", kChangeFormat);
  top.int64("version", static_cast<int64_t>(after.version));
  top.int64("base", after.base);
  if (!same_qmgr(before, after)) encode_qmgr(after, top.table("qmgr"));
  FieldTable& set = top.table("set");
  FieldTable& removed = top.table("removed");
  auto b = before.queues.begin(), a = after.queues.begin();
  while (b != before.queues.end() || a != after.queues.end()) {
    if (a == after.queues.end() || (b != before.queues.end() && b->first < a->first)) {
      removed.boolean(b->first, true);
      ++b;
    } else if (b == before.queues.end() || a->first < b->first) {
      encode_queue(a->second, set.table(a->first));
      ++a;
    } else {
      if (!same_entry(b->second, a->second)) encode_queue(a->second, set.table(a->first));
      ++a;
      ++b;
    }
  }
  return encode_table(top);
}

// The record's top field table, decoded into pool; false if it is none.
bool decode_top(const StreamRecord& r, Pool& pool, amqp_table_t& top) {
  size_t at = 0;
  return amqp_decode_table(amqp_bytes_t{r.body.size(), const_cast<char*>(r.body.data())},
                           pool.get(), &top, &at) == AMQP_STATUS_OK;
}

// The offset of the whole record that the record at offset builds on.
Status base_of(const StreamRecord& r, int64_t& base) {
  Pool pool;
  amqp_table_t top{};
  if (!decode_top(r, pool, top)) return not_a_record(r.offset);
  const auto format = int_value(find_field(top, "format"));
  if (format == kFormat) base = r.offset;
  else if (format == kChangeFormat) base = int_value(find_field(top, "base")).value_or(-1);
  else return not_a_record(r.offset);
  if (base < 0 || base > r.offset) return not_a_record(r.offset);
  return {};
}

Status apply(const StreamRecord& r, Catalog& cat) {
  Pool pool;
  amqp_table_t top{};
  if (!decode_top(r, pool, top)) return not_a_record(r.offset);
  const auto format = int_value(find_field(top, "format"));
  if (format == kFormat) {
    Catalog whole;
    if (Status st = decode_catalog(r.body, whole); !st.ok()) return st;
    whole.base = r.offset;
    whole.base_bytes = r.body.size();
    whole.next = r.offset + 1;
    cat = std::move(whole);
    return {};
  }
  if (format != kChangeFormat) return not_a_record(r.offset);
  cat.version = static_cast<uint64_t>(int_value(find_field(top, "version")).value_or(0));
  if (const amqp_table_t* qm = table_value(find_field(top, "qmgr"))) decode_qmgr(*qm, cat);
  if (const amqp_table_t* set = table_value(find_field(top, "set"))) {
    for (int i = 0; i < set->num_entries; ++i) {
      const std::string name(view_of(set->entries[i].key));
      const amqp_table_t* t = table_value(&set->entries[i].value);
      if (!t) return Status::failed(KZRC_PROTOCOL_ERROR, "catalog entry " + name + " is not a table");
      CatalogQueue q;
      if (Status st = decode_queue(name, *t, q); !st.ok()) return st;
      cat.queues[name] = std::move(q);
    }
  }
  if (const amqp_table_t* removed = table_value(find_field(top, "removed"))) {
    for (int i = 0; i < removed->num_entries; ++i)
      cat.queues.erase(std::string(view_of(removed->entries[i].key)));
  }
  cat.change_bytes += r.body.size();
  ++cat.changes;
  cat.next = r.offset + 1;
  return {};
}

// Brings cat to the newest record; found: whether the stream had one at all.
// The last chunk alone serves a copy that is nearly up to date (a command
// server's before each command); a copy further behind reads on from where
// it stands, or from the newest whole record.
Status catch_up(Connection& c, Catalog& cat, bool& found) {
  found = false;
  std::vector<StreamRecord> tail;
  if (Status st = c.read_tail(kCatalogStream, kRecordWait, tail); !st.ok()) return st;
  if (tail.empty()) return {};
  found = true;
  for (const StreamRecord& r : tail)
    if (r.offset < 0) return not_a_record(r.offset);
  const int64_t first = tail.front().offset, last = tail.back().offset;
  const bool known = cat.next >= 0 && cat.next <= last + 1;
  int64_t from = cat.next;
  std::vector<StreamRecord> before;
  if (!known || cat.next < first) {
    int64_t base = 0;
    if (Status st = base_of(tail.back(), base); !st.ok()) return st;
    if (!known || cat.next < base) {
      cat = Catalog{};
      from = base;
    }
    if (from < first) {
      if (Status st = c.read_range(kCatalogStream, from, first - 1, kRecordWait, before); !st.ok())
        return st;
      if (before.empty() || before.front().offset != from)
        return Status::failed(KZRC_PROTOCOL_ERROR,
                              std::string("the catalog ") + kCatalogStream +
                                  " no longer holds its records from offset " +
                                  std::to_string(from));
    }
  }
  for (const std::vector<StreamRecord>* part : {&before, &tail}) {
    for (const StreamRecord& r : *part) {
      if (r.offset < from) continue;
      if (Status st = apply(r, cat); !st.ok()) return st;
      from = r.offset + 1;
    }
  }
  return {};
}

// The lock: an exclusive consumer on a queue of its own; the broker drops
// it with its connection. Cheaper than making and deleting a queue.
Status take_lock(Connection& c, std::string& tag) {
  const Deadline end = Clock::now() + c.timeout();
  for (std::chrono::milliseconds pause{5};;
       pause = std::min(pause * 2, std::chrono::milliseconds{200})) {
    Status st = c.lock(kCatalogLock, tag);
    if (st.ok()) return {};
    tag.clear();
    // A lock queue whose node was just lost is gone in a moment, and made
    // again on a node that runs.
    if (st.reason() != KZRC_OBJECT_IN_USE && st.reason() != KZRC_QMGR_NOT_AVAILABLE) return st;
    if (Clock::now() + pause > end) {
      if (st.reason() != KZRC_OBJECT_IN_USE) return st;
      return Status::failed(KZRC_OBJECT_IN_USE, std::string("the catalog stays locked by another "
                                                            "connection (") +
                                                    kCatalogLock + ")");
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

CatalogWriter::~CatalogWriter() {
  if (!tag_.empty()) c_.unlock(tag_);
}

Status CatalogWriter::begin() {
  if (Status st = take_lock(c_, tag_); !st.ok()) return st;
  Status st = catch_up(c_, known_, found_);
  if (!st.ok()) known_.next = -1;
  else if (!found_) known_ = Catalog{};
  return st;
}

Status CatalogWriter::write(const CatalogChange& change) {
  Catalog next = known_;
  bool changed = false;
  if (Status st = change(next, changed); !st.ok() || !changed) return st;
  ++next.version;
  std::string record;
  bool whole = next.base < 0;
  if (!whole) {
    record = encode_change(known_, next);
    whole = next.change_bytes + record.size() > next.base_bytes + kChangeSlack ||
            next.changes + 1 > kMaxChanges ||
            next.base_bytes + next.change_bytes + record.size() <= kSmallWhole;
  }
  if (whole) record = encode_catalog(next);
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

}  // namespace kzamqp
