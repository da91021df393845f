// Queue operations, on the administration channel.
#include "broker/amqp/connection.h"
#include "broker/amqp/field_table.h"

namespace kz::broker::amqp {

using kz::Status;

namespace {

// The x- arguments of a declare.
void arguments_of(const QueueDeclaration& decl, FieldTable& args) {
  args.text("x-queue-type", kQueueKindNames[static_cast<int>(decl.kind)]);
  if (decl.max_length >= 0) {
    args.int64("x-max-length", decl.max_length);
    args.text("x-overflow", "reject-publish");
  }
  if (decl.max_priority > 0) {
    args.int64("x-max-priority", decl.max_priority);
    // A priority queue is a queue per priority, which the second version of
    // the classic queue's store makes faster (docs/kzic.md, the KZPUT row).
    args.int64("x-queue-version", 2);
  }
  if (decl.single_active_consumer) args.boolean("x-single-active-consumer", true);
  if (decl.max_length_bytes >= 0) args.int64("x-max-length-bytes", decl.max_length_bytes);
  if (decl.segment_bytes >= 0) args.int64("x-stream-max-segment-size-bytes", decl.segment_bytes);
  // Not one of the broker's own arguments: kept, and not compared when the
  // queue is declared again.
  if (decl.defined) args.boolean("kz-defined", true);
}

// The broker answers these with a channel error only after a round trip,
// and quorum queues that way not at all for some: refuse them here.
Status check_declaration(const QueueDeclaration& decl) {
  if (decl.name.empty() || decl.name.size() > 255)
    return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "a queue name is 1 to 255 bytes");
  // Classic queues may be transient, exclusive, auto-delete or prioritised, so only their name is
  // checked.
  if (decl.kind == QueueKind::Classic) return {};
  const char* kind = decl.kind == QueueKind::Quorum ? "quorum queue" : "stream";
  if (!decl.durable || decl.exclusive || decl.auto_delete)
    return Status::failed(
        KZRC_NOT_SUPPORTED,
        std::string("a ") + kind + " is always durable, never exclusive or auto-delete");
  if (decl.max_priority > 0)
    return Status::failed(KZRC_NOT_SUPPORTED, std::string("a ") + kind + " has no priorities");
  return {};
}

}  // namespace

Status Connection::inspect(const std::string& queue, QueueInfo& out) {
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  if (Status st = ensure(kInspect); !st.ok()) return st;
  // The 1 makes the declare passive: it looks the queue up and creates nothing. A missing queue is
  // answered by closing the channel, so lookups run on one apart from kAdmin.
  auto* ok = amqp_queue_declare(state_, kInspect, bytes_of(queue), 1, 0, 0, 0, amqp_empty_table);
  if (!ok) return rpc_failed(kInspect, "looking up queue " + queue);
  // Counts the messages ready for delivery; those delivered but not yet acknowledged are not in
  // it.
  out.depth = ok->message_count;
  out.consumers = ok->consumer_count;
  return {};
}

Status Connection::declare(const QueueDeclaration& decl, QueueInfo* out) {
  if (Status st = check_declaration(decl); !st.ok()) return st;
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  if (Status st = ensure(kAdmin); !st.ok()) return st;
  FieldTable args;
  arguments_of(decl, args);
  // Declaring an existing queue again with equal settings succeeds and returns its counts. With
  // different settings the broker answers "inequivalent arg", which becomes
  // KZRC_OBJECT_ALREADY_EXISTS.
  auto* ok = amqp_queue_declare(state_, kAdmin, bytes_of(decl.name), 0, decl.durable,
                                decl.exclusive, decl.auto_delete, args.get());
  if (!ok) return rpc_failed(kAdmin, "declaring queue " + decl.name);
  if (out) *out = QueueInfo{ok->message_count, ok->consumer_count};
  return {};
}

Status Connection::remove(const std::string& queue, QueueKind kind, bool if_unused, bool if_empty,
                          uint32_t* messages) {
  // For quorum queues and streams the two conditions are tested here against a lookup's counts
  // instead of being sent with the delete. With if_empty and a depth of 3, for example, the result
  // is KZRC_OBJECT_IN_USE and no delete is sent. The lookup comes before this method's own Call,
  // since inspect makes one for itself.
  if (kind != QueueKind::Classic && (if_unused || if_empty)) {
    QueueInfo info;
    Status st = inspect(queue, info);
    // A queue that is already gone counts as removed; *messages then keeps the caller's value.
    if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME) return {};
    if (!st.ok()) return st;
    if (if_unused && info.consumers > 0)
      return Status::failed(KZRC_OBJECT_IN_USE, "queue " + queue + " is in use");
    if (if_empty && info.depth > 0)
      return Status::failed(KZRC_OBJECT_IN_USE, "queue " + queue + " is not empty");
    // Both conditions hold by now, so the delete goes out unconditional.
    if_unused = if_empty = false;
  }
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  if (Status st = ensure(kAdmin); !st.ok()) return st;
  auto* ok = amqp_queue_delete(state_, kAdmin, bytes_of(queue), if_unused, if_empty);
  if (!ok) return rpc_failed(kAdmin, "deleting queue " + queue);
  if (messages) *messages = ok->message_count;
  return {};
}

Status Connection::purge(const std::string& queue, uint32_t* messages) {
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  if (Status st = ensure(kAdmin); !st.ok()) return st;
  // Purging drops only ready messages: deliveries awaiting acknowledgement stay, and the count
  // returned leaves them out.
  auto* ok = amqp_queue_purge(state_, kAdmin, bytes_of(queue));
  if (!ok) return rpc_failed(kAdmin, "clearing queue " + queue);
  if (messages) *messages = ok->message_count;
  return {};
}

}  // namespace kz::broker::amqp
