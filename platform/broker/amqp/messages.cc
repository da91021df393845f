// Putting and getting messages, units of work, and the catalog's stream.

#include <algorithm>
#include <set>
#include <utility>

#include "broker/amqp/connection.h"
#include "broker/amqp/field_table.h"
#include "broker/amqp/properties.h"

namespace kz::broker::amqp {

using kz::Status;

// Success means only that the message was handed to the connection. The broker's verdict comes
// later: publish_confirmed waits for it, and commit looks for returned messages.
Status Connection::publish(amqp_channel_t ch, const std::string& queue,
                           const amqp_basic_properties_t& props, std::string_view body) {
  // The default exchange routes by queue name; mandatory has a message
  // that reaches no queue come back instead of vanishing.
  int rc = amqp_basic_publish(state_, ch, amqp_empty_bytes, bytes_of(queue), 1, 0, &props,
                              bytes_of(body));
  if (rc != 0) return lost(rc, "putting a message on " + queue);
  return {};
}

// Puts one message outside a unit of work and waits for the broker's verdict. The broker numbers
// confirms from 1 on each channel, so published counts along: if 7 messages went before, this one
// is 8 and the wait ends once confirmed reaches 8.
Status Connection::publish_confirmed(const std::string& queue, const amqp_basic_properties_t& props,
                                     std::string_view body) {
  if (Status st = ensure(kConfirm); !st.ok()) return st;
  ChannelState& c = channels_[kConfirm];
  const uint32_t generation = c.generation;
  const uint64_t seq = ++c.published;
  // returned and nacked belong to the channel, not to a message. Left over from an earlier put,
  // they would be taken for this one's outcome.
  c.returned.reset();
  c.nacked = false;
  if (Status st = publish(kConfirm, queue, props, body); !st.ok()) return st;
  Status st = await(
      deadline(), [&] { return !c.open || c.generation != generation || c.confirmed >= seq; },
      "putting a message on " + queue);
  if (!st.ok()) return st;
  // Checked before the verdicts: a channel closed or reopened during the wait will never confirm
  // this message, and its closing status is the answer.
  if (!c.open || c.generation != generation) return c.closed;  // e.g. over the size limit
  // The broker sends an unroutable message back before it confirms it, so returned is already set
  // when the wait ends.
  if (c.returned) return *c.returned;
  if (c.nacked)
    return Status::failed(KZRC_Q_FULL, "the broker refused the message: queue " + queue +
                                           " is full (or not available)");
  return {};
}

void Connection::Batch::settle(uint64_t tag, bool multiple, bool taken) {
  const Answer answer = taken ? Answer::Taken : Answer::Refused;
  auto answer_at = [&](uint64_t seq) {
    Answer& a = answers[seq - first];
    if (a == Answer::Pending) {
      a = answer;
      --pending;
    }
  };
  if (answers.empty() || tag < first) return;
  const uint64_t last = std::min<uint64_t>(tag, first + answers.size() - 1);
  if (!multiple) {
    if (tag == last) answer_at(tag);
    return;
  }
  for (uint64_t seq = first; seq <= last; ++seq) answer_at(seq);
}

Status Connection::put(const std::string& queue, const KZMD& md, std::string_view body,
                       bool syncpoint) {
  if (Status st = usable(); !st.ok()) return st;
  if (syncpoint) {
    if (held_.size() >= kMaxHeldPuts || body.size() > kMaxHeldBytes - held_bytes_)
      return Status::failed(KZRC_RESOURCE_PROBLEM,
                            "a unit of work holds at most " + std::to_string(kMaxHeldPuts) +
                                " messages and " + std::to_string(kMaxHeldBytes >> 20) +
                                " MiB of puts until its commit");
    // The unit's channel, for its gets and its backout: a backout so reaches
    // the broker, and shows a connection that went away.
    {
      Call call(*this, deadline());
      if (Status st = ensure(kTx); !st.ok()) return st;
    }
    held_.push_back(HeldPut{queue, md, std::string(body)});
    held_bytes_ += body.size();
    return {};
  }
  EncodedProperties props;
  encode_md(md, user_, props);
  Status st;
  {
    Call call(*this, deadline());
    st = publish_confirmed(queue, props.get(), body);
  }
  // The broker answers for a queue whose node is down as for a missing
  // one (returned) or a full one (refused): only a look at it tells.
  if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME || st.reason() == KZRC_Q_FULL) {
    QueueInfo info;
    if (Status why = inspect(queue, info); why.reason() == KZRC_QMGR_NOT_AVAILABLE) return why;
  }
  return st;
}

Status Connection::publish_held(const std::vector<HeldPut>& puts) {
  if (Status st = ensure(kConfirm); !st.ok()) return st;
  ChannelState& c = channels_[kConfirm];
  const uint32_t generation = c.generation;
  auto closed = [&] { return !c.open || c.generation != generation; };
  c.returned.reset();
  batch_ = Batch{};
  batch_.active = true;
  batch_.first = c.published + 1;
  struct End {
    Batch& b;
    ~End() { b.active = false; }
  } end{batch_};
  // Published together, answered together: one round trip for the unit.
  for (const HeldPut& p : puts) {
    if (closed()) break;
    EncodedProperties props;
    encode_md(p.md, user_, props);
    ++c.published;
    batch_.answers.push_back(Batch::Answer::Pending);
    ++batch_.pending;
    if (Status st = publish(kConfirm, p.queue, props.get(), p.body); !st.ok()) return st;
    // Now and then read what came meanwhile, so that the broker's answers
    // never fill the socket while this side only writes.
    if (batch_.answers.size() % 64 == 0) {
      for (bool none = false; !none;) {
        if (Status st = pump(Clock::now(), none); !st.ok()) return st;
      }
    }
  }
  if (Status st = await(
          deadline(), [&] { return batch_.pending == 0 || closed(); }, "committing");
      !st.ok())
    return st;

  // A message that came back is confirmed all the same.
  size_t confirmed = 0, refused = 0;
  std::set<std::string> refusers;
  for (size_t i = 0; i < batch_.answers.size(); ++i) {
    if (batch_.answers[i] == Batch::Answer::Taken) ++confirmed;
    if (batch_.answers[i] == Batch::Answer::Refused) {
      ++refused;
      refusers.insert(puts[i].queue);
    }
  }
  const size_t returned = std::min(confirmed, batch_.returned);
  const size_t taken = confirmed - returned;
  if (taken == puts.size()) return {};
  std::string why;
  auto add = [&](const std::string& part) { why += (why.empty() ? "" : "; ") + part; };
  if (refused > 0) {
    std::string names;
    for (const std::string& q : refusers) names += (names.empty() ? "" : ", ") + q;
    add(std::to_string(refused) + " refused by " + names + " (full, or not available)");
  }
  if (returned > 0 && c.returned)
    add(std::to_string(returned) + " came back (" + c.returned->text() + ")");
  if (const size_t unanswered = puts.size() - confirmed - refused; unanswered > 0)
    add(std::to_string(unanswered) + " not confirmed before the broker closed the channel (" +
        c.closed.text() + ")");
  return Status::failed(KZRC_BACKED_OUT, "the broker took " + std::to_string(taken) + " of the " +
                                             std::to_string(puts.size()) +
                                             " puts of the unit of work: " + why +
                                             "; what it took stays, the unit's gets go back to their queues");
}

// Hands out the oldest kept delivery of this queue, kept_ being filled at its end. These are
// messages a consumer had received but nobody had taken when it ended. The channel must match too,
// since a delivery can be acknowledged only on the channel it came by: one kept from kConfirm is
// no answer to a get under syncpoint.
bool Connection::take_kept(const std::string& queue, amqp_channel_t ch,
                           std::optional<Delivery>& out) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->queue == queue && channel_of(*it) == ch) {
      out = std::move(*it);
      kept_.erase(it);
      return true;
    }
  }
  return false;
}

// Sends the get and pumps incoming frames until get_result_ leaves Waiting or the channel is lost.
// An empty queue is a success that leaves out untouched, so callers reset out beforehand; they
// also hold the Call and have ensured the channel.
Status Connection::basic_get(amqp_channel_t ch, const std::string& queue,
                             std::optional<Delivery>& out) {
  get_result_[ch] = GetResult::Waiting;
  got_[ch].reset();
  const uint32_t generation = channels_[ch].generation;
  amqp_basic_get_t m{};
  m.queue = bytes_of(queue);
  m.no_ack = 0;
  if (Status st = send(ch, AMQP_BASIC_GET_METHOD, &m, "getting from " + queue); !st.ok()) return st;
  Status st = await(
      deadline(),
      [&] {
        return get_result_[ch] != GetResult::Waiting || !channels_[ch].open ||
               channels_[ch].generation != generation;
      },
      "getting from " + queue);
  if (!st.ok()) return st;
  if (!channels_[ch].open || channels_[ch].generation != generation) return channels_[ch].closed;
  if (get_result_[ch] == GetResult::Got) {
    out = std::move(got_[ch]);
    // The broker's answer to a get does not name the queue, and ack, reject and take_kept need it.
    out->queue = queue;
    // A message got under syncpoint is work in itself: rollback must give it back even if nothing
    // was put.
    if (ch == kTx) tx_work_ = true;
  }
  get_result_[ch] = GetResult::Waiting;
  got_[ch].reset();
  return {};
}

Status Connection::get(const std::string& queue, bool syncpoint, std::optional<Delivery>& out) {
  out.reset();
  if (Status st = usable(); !st.ok()) return st;
  const amqp_channel_t ch = syncpoint ? kTx : kConfirm;
  Call call(*this, deadline());
  if (Status st = ensure(ch); !st.ok()) return st;
  // Kept messages left the queue earlier than what is in it now, so they go first. Success with
  // out empty means there was no message.
  if (take_kept(queue, ch, out)) return {};
  return basic_get(ch, queue, out);
}

// Starts a consumer with acknowledgements on and a tag chosen by the broker. The caller holds the
// Call and has ensured the channel.
Status Connection::consume(amqp_channel_t ch, const std::string& queue, bool exclusive,
                           const amqp_table_t& arguments, std::string& tag) {
  auto* ok =
      amqp_basic_consume(state_, ch, bytes_of(queue), amqp_empty_bytes, 0, 0, exclusive, arguments);
  if (!ok) return rpc_failed(ch, "waiting on " + queue);
  tag = text_of(ok->consumer_tag);
  // Registered before the drain below, so that a delivery that came with the answer finds its
  // consumer.
  Consumer& c = consumers_[tag];
  c.queue = queue;
  c.channel = ch;
  // A message may have come along with the consume's answer.
  return drain_queued();
}

// Ends a consumer without losing what it had received: deliveries not yet taken move to kept_,
// still unacknowledged, and later gets find them there. An unknown tag is a success.
Status Connection::cancel(const std::string& tag) {
  auto it = consumers_.find(tag);
  if (it == consumers_.end()) return {};  // its channel closed meanwhile
  const amqp_channel_t ch = it->second.channel;
  // A consumer the broker has already cancelled needs no cancel from this side, only the clearing
  // up below.
  if (!it->second.cancelled) {
    if (!amqp_basic_cancel(state_, ch, bytes_of(tag))) return rpc_failed(ch, "ending a wait");
    // What arrived before the broker's answer was queued meanwhile.
    if (Status st = drain_queued(); !st.ok()) return st;
  }
  // Looked up again because draining may have handled a channel close that removed the consumer,
  // leaving the old iterator dangling.
  it = consumers_.find(tag);
  if (it == consumers_.end()) return {};
  for (Delivery& d : it->second.ready) kept_.push_back(std::move(d));
  consumers_.erase(it);
  return {};
}

// Tries the cheap sources first, kept messages and then a plain get, and only then sets up a
// consumer for the length of the wait. It returns at most one message; others the consumer
// received go to kept_ through cancel. A wait that runs out is a success with out empty.
Status Connection::get_wait(const std::string& queue, bool syncpoint, bool exclusive,
                            std::chrono::milliseconds wait, std::optional<Delivery>& out) {
  out.reset();
  if (Status st = usable(); !st.ok()) return st;
  const amqp_channel_t ch = syncpoint ? kTx : kConfirm;
  std::string tag;
  {
    // This Call ends with the braces, before the long wait, and a new one begins for the cancel.
    Call call(*this, deadline());
    if (Status st = ensure(ch); !st.ok()) return st;
    if (take_kept(queue, ch, out)) return {};
    // A message already there needs no consumer; an exclusive wait must ask
    // for its consumer to learn whether it may have one.
    if (!exclusive) {
      if (Status st = basic_get(ch, queue, out); !st.ok() || out) return st;
    }
    if (Status st = consume(ch, queue, exclusive, amqp_empty_table, tag); !st.ok()) return st;
  }
  if (Status st = await_delivery(ch, tag, wait); !st.ok()) return st;
  auto it = consumers_.find(tag);
  // Read now because cancel erases the consumer, and with it the knowledge that the broker had
  // ended it.
  const bool deleted = it != consumers_.end() && it->second.cancelled;
  if (it != consumers_.end() && !it->second.ready.empty()) {
    out = std::move(it->second.ready.front());
    it->second.ready.pop_front();
    if (ch == kTx) tx_work_ = true;
  }
  Call call(*this, deadline());
  if (Status st = cancel(tag); !st.ok()) return st;
  // A message that arrived before the deletion is still handed over; the deletion is reported only
  // when there is none.
  if (deleted && !out)
    return Status::failed(KZRC_OBJECT_DELETED, "queue " + queue + " was deleted while waiting");
  return {};
}

// Waits until the consumer tag has a delivery, is cancelled or its channel
// is lost, or the wait ends. Not bounded by the watchdog: nothing is owed by
// the broker then, and a dead link shows through TCP keepalive.
Status Connection::await_delivery(amqp_channel_t ch, const std::string& tag,
                                  std::chrono::milliseconds wait) {
  // Remembered so that a channel closed and reopened during the wait is noticed even though it is
  // open again.
  const uint32_t generation = channels_[ch].generation;
  auto ready = [&] {
    auto it = consumers_.find(tag);
    return it == consumers_.end() || it->second.cancelled || !it->second.ready.empty() ||
           channels_[ch].generation != generation || broken_;
  };
  bool timed_out = false;
  // A negative wait has no end; zero makes the deadline the present moment.
  const Deadline until = wait.count() < 0 ? Deadline::max() : Clock::now() + wait;
  // The timeout is not passed on: callers recognise it by finding no delivery.
  if (Status st = pump_until(until, ready, timed_out); !st.ok()) return st;
  if (!channels_[ch].open || channels_[ch].generation != generation) return channels_[ch].closed;
  return {};
}

// Like get_wait, but the consumer outlives the call and serves the next one for the same queue,
// sparing a consume and a cancel per message. It works on kConfirm only, so its messages are never
// part of a unit of work. exclusive counts only when a consumer is started.
Status Connection::get_standing(const std::string& queue, bool exclusive,
                                std::chrono::milliseconds wait, std::optional<Delivery>& out) {
  out.reset();
  if (Status st = usable(); !st.ok()) return st;
  const amqp_channel_t ch = kConfirm;
  // A reference into the map, so the tag that consume fills in is remembered for the next call.
  std::string& tag = standing_[queue];
  {
    Call call(*this, deadline());
    if (Status st = ensure(ch); !st.ok()) return st;
    if (take_kept(queue, ch, out)) return {};
    auto it = consumers_.find(tag);
    // No consumer is found on the first call, when the tag is empty, or after its channel closed.
    // A cancelled one gets no more deliveries and is replaced.
    if (it == consumers_.end() || it->second.cancelled) {
      if (it != consumers_.end()) consumers_.erase(it);
      tag.clear();
      if (Status st = consume(ch, queue, exclusive, amqp_empty_table, tag); !st.ok()) return st;
    }
  }
  if (Status st = await_delivery(ch, tag, wait); !st.ok()) return st;
  auto it = consumers_.find(tag);
  if (it == consumers_.end()) return {};
  if (!it->second.ready.empty()) {
    out = std::move(it->second.ready.front());
    it->second.ready.pop_front();
  }
  // The queue is gone. Messages already received are kept for the following calls, and deletion is
  // reported only if this call has none to return.
  if (it->second.cancelled) {
    for (Delivery& d : it->second.ready) kept_.push_back(std::move(d));
    consumers_.erase(it);
    if (!out)
      return Status::failed(KZRC_OBJECT_DELETED, "queue " + queue + " was deleted while waiting");
  }
  return {};
}

bool Connection::holds(const Delivery& d) const {
  const ChannelState& c = channels_[channel_of(d)];
  return !broken_ && c.open && c.generation == d.generation;
}

Status Connection::ack(const Delivery& d) {
  if (Status st = usable(); !st.ok()) return st;
  const amqp_channel_t ch = channel_of(d);
  if (!holds(d))
    return Status::failed(KZRC_BACKED_OUT,
                          "the message went back to " + d.queue + " when its channel closed");
  Call call(*this, deadline());
  amqp_basic_ack_t m{};
  m.delivery_tag = d.tag;
  return send(ch, AMQP_BASIC_ACK_METHOD, &m, "removing a message from " + d.queue);
}

Status Connection::reject(const Delivery& d, bool requeue) {
  if (Status st = usable(); !st.ok()) return st;
  const amqp_channel_t ch = channel_of(d);
  if (!holds(d)) return {};  // back already
  Call call(*this, deadline());
  amqp_basic_reject_t m{};
  m.delivery_tag = d.tag;
  m.requeue = requeue;
  return send(ch, AMQP_BASIC_REJECT_METHOD, &m, "giving back a message to " + d.queue);
}

Status Connection::commit() {
  if (Status st = usable(); !st.ok()) return st;
  const std::vector<HeldPut> puts = std::exchange(held_, {});
  held_bytes_ = 0;
  if (tx_lost_) {
    Status lost = *tx_lost_;
    tx_lost_.reset();
    tx_work_ = false;
    return Status::failed(KZRC_BACKED_OUT, "the unit of work was lost: " + lost.text());
  }
  if (puts.empty() && !tx_work_) return {};
  Call call(*this, deadline());
  // The puts first: a get committed before a put that is then refused would
  // lose what the get took; the other way a failed commit of the gets gives
  // them again.
  if (!puts.empty()) {
    Status st = publish_held(puts);
    if (!st.ok()) {
      if (broken_) return st;
      tx_work_ = false;
      if (Status back = discard_gets(); !back.ok()) return back;
      return st.reason() == KZRC_BACKED_OUT
                 ? st
                 : Status::failed(KZRC_BACKED_OUT, "the unit of work was backed out: " + st.text());
    }
  }
  if (!tx_work_) return {};
  tx_work_ = false;
  if (Status st = ensure(kTx); !st.ok()) return st;
  if (!amqp_tx_commit(state_, kTx)) {
    Status st = rpc_failed(kTx, "committing");
    tx_lost_.reset();
    if (broken_) return st;
    return Status::failed(KZRC_BACKED_OUT, "the gets of the unit of work are backed out (" +
                                               st.text() + "); its puts stay");
  }
  return drain_queued();
}

Status Connection::discard_gets() {
  ChannelState& c = channels_[kTx];
  if (!c.open) return {};
  // A rollback leaves what was got delivered but unacknowledged; closing the
  // channel is what gives it back to its queues.
  if (amqp_rpc_reply_t r = amqp_channel_close(state_, kTx, AMQP_REPLY_SUCCESS);
      r.reply_type != AMQP_RESPONSE_NORMAL)
    return reply_failed(kTx, r, "backing out");
  c.open = false;
  std::erase_if(kept_, [](const Delivery& d) { return d.syncpoint; });
  return ensure(kTx);
}

Status Connection::rollback() {
  if (Status st = usable(); !st.ok()) return st;
  tx_lost_.reset();
  const bool held = !held_.empty();
  held_.clear();
  held_bytes_ = 0;
  if (!tx_work_ && !held) return {};
  tx_work_ = false;
  Call call(*this, deadline());
  return discard_gets();
}

Status Connection::append(const std::string& stream, std::string_view body) {
  if (Status st = usable(); !st.ok()) return st;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  // Who wrote it, as the broker checks: readers may take some entries from
  // one writer only (Catalog::authority_writer).
  if (!user_.empty()) {
    props._flags |= AMQP_BASIC_USER_ID_FLAG;
    props.user_id = amqp_bytes_t{user_.size(), const_cast<char*>(user_.data())};
  }
  Call call(*this, deadline());
  return publish_confirmed(stream, props, body);
}

// The lock is an exclusive consumer: while it exists the broker refuses any other on the queue. It
// is held until unlock or until the channel or connection ends.
Status Connection::lock(const std::string& queue, std::string& tag) {
  // The queue stays once made: it is declared only when the consume finds
  // none, which spares a round trip at every lock.
  for (int attempt = 0;; ++attempt) {
    Status st;
    {
      Call call(*this, deadline());
      // Needed in each round, as the broker closes a channel on which a consume names a missing
      // queue.
      if (st = ensure(kLock); !st.ok()) return st;
      st = consume(kLock, queue, true, amqp_empty_table, tag);
    }
    // At most two rounds: consume finds no queue, declare makes it, and the second consume's
    // status is final whatever it is.
    if (st.reason() != KZRC_UNKNOWN_OBJECT_NAME || attempt > 0) return st;
    QueueDeclaration decl;
    decl.name = queue;
    decl.durable = false;
    if (st = declare(decl); !st.ok()) return st;
  }
}

// If the lock was already lost with its channel, the tag is unknown and this still succeeds.
Status Connection::unlock(const std::string& tag) {
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  return cancel(tag);
}

// The first -1 starts at the last chunk of the stream; the second sets no offset to reach, so
// reading stops when nothing more is at hand.
Status Connection::read_tail(const std::string& stream, std::chrono::milliseconds wait,
                             std::vector<StreamRecord>& out) {
  return read_records(stream, -1, -1, wait, out);
}

// from is raised to 0 because a negative value would mean the tail. until is inclusive, and
// records past it may be returned too.
Status Connection::read_range(const std::string& stream, int64_t from, int64_t until,
                              std::chrono::milliseconds wait, std::vector<StreamRecord>& out) {
  return read_records(stream, std::max<int64_t>(from, 0), until, wait, out);
}

Status Connection::read_records(const std::string& stream, int64_t from, int64_t until,
                                std::chrono::milliseconds wait, std::vector<StreamRecord>& out) {
  out.clear();
  if (Status st = usable(); !st.ok()) return st;
  static const std::string kLast = "last";
  FieldTable args;
  if (from < 0) args.text("x-stream-offset", kLast);
  else args.int64("x-stream-offset", from);
  std::string tag;
  {
    Call call(*this, deadline());
    if (Status st = ensure(kAdmin); !st.ok()) return st;
    if (Status st = consume(kAdmin, stream, false, args.get(), tag); !st.ok()) return st;
  }
  const uint32_t generation = channels_[kAdmin].generation;
  auto gone = [&] {
    auto it = consumers_.find(tag);
    return it == consumers_.end() || it->second.cancelled ||
           channels_[kAdmin].generation != generation || broken_;
  };
  auto first = [&] { return gone() || !consumers_[tag].ready.empty(); };

  // Like a waiting get, the wait for the first record owes nothing, but
  // while a connect tries this node it ends with the node's share.
  bool timed_out = false;
  const Deadline wait_end = Clock::now() + wait;
  if (Status st = pump_until(std::min(wait_end, share_end_), first, timed_out); !st.ok())
    return st;
  if (timed_out && share_end_ < wait_end)
    return fail(Status::failed(KZRC_SERVER_TIMEOUT, "reading " + stream + ": " + no_answer()));
  if (!channels_[kAdmin].open || channels_[kAdmin].generation != generation)
    return channels_[kAdmin].closed;
  Call call(*this, deadline());
  // Records are acknowledged as they come, or they would count against the
  // channel's prefetch and a long read would stall.
  uint64_t acked = 0, last_tag = 0;
  auto take = [&]() -> Status {
    auto it = consumers_.find(tag);
    if (it == consumers_.end()) return {};
    for (Delivery& d : it->second.ready) {
      out.push_back(StreamRecord{d.stream_offset, std::move(d.body), std::move(d.user_id)});
      last_tag = std::max(last_tag, d.tag);
    }
    it->second.ready.clear();
    if (last_tag == acked || channels_[kAdmin].generation != generation) return {};
    amqp_basic_ack_t m{};
    m.delivery_tag = acked = last_tag;
    m.multiple = 1;
    return send(kAdmin, AMQP_BASIC_ACK_METHOD, &m, "reading " + stream);
  };
  auto reached = [&] { return !out.empty() && out.back().offset >= until; };
  if (out.empty() && !timed_out) {
    if (Status st = take(); !st.ok()) return st;
  }
  if (until < 0) {
    // The rest of the chunk follows at once; take what is there already.
    for (timed_out = false; !timed_out && !gone();) {
      if (Status st = pump(Clock::now(), timed_out); !st.ok()) return st;
    }
  } else {
    while (!reached() && !gone()) {
      if (Status st = pump(deadline(), timed_out); !st.ok()) return st;
      if (timed_out)
        return fail(Status::failed(KZRC_SERVER_TIMEOUT, "reading " + stream + " timed out"));
      if (Status st = take(); !st.ok()) return st;
    }
  }
  auto it = consumers_.find(tag);
  if (it != consumers_.end() && !it->second.cancelled) {
    if (!amqp_basic_cancel(state_, kAdmin, bytes_of(tag)))
      return rpc_failed(kAdmin, "reading " + stream);
    if (Status st = drain_queued(); !st.ok()) return st;
  }
  Status st = take();
  consumers_.erase(tag);
  return st;
}

}  // namespace kz::broker::amqp
