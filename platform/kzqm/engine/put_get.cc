// Putting and getting messages, waiting gets, units of work, and the
// in-process queue access of the command server.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "wire/verbs.h"
#include "wire/wire.h"
#include "kzqm/engine/engine.h"
#include "wire/fields.h"
#include "kzqm/engine/group_commit.h"
#include "kzqm/engine/queue.h"
#include "kzqm/engine/store.h"
#include "wire/record_checks.h"

namespace kz::kzqm::engine {

using admin::Metrics;
using admin::QueueType;

using kz::Status;
using kz::wire::records::set_field;

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool all_zero(const KZBYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// A damaged message's expiry cannot be trusted: it waits to be moved aside.
bool expired(const Message& m, int64_t now) {
  return !m.damaged && m.expires_ms >= 0 && m.expires_ms <= now;
}

// A caller's MsgId or CorrelId that is not all zero selects the message.
bool matches(const KZMD& want, const Message& m) {
  if (!all_zero(want.MsgId, 24) && std::memcmp(want.MsgId, m.md.MsgId, 24) != 0) return false;
  if (!all_zero(want.CorrelId, 24) && std::memcmp(want.CorrelId, m.md.CorrelId, 24) != 0)
    return false;
  return true;
}

using kz::wire::records::browsing;

}  // namespace

// Checks the descriptor against the queue and queues a copy. md receives what
// a put writes back (identifier, context).
Status Engine::enqueue(Queue& q, KZMD& md, const void* data, size_t len, bool syncpoint,
                       Conn* conn) {
  if (Status st = kz::wire::records::check_md(md); !st.ok()) return st;
  if (len > kz::wire::kMaxMsgLength || len > static_cast<size_t>(std::max(q.def.maxmsglen, 0)))
    return Status::failed(KZRC_MSG_TOO_BIG_FOR_Q, "message longer than the queue allows");
  if (Status st = kz::wire::records::check_put_values(md); !st.ok()) return st;
  if (!q.def.put_enabled) return Status::failed(KZRC_PUT_INHIBITED, "put inhibited");
  if (static_cast<int64_t>(q.msgs.size()) >= q.def.maxdepth)
    return Status::failed(KZRC_Q_FULL, "queue full");

  context_.fill(md, conn ? conn->appl : "kzqm", conn ? conn->who.user : server_user_);
  Message m;
  m.md = md;
  m.md.Priority = md.Priority == KZPRI_AS_Q_DEF ? 0 : md.Priority;
  const bool persistent =
      md.Persistence == KZPER_PERSISTENT || (md.Persistence == KZPER_AS_Q_DEF && q.def.persist);
  m.md.Persistence = persistent ? KZPER_PERSISTENT : KZPER_NOT_PERSISTENT;
  if (len) m.data.assign(static_cast<const char*>(data), len);
  m.seq = ++seq_;
  m.expires_ms = md.Expiry == KZEI_UNLIMITED ? -1 : now_ms() + int64_t(md.Expiry) * 100;
  // Messages on a temporary queue die with it; they are kept in memory only.
  m.stored = persistent && !q.temporary;
  if (conn && !consumers_.empty() && consumers_.count(q.def.name)) m.putter = conn->peer;
  const MsgKey key = key_of(m.md.Priority, m.seq);
  if (syncpoint && conn) {
    m.state = Message::State::PutPending;
    ++q.pending;
  } else if (m.stored) {
    if (Status st = stored(store_->insert_message(q.def.name, m.seq, &m.md, sizeof m.md, m.data,
                                                  m.expires_ms),
                           "storing a message on", q.def.name);
        !st.ok())
      return st;
  }
  q.msgs.emplace(key, std::move(m));
  if (syncpoint && conn) {
    conn->uow.push_back(UowEntry{lookup(q.def.name), key, true});
  }
  return {};
}

Status Engine::put(ConnId c, KZHOBJ hobj, KZMD& md, KZPMO& pmo, const void* data, size_t len) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (Status st = kz::wire::records::check_pmo(pmo); !st.ok()) return st;
  const KZLONG o = pmo.Options;
  if (quiescing_ && (o & KZPMO_FAIL_IF_QUIESCING))
    return Status::failed(KZRC_QMGR_QUIESCING, "queue manager stopping");
  if (!h->output) return Status::failed(KZRC_NOT_OPEN_FOR_OUTPUT, "not open for output");
  auto q = h->q;
  if (q->deleted) return Status::failed(KZRC_OBJECT_DELETED, "queue deleted");
  const bool syncpoint = !(o & KZPMO_NO_SYNCPOINT);
  if (Status st = enqueue(*q, md, data, len, syncpoint, conn); !st.ok()) return st;
  set_field(pmo.ResolvedQName, q->def.name);
  set_field(pmo.ResolvedQMgrName, name_);
  Metrics::bump(metrics_.puts);
  if (!syncpoint) kick(q);
  return {};
}

Status Engine::put(const std::string& qname, KZMD& md, const void* data, size_t len) {
  auto q = lookup(qname);
  if (q && q->def.type == QueueType::Alias) q = lookup(q->def.target);
  if (!q || q->def.type != QueueType::Local)
    return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "no local queue " + qname);
  if (Status st = enqueue(*q, md, data, len, false, nullptr); !st.ok()) return st;
  kick(q);
  return {};
}

Status Engine::remove_message(Queue& q, const MsgKey& key, std::string* data) {
  auto it = q.msgs.find(key);
  if (it == q.msgs.end()) return {};
  if (it->second.stored && it->second.state != Message::State::PutPending) {
    if (Status st = stored(store_->delete_message(it->second.seq), "removing a message from",
                           q.def.name);
        !st.ok())
      return st;
  }
  if (data) *data = std::move(it->second.data);
  q.msgs.erase(it);
  return {};
}

Status Engine::set_aside(Queue& q, const MsgKey& key) {
  auto it = q.msgs.find(key);
  if (it == q.msgs.end()) return {};
  const int64_t seq = it->second.seq;
  if (it->second.stored) {
    if (Status st = stored(store_->move_aside(seq, now_stamp()),
                           "moving a damaged message aside from", q.def.name);
        !st.ok())
      return st;
  }
  q.msgs.erase(it);
  log("damaged message " + std::to_string(seq) + " moved aside from queue " + q.def.name +
      " into the table damaged_messages");
  return {};
}

// One attempt at a get or browse. False: no message now (the caller waits or
// answers KZRC_NO_MSG_AVAILABLE); true: out holds the answer, for hand_over
// to deliver, and taken what it then finishes or undoes.
bool Engine::try_get(ConnId c, const GetRequest& req, GetResult& out, Taken& taken) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  out.md = req.md;
  out.gmo = req.gmo;
  if (Status st = find_handle(c, req.hobj, conn, h); !st.ok()) {
    out.status = st;
    return true;
  }
  Queue& q = *h->q;
  if (q.deleted) {
    out.status = Status::failed(KZRC_OBJECT_DELETED, "queue deleted");
    return true;
  }
  if (!q.def.get_enabled) {
    out.status = Status::failed(KZRC_GET_INHIBITED, "get inhibited");
    return true;
  }
  MsgKey key;
  if (!first_match(*h, req, key)) return false;
  Message& m = q.msgs.find(key)->second;
  if (m.damaged) {
    // Refused rather than delivered, and moved aside so that the next get
    // goes on with the next message.
    Status st = set_aside(q, key);
    out.status = st.ok() ? Status::failed(KZRC_MSG_DAMAGED, "message damaged: moved aside") : st;
    return true;
  }
  take(*conn, *h, req, key, out, taken);
  return true;
}

bool Engine::first_match(const Handle& h, const GetRequest& req, std::pair<int32_t, int64_t>& key) {
  Queue& q = *h.q;
  auto it = q.msgs.begin();
  if ((req.gmo.Options & KZGMO_BROWSE_NEXT) && h.cursor) it = q.msgs.upper_bound(*h.cursor);
  const int64_t now = now_ms();
  std::vector<MsgKey> gone;
  for (; it != q.msgs.end(); ++it) {
    const Message& m = it->second;
    if (m.state != Message::State::Ready) continue;
    if (expired(m, now)) {
      gone.push_back(it->first);
      continue;
    }
    if (matches(req.md, m)) break;
  }
  const bool found = it != q.msgs.end();
  if (found) key = it->first;
  for (const MsgKey& k : gone) remove_message(q, k);
  return found;
}

void Engine::take(Conn& conn, Handle& h, const GetRequest& req,
                  const std::pair<int32_t, int64_t>& key, GetResult& out, Taken& taken) {
  Queue& q = *h.q;
  Message& m = q.msgs.find(key)->second;
  const KZLONG o = req.gmo.Options;
  out.md = m.md;
  if (m.expires_ms >= 0)
    out.md.Expiry = static_cast<KZLONG>(std::max<int64_t>(1, (m.expires_ms - now_ms()) / 100));
  out.datalen = static_cast<int32_t>(m.data.size());
  const size_t room = static_cast<size_t>(std::max(req.buflen, 0));
  set_field(out.gmo.ResolvedQName, q.def.name);
  if (m.data.size() > room && !(o & KZGMO_ACCEPT_TRUNCATED_MSG)) {
    // The message stays where it is, and so does the browse cursor.
    out.data.assign(m.data, 0, room);
    out.status = Status::failed(KZRC_TRUNCATED_MSG_FAILED, "buffer too small");
    return;
  }
  if (m.data.size() > room)
    out.status = Status::warning(KZRC_TRUNCATED_MSG_ACCEPTED, "message truncated");
  if (browsing(o)) {
    out.data.assign(m.data, 0, std::min(room, m.data.size()));
    h.cursor = key;
    return;
  }
  taken.q = h.q;
  taken.key = key;
  if (!(o & KZGMO_NO_SYNCPOINT)) {
    out.data.assign(m.data, 0, std::min(room, m.data.size()));
    m.state = Message::State::GetPending;
    ++q.pending;
    conn.uow.push_back(UowEntry{h.q, key, false});
    taken.how = Taken::How::Pending;
    return;
  }
  // Out of the store first: when that fails the message stays as it was.
  // It leaves its queue in hand_over, once its answer has been taken.
  if (m.stored) {
    if (Status st = stored(store_->delete_message(m.seq), "removing a message from", q.def.name);
        !st.ok()) {
      // The answer carries the caller's records.
      out = GetResult{};
      out.md = req.md;
      out.gmo = req.gmo;
      out.status = st;
      return;
    }
  }
  const size_t keep = std::min(room, m.data.size());
  taken.how = Taken::How::Removed;
  taken.cut = keep < m.data.size();
  if (taken.cut) {
    out.data.assign(m.data, 0, keep);
  } else {
    out.data = std::move(m.data);
  }
  if (req.ahead_count > 0 && h.exclusive && all_zero(req.md.MsgId, 24) &&
      all_zero(req.md.CorrelId, 24))
    read_ahead(h, req, out, taken);
}

// Copies the messages right behind the one got into out.ahead, as long as
// the next get would take each of them in turn: ready, non-persistent (a
// persistent message is never held outside the store's care), never
// expiring (its remaining expiry would be stale by the time it is got),
// within the request's bounds. They stay on the queue, held for the handle.
void Engine::read_ahead(Handle& h, const GetRequest& req, GetResult& out, Taken& taken) {
  // The answer stays within the largest payload.
  if (out.data.size() > kz::wire::kMaxMsgLength - kz::wire::kMaxAheadBytes) return;
  Queue& q = *h.q;
  const size_t max_count = static_cast<size_t>(std::min(req.ahead_count, kz::wire::kMaxAheadCount));
  size_t budget = static_cast<size_t>(
      std::clamp<int64_t>(req.ahead_bytes, 0, int64_t{kz::wire::kMaxAheadBytes}));
  for (auto it = q.msgs.upper_bound(taken.key); it != q.msgs.end() && out.ahead.size() < max_count;
       ++it) {
    const Message& m = it->second;
    if (m.state != Message::State::Ready || m.damaged || m.stored ||
        m.md.Persistence == KZPER_PERSISTENT || m.expires_ms >= 0)
      break;
    const size_t cost = kz::wire::ahead_cost(m.data.size());
    if (cost > budget) break;
    budget -= cost;
    out.ahead.push_back(AheadMessage{m.md, m.data});
    taken.ahead.push_back(it->first);
  }
  taken.hobj = req.hobj;
}

void Engine::return_ahead(Handle& h, size_t got) {
  if (h.ahead.empty()) return;
  Queue& q = *h.q;
  bool back = false;
  for (size_t i = 0; i < h.ahead.size(); ++i) {
    auto it = q.msgs.find(h.ahead[i]);
    if (it == q.msgs.end() || it->second.state != Message::State::Ahead) continue;
    if (i < got) {
      q.msgs.erase(it);
      Metrics::bump(metrics_.gets);  // got by the client from what it read ahead
    } else {
      it->second.state = Message::State::Ready;
      back = true;
    }
  }
  h.ahead.clear();
  if (back && !q.deleted) kick(h.q);
  if (got) drained(q);
}

Status Engine::settle(ConnId c, KZHOBJ hobj, uint32_t got) {
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, hobj, conn, h); !st.ok()) return st;
  if (got > h->ahead.size())
    return Status::failed(KZRC_PROTOCOL_ERROR, "more messages settled than were read ahead");
  return_ahead(*h, got);
  return {};
}

void Engine::hand_over(ConnId c, GetResult& out, Taken& taken, const GetDone& done) {
  // Held before the answer goes: what it read ahead is the handle's from now.
  for (const MsgKey& k : taken.ahead) taken.q->msgs.at(k).state = Message::State::Ahead;
  done(out);
  if (!taken.ahead.empty()) {
    Conn* conn = nullptr;
    Handle* h = nullptr;
    if (find_handle(c, taken.hobj, conn, h).ok() && out.taken) {
      h->ahead = std::move(taken.ahead);
    } else {
      for (const MsgKey& k : taken.ahead) {
        auto it = taken.q->msgs.find(k);
        if (it != taken.q->msgs.end()) it->second.state = Message::State::Ready;
      }
    }
  }
  if (taken.how == Taken::How::Nothing) return;
  Queue& q = *taken.q;
  auto it = q.msgs.find(taken.key);
  if (it == q.msgs.end()) return;
  Message& m = it->second;
  if (out.taken) {
    if (taken.how == Taken::How::Removed) {
      q.msgs.erase(it);
      drained(q);
    }
    Metrics::bump(metrics_.gets);
    return;
  }
  if (taken.how == Taken::How::Pending) {
    m.state = Message::State::Ready;
    --q.pending;
    if (Conn* conn = find_conn(c)) {
      auto& uow = conn->uow;
      auto e = std::find_if(uow.rbegin(), uow.rend(), [&](const UowEntry& u) {
        return !u.is_put && u.q == taken.q && u.key == taken.key;
      });
      if (e != uow.rend()) uow.erase(std::next(e).base());
    }
  } else {
    if (!taken.cut) m.data = std::move(out.data);
    if (m.stored &&
        !stored(store_->insert_message(q.def.name, m.seq, &m.md, sizeof m.md, m.data, m.expires_ms),
                "putting back an undelivered message on", q.def.name)
             .ok())
      m.stored = false;  // in memory at least; the failure is logged
  }
  log("a get's answer could not be delivered: its message is back on queue " + q.def.name);
  kick(taken.q);
}

uint64_t Engine::get(ConnId c, const GetRequest& req, GetDone done) {
  GetResult out;
  out.md = req.md;
  out.gmo = req.gmo;
  auto answer = [&](Status st) {
    out.status = std::move(st);
    done(out);
    return 0;
  };
  Conn* conn = nullptr;
  Handle* h = nullptr;
  if (Status st = find_handle(c, req.hobj, conn, h); !st.ok()) return answer(st);
  if (Status st = kz::wire::records::check_get(req.md, req.gmo, req.buflen); !st.ok()) return answer(st);
  const KZLONG o = req.gmo.Options;
  const bool browse = browsing(o);
  if (quiescing_ && (o & KZGMO_FAIL_IF_QUIESCING))
    return answer(Status::failed(KZRC_QMGR_QUIESCING, "queue manager stopping"));
  if (browse && !h->browse) return answer(Status::failed(KZRC_NOT_OPEN_FOR_BROWSE, "not open for browse"));
  if (!browse && !h->input) return answer(Status::failed(KZRC_NOT_OPEN_FOR_INPUT, "not open for input"));
  if (o & KZGMO_BROWSE_FIRST) h->cursor.reset();

  if (Taken taken; try_get(c, req, out, taken)) {
    hand_over(c, out, taken, done);
    return 0;
  }
  if (!(o & KZGMO_WAIT) || req.gmo.WaitInterval == 0)
    return answer(Status::failed(KZRC_NO_MSG_AVAILABLE, "no message"));
  const uint64_t id = next_wait_++;
  waiters_.emplace(id, Waiter{c, req, h->q, std::move(done)});
  h->q->waiters.push_back(id);
  return id;
}

void Engine::wait_timeout(uint64_t wait_id) {
  auto it = waiters_.find(wait_id);
  if (it == waiters_.end()) return;
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  end_wait(w, Status::failed(KZRC_NO_MSG_AVAILABLE, "no message within the wait interval"));
}

void Engine::answer_waiters(Queue& q, const Status& st) {
  std::deque<uint64_t> ids;
  ids.swap(q.waiters);
  for (uint64_t id : ids) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) continue;
    Waiter w = std::move(it->second);
    waiters_.erase(it);
    end_wait(w, st);
  }
}

// Runs deliveries for queues that got ready messages. Callbacks may put
// again; those queues are served after the current one, never re-entered.
void Engine::kick(const std::shared_ptr<Queue>& q) {
  to_serve_.push_back(q);
  if (serving_) return;
  serving_ = true;
  while (!to_serve_.empty()) {
    auto next = std::move(to_serve_.front());
    to_serve_.pop_front();
    serve(next);
  }
  serving_ = false;
}

void Engine::serve(const std::shared_ptr<Queue>& q) {
  const int64_t now = now_ms();
  for (;;) {
    if (q->deleted) return;
    auto consumer = consumers_.find(q->def.name);
    if (consumer == consumers_.end()) break;
    auto it = q->msgs.begin();
    std::vector<MsgKey> gone;
    while (it != q->msgs.end() &&
           (it->second.state != Message::State::Ready || expired(it->second, now))) {
      if (it->second.state == Message::State::Ready) gone.push_back(it->first);
      ++it;
    }
    for (const MsgKey& k : gone) remove_message(*q, k);
    it = q->msgs.begin();
    while (it != q->msgs.end() && it->second.state != Message::State::Ready) ++it;
    if (it == q->msgs.end()) return;
    // A message that cannot be moved aside or removed stays as it was for
    // the next delivery; the failure is logged already.
    if (it->second.damaged) {
      if (!set_aside(*q, it->first).ok()) return;
      continue;
    }
    KZMD md = it->second.md;
    const std::string peer = it->second.putter ? *it->second.putter : std::string();
    std::string data;
    // Delivering a message the store still holds would deliver it again
    // after a restart.
    if (!remove_message(*q, it->first, &data).ok()) return;
    drained(*q);
    PeerDelivery deliver = consumer->second;  // the callback may replace the consumer
    deliver(md, data, peer);
  }
  // Waiting gets, oldest first; each one either takes a message or waits on.
  std::deque<uint64_t> ids;
  ids.swap(q->waiters);
  std::deque<uint64_t> still;
  for (uint64_t id : ids) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) continue;
    GetResult out;
    Taken taken;
    if (!try_get(it->second.conn, it->second.req, out, taken)) {
      still.push_back(id);
      continue;
    }
    Waiter w = std::move(it->second);
    waiters_.erase(it);
    hand_over(w.conn, out, taken, w.done);
  }
  // Waiters added while answering stay behind the ones that waited longer.
  for (uint64_t id : q->waiters) still.push_back(id);
  q->waiters.swap(still);
}

void Engine::when_below(const std::string& qname, int64_t depth, std::function<void()> wake) {
  auto q = lookup(qname);
  if (!q || static_cast<int64_t>(q->msgs.size()) < depth) return wake();
  below_[qname].push_back(Below{depth, std::move(wake)});
}

void Engine::drained(Queue& q) {
  auto it = below_.find(q.def.name);
  if (it == below_.end()) return;
  std::vector<Below> due, still;
  for (Below& b : it->second)
    (q.deleted || static_cast<int64_t>(q.msgs.size()) < b.depth ? due : still).push_back(std::move(b));
  if (due.empty()) return;
  if (still.empty()) below_.erase(it);
  else it->second.swap(still);
  for (Below& b : due) b.wake();
}

void Engine::consume(const std::string& qname, Delivery deliver) {
  consume_with_peer(qname, [deliver = std::move(deliver)](const KZMD& md, const std::string& data,
                                                          const std::string&) { deliver(md, data); });
}

void Engine::consume_with_peer(const std::string& qname, PeerDelivery deliver) {
  consumers_[qname] = std::move(deliver);
  if (auto q = lookup(qname)) kick(q);
}

void Engine::end_uow(std::vector<UowEntry>& entries, bool commit) {
  std::vector<UowEntry> uow;
  uow.swap(entries);
  std::vector<std::shared_ptr<Queue>> ready;
  for (UowEntry& e : uow) {
    Queue& q = *e.q;
    auto it = q.msgs.find(e.key);
    if (q.deleted || it == q.msgs.end()) continue;
    --q.pending;
    Message& m = it->second;
    if (e.is_put == commit) {
      // A committed put or a backed-out get: the message is there again.
      if (!e.is_put) ++m.md.BackoutCount;
      m.state = Message::State::Ready;
      ready.push_back(e.q);
    } else {
      q.msgs.erase(it);
      drained(q);
    }
  }
  for (auto& q : ready) kick(q);
}

bool Engine::commit(ConnId c, CommitDone done) {
  Conn* conn = find_conn(c);
  if (!conn) {
    done(Status::failed(KZRC_HCONN_ERROR, "no such connection"));
    return false;
  }
  // The unit's persistent changes, copied for the writer: the messages stay
  // pending in their queues, seen by nobody, until the changes are on disk.
  UnitChanges changes;
  for (const UowEntry& e : conn->uow) {
    auto it = e.q->msgs.find(e.key);
    if (e.q->deleted || it == e.q->msgs.end() || !it->second.stored) continue;
    const Message& m = it->second;
    MessageChange ch;
    ch.insert = e.is_put;
    ch.queue = e.q->def.name;
    ch.seq = m.seq;
    if (e.is_put) {
      const auto* md = reinterpret_cast<const uint8_t*>(&m.md);
      ch.md.assign(md, md + sizeof m.md);
      ch.data = m.data;
      ch.expires_ms = m.expires_ms;
    }
    changes.push_back(std::move(ch));
  }
  const auto started = std::chrono::steady_clock::now();
  if (changes.empty()) {
    end_uow(conn->uow, true);
    Metrics::bump(metrics_.commits);
    metrics_.commit_took(std::chrono::steady_clock::now() - started);
    done(Status{});
    return false;
  }
  const uint64_t id = next_commit_++;
  InFlight& f = in_flight_[id];
  f.conn = c;
  f.uow.swap(conn->uow);
  f.done = std::move(done);
  f.started = started;
  writer_->submit(std::move(changes), [this, id](const Status& st) {
    std::function<void()> wake;
    {
      std::lock_guard lock(written_mu_);
      // One wake for all that finish_commits will find.
      if (written_.empty()) wake = wake_;
      written_.emplace_back(id, st);
    }
    written_cv_.notify_all();
    if (wake) wake();
  });
  return true;
}

Status Engine::commit(ConnId c) {
  Status result;
  bool answered = false;
  if (!commit(c, [&](const Status& st) {
        result = st;
        answered = true;
      }))
    return result;
  while (!answered) {
    {
      std::unique_lock lock(written_mu_);
      written_cv_.wait(lock, [&] { return !written_.empty(); });
    }
    finish_commits();
  }
  return result;
}

void Engine::on_commits_written(std::function<void()> wake) {
  std::lock_guard lock(written_mu_);
  wake_ = std::move(wake);
}

void Engine::finish_commits() {
  std::vector<std::pair<uint64_t, Status>> written;
  {
    std::lock_guard lock(written_mu_);
    written.swap(written_);
  }
  for (auto& [id, st] : written) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) continue;
    InFlight f = std::move(it->second);
    in_flight_.erase(it);
    if (!st.ok()) log("commit failed, unit of work backed out: " + st.text());
    end_uow(f.uow, st.ok());
    if (st.ok()) {
      Metrics::bump(metrics_.commits);
      metrics_.commit_took(std::chrono::steady_clock::now() - f.started);
    } else {
      Metrics::bump(metrics_.backouts);
    }
    if (f.done)
      f.done(st.ok() ? Status{} : Status::failed(KZRC_BACKED_OUT, "unit of work backed out"));
  }
}

Status Engine::backout(ConnId c) {
  Conn* conn = find_conn(c);
  if (!conn) return Status::failed(KZRC_HCONN_ERROR, "no such connection");
  end_uow(conn->uow, false);
  Metrics::bump(metrics_.backouts);
  return {};
}

}  // namespace kz::kzqm::engine
