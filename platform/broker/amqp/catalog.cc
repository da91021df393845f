// The catalog is the stream SYSTEM.KZ.CATALOG, whose newest record is the
// whole catalog: every client and the command server read it over AMQP
// alone, with the virtual host's permissions (the broker's runtime
// parameters need its HTTP API and an administrator). Writers take turns on
// the exclusive queue SYSTEM.KZ.CATALOG.LOCK, which the broker removes when
// its connection dies; each write is confirmed before the lock goes, so the
// stream's last chunk holds just the newest record.
#include "broker/amqp/catalog.h"

#include <thread>

#include "broker/amqp/field_table.h"

namespace kzamqp {

using kz::Status;

namespace {

constexpr int64_t kFormat = 1;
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
  FieldTable& qm = top.table("qmgr");
  qm.text("name", catalog.qmgr);
  qm.text("descr", catalog.descr);
  qm.text("created", catalog.created);
  qm.text("made_by", catalog.made_by);
  FieldTable& queues = top.table("queues");
  for (const auto& [name, q] : catalog.queues) encode_queue(q, queues.table(name));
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
  if (const amqp_table_t* qm = table_value(find_field(top, "qmgr"))) {
    auto text = [&](const char* key) {
      return std::string(text_value(find_field(*qm, key)).value_or(""));
    };
    c.qmgr = text("name");
    c.descr = text("descr");
    c.created = text("created");
    c.made_by = text("made_by");
  }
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

// found: whether the stream had a record at all.
Status read_newest(Connection& c, Catalog& out, bool& found) {
  found = false;
  std::vector<std::string> records;
  if (Status st = c.read_tail(kCatalogStream, kRecordWait, records); !st.ok()) return st;
  // Several records in the last chunk only if writers raced past the lock;
  // the highest version wins.
  for (const std::string& r : records) {
    Catalog one;
    if (Status st = decode_catalog(r, one); !st.ok()) return st;
    if (!found || one.version >= out.version) out = std::move(one);
    found = true;
  }
  return {};
}

// The lock: an exclusive queue; the broker deletes it with its connection.
class CatalogLock {
 public:
  explicit CatalogLock(Connection& c) : c_(c) {}
  CatalogLock(const CatalogLock&) = delete;
  CatalogLock& operator=(const CatalogLock&) = delete;
  ~CatalogLock() {
    if (held_) c_.remove(kCatalogLock, QueueKind::Classic, false, false);
  }

  Status take() {
    QueueDeclaration decl;
    decl.name = kCatalogLock;
    decl.durable = false;
    decl.exclusive = true;
    decl.auto_delete = false;
    const Deadline end = Clock::now() + c_.timeout();
    for (std::chrono::milliseconds pause{5};;
         pause = std::min(pause * 2, std::chrono::milliseconds{200})) {
      Status st = c_.declare(decl);
      if (st.ok()) {
        held_ = true;
        return {};
      }
      if (st.reason() != KZRC_OBJECT_IN_USE) return st;
      if (Clock::now() + pause > end)
        return Status::failed(KZRC_OBJECT_IN_USE, std::string("the catalog stays locked by another "
                                                              "connection (") +
                                                      kCatalogLock + ")");
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  Connection& c_;
  bool held_ = false;
};

}  // namespace

Status declare_catalog(Connection& c) {
  CatalogLock lock(c);
  if (Status st = lock.take(); !st.ok()) return st;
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
  QueueInfo info;
  Status st = c.inspect(kCatalogStream, info);
  if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME)
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "virtual host " + c.vhost() +
                                                      " is not a queue manager (no " +
                                                      kCatalogStream + "; see kzbroker init)");
  if (!st.ok()) return st;
  bool found = false;
  if (st = read_newest(c, out, found); !st.ok()) return st;
  if (!found)
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "virtual host " + c.vhost() +
                                                      " has an empty catalog (run kzbroker init)");
  return {};
}

Status update_catalog(Connection& c, const CatalogChange& change) {
  CatalogLock lock(c);
  if (Status st = lock.take(); !st.ok()) return st;
  Catalog catalog;
  bool found = false;
  if (Status st = read_newest(c, catalog, found); !st.ok()) return st;
  if (!found) catalog = Catalog{};
  bool changed = false;
  if (Status st = change(catalog, changed); !st.ok() || !changed) return st;
  ++catalog.version;
  return c.append(kCatalogStream, encode_catalog(catalog));
}

}  // namespace kzamqp
