#include "broker/backend/broker_connection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "broker/amqp/properties.h"
#include "kzqm/admin/queue_rules.h"
#include "wire/fields.h"
#include "wire/frame.h"
#include "wire/record_checks.h"

namespace kz::broker::backend {

using amqp::Catalog;
using amqp::Delivery;
using amqp::QueueDeclaration;
using amqp::QueueInfo;
using amqp::QueueKind;
using amqp::expiry_left;
using amqp::read_catalog;
using amqp::update_catalog;

using kz::Status;
using kz::wire::records::field_text;
using kz::wire::records::set_field;

namespace {

bool all_zero(const KZBYTE* p, size_t n) {
  return std::all_of(p, p + n, [](KZBYTE b) { return b == 0; });
}

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Microseconds since the epoch, never the same twice in this process: the
// connections of one process (threads connecting at once) start in the same
// microsecond, and their message identifiers must still differ.
uint64_t unique_us() {
  static std::atomic<uint64_t> last{0};
  uint64_t prev = last.load(), next = 0;
  do {
    next = std::max(prev + 1, now_us());
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

// What sets one process's values apart from another's; asked at each use,
// since a forked child keeps its parent's memory.
uint64_t process_bits() { return static_cast<uint64_t>(::getpid()) << 44; }

// A suffix no other dynamic queue of this process has: a counter of the
// whole process, since a counter per connection would repeat another
// connection's when two start together.
uint64_t dynamic_suffix() {
  static const uint64_t start = unique_us();
  static std::atomic<uint64_t> counter{0};
  return ((start ^ process_bits()) << 8) ^ ++counter;
}

constexpr std::chrono::milliseconds kElectionPause{50};

Status not_supported(const std::string& what) {
  return Status::failed(KZRC_NOT_SUPPORTED, what + " is not supported by the broker");
}

}  // namespace

BrokerConnection::BrokerConnection(std::unique_ptr<amqp::Connection> c, std::string qmgr,
                                   Catalog catalog)
    : c_(std::move(c)),
      qmgr_(std::move(qmgr)),
      catalog_(std::move(catalog)),
      boot_us_(unique_us() ^ process_bits()),
      context_(qmgr_, boot_us_) {}

BrokerConnection::~BrokerConnection() = default;

Status BrokerConnection::find(KZHOBJ hobj, Handle*& out) {
  auto it = handles_.find(hobj);
  if (it == handles_.end()) return Status::failed(KZRC_HOBJ_ERROR, "no such object handle");
  out = &it->second;
  return {};
}

CatalogQueue BrokerConnection::definition(const std::string& queue) const {
  if (auto t = temporary_.find(queue); t != temporary_.end()) return t->second;
  if (std::optional<CatalogQueue> e = admin::find_entry(catalog_, queue)) return *e;
  CatalogQueue q;
  q.def.name = queue;
  return q;
}

Status BrokerConnection::make_dynamic(const CatalogQueue& model, const std::string& pattern,
                                      std::string& name, bool& temporary) {
  kzqm::admin::DynamicName asked;
  if (Status st = kzqm::admin::parse_dynamic_name(pattern, asked); !st.ok()) return st;
  name = asked.prefix;
  if (asked.generate) {
    // Unique across the clients of the broker: a start, the process and a counter.
    name = asked.with(dynamic_suffix());
  } else {
    QueueInfo info;
    Status st = c_->inspect(name, info);
    if (st.ok() || st.reason() == KZRC_OBJECT_IN_USE)
      return Status::failed(KZRC_OBJECT_ALREADY_EXISTS, "queue " + name + " exists");
    if (st.reason() != KZRC_UNKNOWN_OBJECT_NAME) return st;
  }
  temporary = kzqm::admin::makes_temporary(model.def);
  CatalogQueue made = model;
  made.def = kzqm::admin::dynamic_definition(model.def, name);
  QueueDeclaration decl;
  decl.name = name;
  decl.max_length = model.def.maxdepth;
  if (temporary) {
    // Owned by this connection: the broker deletes it when the connection
    // ends, however it ends.
    made.kind = QueueKind::Classic;
    decl.kind = QueueKind::Classic;
    decl.durable = false;
    decl.exclusive = true;
    decl.max_priority = model.max_priority;
  } else {
    decl.kind = model.kind;
    if (model.kind == QueueKind::Classic) decl.max_priority = model.max_priority;
  }
  if (Status st = c_->declare(decl); !st.ok()) return st;
  if (temporary) {
    temporary_[name] = made;
    return {};
  }
  return update_catalog(*c_, catalog_, [&](Catalog& catalog, bool& changed) -> Status {
    catalog.queues[name] = admin::encode_entry(made);
    changed = true;
    return {};
  });
}

Status BrokerConnection::open(KZOD& od, KZLONG options, KZHOBJ& hobj) {
  if (Status st = kz::wire::records::check_open(od, options); !st.ok()) return st;
  if (std::string qm = field_text(od.ObjectQMgrName); !qm.empty() && qm != qmgr_)
    return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "unknown queue manager " + qm);
  const std::string name = field_text(od.ObjectName);
  // Aliases and models live in the catalog only; a name it does not know
  // may have been defined since this connection read it.
  if (!temporary_.count(name) && !catalog_.find(name)) read_catalog(*c_, catalog_);
  CatalogQueue def = definition(name);
  const bool alias = def.def.type == kzqm::admin::QueueType::Alias;
  if (alias) {
    const std::string target = def.def.target;
    def = definition(target);
    if (def.def.type != kzqm::admin::QueueType::Local)
      return Status::failed(KZRC_ALIAS_TARGET_ERROR, "alias " + name + " has no local target");
  }
  Handle h;
  static_cast<kzqm::admin::OpenModes&>(h) = kzqm::admin::open_modes(options);
  h.options = options;
  if (def.def.type == kzqm::admin::QueueType::Model) {
    bool temporary = false;
    if (Status st = make_dynamic(def, field_text(od.DynamicQName), h.queue, temporary); !st.ok())
      return st;
    set_field(od.ObjectName, h.queue);
    h.owns_temporary = temporary;
  } else {
    h.queue = def.def.name;
    QueueInfo info;
    Status st = c_->inspect(h.queue, info);
    // Another connection's temporary queue takes messages, and only them.
    if (st.reason() == KZRC_OBJECT_IN_USE && !h.input && !h.browse) st = {};
    if (!st.ok()) {
      // A target that is not there is the alias's fault, as on kzqm.
      if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME && alias)
        return Status::failed(KZRC_ALIAS_TARGET_ERROR, "alias " + name + " has no local target");
      if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME)
        return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "unknown queue " + name);
      return st;
    }
    // Exclusive input as far as the broker shows it: this connection's
    // handles, and the consumers of others.
    if (h.input) {
      for (const auto& [id, other] : handles_) {
        if (other.queue == h.queue && other.input && (other.exclusive || h.exclusive))
          return Status::failed(KZRC_OBJECT_IN_USE, "queue " + name + " is open for input");
      }
      if (h.exclusive && info.consumers > 0)
        return Status::failed(KZRC_OBJECT_IN_USE, "queue " + name + " has a reader");
    }
  }
  hobj = next_hobj_++;
  handles_.emplace(hobj, std::move(h));
  return {};
}

void BrokerConnection::drop_held(Handle& h) {
  if (h.held) c_->reject(*h.held, true);
  h.held.reset();
}

Status BrokerConnection::close(KZHOBJ hobj, KZLONG options) {
  Handle* h = nullptr;
  if (Status st = find(hobj, h); !st.ok()) return st;
  if (Status st = kz::wire::records::check_close_options(options); !st.ok()) return st;
  drop_held(*h);
  Status st;
  if (h->owns_temporary) {
    st = c_->remove(h->queue, QueueKind::Classic, false, false);
    temporary_.erase(h->queue);
  }
  handles_.erase(hobj);
  return st;
}

Status BrokerConnection::put_through_election(const std::string& queue, const CatalogQueue& def,
                                              const KZMD& md, std::string_view body,
                                              bool syncpoint) {
  Status st = c_->put(queue, md, body, syncpoint);
  // A quorum queue whose leader was lost refuses messages, as a full queue
  // does, until it has elected another, and a channel that published to it
  // may go on refusing after that (measured: until it closes). So while it
  // holds fewer than its maximum depth, try again on a new channel within
  // the timeout, unless a handle keeps a delivery got on the old one. A
  // refused message was not taken, so trying again cannot make two.
  const auto end = std::chrono::steady_clock::now() + c_->timeout();
  while (st.reason() == KZRC_Q_FULL && !syncpoint) {
    QueueInfo info;
    if (!c_->inspect(queue, info).ok() || info.depth >= static_cast<uint32_t>(def.def.maxdepth))
      return st;
    if (std::chrono::steady_clock::now() + kElectionPause > end)
      return Status::failed(KZRC_QMGR_NOT_AVAILABLE,
                            "queue " + queue + " takes no messages now: " + st.text());
    std::this_thread::sleep_for(kElectionPause);
    const bool holding = std::any_of(handles_.begin(), handles_.end(), [](const auto& h) {
      return h.second.held && !h.second.held->syncpoint;
    });
    if (!holding) {
      if (Status renewed = c_->renew_confirm_channel(); !renewed.ok()) return renewed;
    }
    st = c_->put(queue, md, body, syncpoint);
  }
  return st;
}

Status BrokerConnection::put(KZHOBJ hobj, KZMD& md, KZPMO& pmo, std::span<const uint8_t> data) {
  Handle* h = nullptr;
  if (Status st = find(hobj, h); !st.ok()) return st;
  if (Status st = kz::wire::records::check_pmo(pmo); !st.ok()) return st;
  if (!h->output) return Status::failed(KZRC_NOT_OPEN_FOR_OUTPUT, "not open for output");
  if (Status st = kz::wire::records::check_md(md); !st.ok()) return st;
  const CatalogQueue def = definition(h->queue);
  if (data.size() > static_cast<size_t>(std::max(def.def.maxmsglen, 0)))
    return Status::failed(KZRC_MSG_TOO_BIG_FOR_Q, "message longer than the queue allows");
  if (Status st = kz::wire::records::check_put_values(md); !st.ok()) return st;
  if (!def.def.put_enabled) return Status::failed(KZRC_PUT_INHIBITED, "put inhibited");
  context_.fill(md, program_invocation_short_name, c_->user());
  KZMD sent = md;
  sent.Priority = md.Priority == KZPRI_AS_Q_DEF ? 0 : md.Priority;
  const bool persistent =
      md.Persistence == KZPER_PERSISTENT || (md.Persistence == KZPER_AS_Q_DEF && def.def.persist);
  sent.Persistence = persistent ? KZPER_PERSISTENT : KZPER_NOT_PERSISTENT;
  const bool syncpoint = !(pmo.Options & KZPMO_NO_SYNCPOINT);
  const std::string_view body(reinterpret_cast<const char*>(data.data()), data.size());
  if (Status st = put_through_election(h->queue, def, sent, body, syncpoint); !st.ok()) return st;
  set_field(pmo.ResolvedQName, h->queue);
  set_field(pmo.ResolvedQMgrName, qmgr_);
  return {};
}

Status BrokerConnection::get(KZHOBJ hobj, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
                             KZLONG& data_length) {
  Handle* h = nullptr;
  if (Status st = find(hobj, h); !st.ok()) return st;
  if (Status st = kz::wire::records::check_get(md, gmo, static_cast<int32_t>(buffer.size())); !st.ok())
    return st;
  const KZLONG o = gmo.Options;
  if (kz::wire::records::browsing(o)) {
    if (!h->browse) return Status::failed(KZRC_NOT_OPEN_FOR_BROWSE, "not open for browse");
    return not_supported("browsing");
  }
  if (!h->input) return Status::failed(KZRC_NOT_OPEN_FOR_INPUT, "not open for input");
  if (!definition(h->queue).def.get_enabled)
    return Status::failed(KZRC_GET_INHIBITED, "get inhibited");
  if (!all_zero(md.MsgId, 24) || !all_zero(md.CorrelId, 24))
    return not_supported("getting by message or correlation identifier");
  const bool syncpoint = !(o & KZGMO_NO_SYNCPOINT);
  std::optional<Delivery> d;
  if (h->held && h->held->syncpoint == syncpoint) {
    d = std::move(h->held);
    h->held.reset();
  } else {
    drop_held(*h);
    Status st;
    if ((o & KZGMO_WAIT) && gmo.WaitInterval != 0) {
      const auto wait = std::chrono::milliseconds(gmo.WaitInterval < 0 ? -1 : gmo.WaitInterval);
      // A temporary queue is this connection's alone (the broker refuses
      // every other), so an exclusive consumer would prove nothing: the plain
      // get first spares a consume and a cancel when a message is there.
      const bool exclusive = h->exclusive && !temporary_.count(h->queue);
      st = c_->get_wait(h->queue, syncpoint, exclusive, wait, d);
    } else {
      st = c_->get(h->queue, syncpoint, d);
    }
    if (!st.ok()) return st;
    if (!d) return Status::failed(KZRC_NO_MSG_AVAILABLE, "no message");
  }
  KZMD got = d->md;
  std::memcpy(got.StrucId, md.StrucId, sizeof got.StrucId);
  got.Version = md.Version;
  got.Expiry = expiry_left(got, std::chrono::system_clock::now());
  md = got;
  set_field(gmo.ResolvedQName, h->queue);
  data_length = static_cast<KZLONG>(d->body.size());
  const size_t room = std::min(buffer.size(), d->body.size());
  std::memcpy(buffer.data(), d->body.data(), room);
  if (d->body.size() > buffer.size() && !(o & KZGMO_ACCEPT_TRUNCATED_MSG)) {
    // Kept unacknowledged on the handle: a requeue would move it to the back
    // of a quorum queue.
    h->held = std::move(d);
    return Status::failed(KZRC_TRUNCATED_MSG_FAILED, "buffer too small");
  }
  if (Status st = c_->ack(*d); !st.ok()) return st;
  if (d->body.size() > buffer.size())
    return Status::warning(KZRC_TRUNCATED_MSG_ACCEPTED, "message truncated");
  return {};
}

Status BrokerConnection::inquire(KZHOBJ hobj, std::span<const KZLONG> selectors,
                                 std::span<KZLONG> ints, std::span<KZCHAR> chars) {
  Handle* h = nullptr;
  if (Status st = find(hobj, h); !st.ok()) return st;
  if (!h->inquire) return Status::failed(KZRC_NOT_OPEN_FOR_INQUIRE, "not open for inquire");
  std::optional<QueueInfo> info;  // asked of the broker once, when a count is wanted
  auto count = [&](int32_t s, int32_t& v) -> Status {
    if (s == KZIA_OPEN_OUTPUT_COUNT) return not_supported("the count of handles open for output");
    if (!info) {
      QueueInfo i;
      if (Status st = c_->inspect(h->queue, i); !st.ok())
        return st.reason() == KZRC_UNKNOWN_OBJECT_NAME
                   ? Status::failed(KZRC_OBJECT_DELETED, "queue deleted")
                   : st;
      info = i;
    }
    v = static_cast<int32_t>(s == KZIA_CURRENT_DEPTH ? info->depth : info->consumers);
    return {};
  };
  std::vector<int32_t> got_ints;
  std::string got_chars;
  Status st = kzqm::admin::pack_inquiry(definition(h->queue).def, selectors,
                                        static_cast<int32_t>(ints.size()),
                                        static_cast<int32_t>(chars.size()), count, got_ints, got_chars);
  if (st.is_failed()) return st;
  std::copy(got_ints.begin(), got_ints.end(), ints.begin());
  std::copy(got_chars.begin(), got_chars.end(), chars.begin());
  return st;
}

Status BrokerConnection::set(KZHOBJ hobj, std::span<const KZLONG> selectors,
                             std::span<const KZLONG> ints, std::span<const KZCHAR> chars) {
  Handle* h = nullptr;
  if (Status st = find(hobj, h); !st.ok()) return st;
  if (!h->set) return Status::failed(KZRC_NOT_OPEN_FOR_SET, "not open for set");
  kzqm::admin::QueueChanges changes;
  // The broker fixes a queue's length limit when it is declared.
  const Status depth_fixed = not_supported("changing the maximum depth of an existing queue");
  const std::string_view text(reinterpret_cast<const char*>(chars.data()), chars.size());
  if (Status st = kzqm::admin::set_changes(selectors, ints, text, changes, &depth_fixed); !st.ok())
    return st;
  const std::string queue = h->queue;
  auto apply = [&](CatalogQueue& entry) -> Status {
    kzqm::admin::QueueDef def;
    if (kzqm::admin::AdminStatus st = kzqm::admin::check_alter(entry.def, entry.def.type, changes, def);
        !st.ok())
      return st.status();
    entry.def = std::move(def);
    return {};
  };
  if (auto t = temporary_.find(queue); t != temporary_.end()) return apply(t->second);
  CatalogQueue entry = definition(queue);
  return update_catalog(*c_, catalog_, [&](Catalog& catalog, bool& changed) -> Status {
    if (std::optional<CatalogQueue> now = admin::find_entry(catalog, queue)) entry = *now;
    if (Status st = apply(entry); !st.ok()) return st;
    catalog.queues[queue] = admin::encode_entry(entry);
    changed = true;
    return {};
  });
}

void BrokerConnection::forget_syncpoint_held() {
  for (auto& [id, h] : handles_)
    if (h.held && h.held->syncpoint) h.held.reset();
}

Status BrokerConnection::commit() {
  Status st = c_->commit();
  // A unit backed out has what it got back on its queues, held ones too.
  if (st.reason() == KZRC_BACKED_OUT) forget_syncpoint_held();
  return st;
}

Status BrokerConnection::backout() {
  Status st = c_->rollback();
  forget_syncpoint_held();
  return st;
}

Status BrokerConnection::disconnect() {
  if (c_->broken()) return Status::failed(KZRC_CONNECTION_BROKEN, "the connection is broken");
  // The unit of work is backed out and temporary queues go with the
  // connection: the broker does both when it ends.
  for (auto& [id, h] : handles_) drop_held(h);
  Status st = c_->rollback();
  c_.reset();
  return st.reason() == KZRC_CONNECTION_BROKEN ? st : Status{};
}

}  // namespace kz::broker::backend
