// Queue operations, on the administration channel.
#include "broker/amqp/connection.h"

#include "broker/amqp/field_table.h"

namespace kzamqp {

using kz::Status;

namespace {

// The x- arguments of a declare.
void arguments_of(const QueueSpec& spec, FieldTable& args) {
  args.text("x-queue-type", kQueueKindNames[static_cast<int>(spec.kind)]);
  if (spec.max_length >= 0) {
    args.int64("x-max-length", spec.max_length);
    args.text("x-overflow", "reject-publish");
  }
  if (spec.max_priority > 0) args.int64("x-max-priority", spec.max_priority);
  if (spec.single_active_consumer) args.boolean("x-single-active-consumer", true);
  if (spec.max_length_bytes >= 0) args.int64("x-max-length-bytes", spec.max_length_bytes);
  if (spec.segment_bytes >= 0) args.int64("x-stream-max-segment-size-bytes", spec.segment_bytes);
}

// The broker answers these with a channel error only after a round trip,
// and quorum queues that way not at all for some: refuse them here.
Status check_spec(const QueueSpec& spec) {
  if (spec.name.empty() || spec.name.size() > 255)
    return Status::failed(KZRC_UNKNOWN_OBJECT_NAME, "a queue name is 1 to 255 bytes");
  if (spec.kind == QueueKind::Classic) return {};
  const char* kind = spec.kind == QueueKind::Quorum ? "quorum queue" : "stream";
  if (!spec.durable || spec.exclusive || spec.auto_delete)
    return Status::failed(KZRC_NOT_SUPPORTED, std::string("a ") + kind +
                                                  " is always durable, never exclusive or auto-delete");
  if (spec.max_priority > 0)
    return Status::failed(KZRC_NOT_SUPPORTED, std::string("a ") + kind + " has no priorities");
  return {};
}

}  // namespace

Status Connection::inspect(const std::string& queue, QueueInfo& out) {
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  if (Status st = ensure(kAdmin); !st.ok()) return st;
  auto* ok = amqp_queue_declare(state_, kAdmin, bytes_of(queue), 1, 0, 0, 0, amqp_empty_table);
  if (!ok) return rpc_failed(kAdmin, "looking up queue " + queue);
  out.depth = ok->message_count;
  out.consumers = ok->consumer_count;
  return {};
}

Status Connection::declare(const QueueSpec& spec, QueueInfo* out) {
  if (Status st = check_spec(spec); !st.ok()) return st;
  if (Status st = usable(); !st.ok()) return st;
  Call call(*this, deadline());
  if (Status st = ensure(kAdmin); !st.ok()) return st;
  FieldTable args;
  arguments_of(spec, args);
  auto* ok = amqp_queue_declare(state_, kAdmin, bytes_of(spec.name), 0, spec.durable,
                                spec.exclusive, spec.auto_delete, args.get());
  if (!ok) return rpc_failed(kAdmin, "declaring queue " + spec.name);
  if (out) *out = QueueInfo{ok->message_count, ok->consumer_count};
  return {};
}

Status Connection::remove(const std::string& queue, QueueKind kind, bool if_unused, bool if_empty,
                          uint32_t* messages) {
  if (kind != QueueKind::Classic && (if_unused || if_empty)) {
    QueueInfo info;
    Status st = inspect(queue, info);
    if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME) return {};
    if (!st.ok()) return st;
    if (if_unused && info.consumers > 0)
      return Status::failed(KZRC_OBJECT_IN_USE, "queue " + queue + " is in use");
    if (if_empty && info.depth > 0)
      return Status::failed(KZRC_OBJECT_IN_USE, "queue " + queue + " is not empty");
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
  auto* ok = amqp_queue_purge(state_, kAdmin, bytes_of(queue));
  if (!ok) return rpc_failed(kAdmin, "clearing queue " + queue);
  if (messages) *messages = ok->message_count;
  return {};
}

}  // namespace kzamqp
