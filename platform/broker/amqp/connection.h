// A connection to the broker: the login to one virtual host, its channels,
// and the queue and message operations the verbs need, each bounded by the
// connection's timeout. Used by the broker backend and kzbroker. One thread
// at a time (the watchdog's own thread only ever shuts the socket down, the
// heartbeat keeper's only sends a heartbeat between calls).
#ifndef KZ_BROKER_AMQP_CONNECTION_H
#define KZ_BROKER_AMQP_CONNECTION_H

#include <amqp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/amqp/address.h"
#include "broker/amqp/heartbeat.h"
#include "broker/amqp/secret.h"
#include "broker/amqp/watchdog.h"
#include "kzic.h"
#include "wire/status.h"

namespace kz::broker::amqp {

enum class QueueKind { Classic, Quorum, Stream };
// The broker's names for them (x-queue-type), in that order.
inline constexpr const char* kQueueKindNames[] = {"classic", "quorum", "stream"};

// What declare makes. Quorum queues and streams are durable, never
// exclusive or auto-delete, and have no priorities: asked for, those give
// KZRC_NOT_SUPPORTED before anything is sent.
struct QueueDeclaration {
  std::string name;
  QueueKind kind = QueueKind::Classic;
  bool durable = true;
  bool exclusive = false;    // owned by this connection, deleted with it
  bool auto_delete = false;  // deleted when its last consumer goes
  int32_t max_length = -1;   // x-max-length with x-overflow reject-publish; -1 none
  int32_t max_priority = 0;  // x-max-priority; 0 none
  bool single_active_consumer = false;
  int64_t max_length_bytes = -1;  // x-max-length-bytes (streams: retention); -1 none
  int64_t segment_bytes = -1;     // x-stream-max-segment-size-bytes; -1 the broker's
  // Made by a queue manager's DEFINE: the kz-defined argument, which the
  // broker keeps with the queue and shows in its management API.
  bool defined = false;
};

// What one unit of work's puts may hold in the client until its commit (the
// largest message a queue allows fits).
inline constexpr size_t kMaxHeldPuts = 10000;
inline constexpr size_t kMaxHeldBytes = size_t{128} << 20;

// The least a node of a list gets when a connect tries it (but the last,
// which gets what is left): a login and a catalog read take a few
// milliseconds, a loaded machine's a few hundred.
inline constexpr std::chrono::milliseconds kMinNodeShare{1000};

struct QueueInfo {
  uint32_t depth = 0;      // ready messages; those delivered and not acknowledged not counted
  uint32_t consumers = 0;  // consumers now (our waiting gets among them)
};

// A message taken from a queue, not yet acknowledged.
struct Delivery {
  std::string queue;
  KZMD md{};  // every field but StrucId and Version (properties.h)
  // The AMQP user_id in full (md.UserIdentifier holds its first 12
  // characters), which the broker checked against the publisher's login;
  // empty when the message has none.
  std::string user_id;
  std::string body;
  uint64_t tag = 0;
  bool syncpoint = false;   // got on the transaction channel
  uint32_t generation = 0;  // of its channel: once that closed, the broker took it back
  int64_t stream_offset = -1;  // a stream's record: its offset
};

// A record of a stream and its offset there.
struct StreamRecord {
  int64_t offset = -1;
  std::string body;
  // Its AMQP user_id, which the broker checked against the publisher's
  // login (append sets the connection's); empty: none.
  std::string user_id;
};

struct ConnectOptions {
  std::chrono::milliseconds timeout{30000};
  std::string client_name;  // the connection's name in the broker's tools
  // When the whole open must have ended (a caller that opens again after a
  // failure gives each open what is left); none: the timeout from its start.
  std::optional<Deadline> until;
  // The heartbeat interval asked at login (the broker's own, if shorter,
  // wins); 0 none, TCP keepalive only. With one, the broker ends the
  // connection of a process that stops for two to three intervals, and a
  // keeper thread sends the heartbeats between calls.
  std::chrono::seconds heartbeat{0};
  // amqp:// to a node beyond loopback, the password in the clear (tls.h).
  bool allow_plain = false;
};

class Connection;
// What a node must do after the login to count as serving (the broker
// backend reads the catalog there), inside the node's share of the time.
using NodeCheck = std::function<kz::Status(Connection& c)>;

// A call that runs out of the timeout gives KZRC_SERVER_TIMEOUT, one that
// finds the connection ended KZRC_CONNECTION_BROKEN, and every call after
// either KZRC_CONNECTION_BROKEN. A refusal that closes a channel (a missing
// queue, say) costs only that call: the channel opens again on its next use.
class Connection {
  struct Key {};

 public:
  // Tries the address's nodes in turn, the whole within the timeout: each
  // node gets its share (the time left over the nodes left, at least
  // kMinNodeShare), the last node all that is left. A node that does not
  // log in, or logs in and fails check with a reason of a node that cannot
  // serve (node_down), within its share is counted down and the next one
  // tried. The process remembers, per node list, where to start: the node
  // that served last, or the one after the first node tried when that one
  // failed. A refused
  // login (KZRC_NOT_AUTHORIZED), an unknown virtual host
  // (KZRC_QMGR_NAME_UNKNOWN) or any other failure of check ends the search:
  // the nodes of a cluster share them. No node answering gives
  // KZRC_QMGR_NOT_AVAILABLE; every node that answered failing check, the
  // last one's failure.
  // Over amqps:// the node's certificate is checked (tls.h; a refused one is
  // KZRC_NOT_AUTHORIZED), and an empty password with a client certificate
  // logs in by the certificate (SASL EXTERNAL). An amqp:// node beyond
  // loopback is refused with KZRC_NOT_AUTHORIZED before anything is sent,
  // unless options.allow_plain.
  static kz::Status open(const BrokerAddress& address, const std::string& vhost,
                         const Secret& password, const ConnectOptions& options,
                         std::unique_ptr<Connection>& out, const NodeCheck& check = {});
  // A failure that says the node cannot serve now, where another node may.
  static bool node_down(const kz::Status& st);

  explicit Connection(Key, const ConnectOptions& options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes politely, within the timeout; messages still unacknowledged go
  // back to their queues.
  ~Connection();

  const std::string& user() const { return user_; }
  const std::string& client_name() const { return client_name_; }
  const std::string& vhost() const { return vhost_; }
  const Node& node() const { return node_; }
  // The broker's cluster_name (a single node's is its node name by default).
  const std::string& cluster_name() const { return cluster_name_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool broken() const { return broken_; }
  // Whether d's channel is still the one it came on: if not, the broker
  // has taken d back.
  bool holds(const Delivery& d) const;

  // ---- Queues (on their own channel: a refusal costs the others nothing)
  // Whether the queue exists (KZRC_UNKNOWN_OBJECT_NAME if not), its depth
  // and consumer count. KZRC_OBJECT_IN_USE for another connection's
  // exclusive queue.
  kz::Status inspect(const std::string& queue, QueueInfo& out);
  // Creates the queue, or checks that it exists as asked
  // (KZRC_OBJECT_ALREADY_EXISTS when it exists with other arguments).
  kz::Status declare(const QueueDeclaration& decl, QueueInfo* out = nullptr);
  // With if_unused / if_empty, KZRC_OBJECT_IN_USE when the queue has
  // consumers / messages (the text says which). Quorum queues refuse both
  // flags, closing the whole connection, so for them the layer looks first
  // and then deletes: a consumer or message arriving in between is not
  // seen. A missing queue is not an error. messages: how many went with it.
  kz::Status remove(const std::string& queue, QueueKind kind, bool if_unused, bool if_empty,
                    uint32_t* messages = nullptr);
  kz::Status purge(const std::string& queue, uint32_t* messages = nullptr);

  // ---- Messages
  // Outside syncpoint: publishes with mandatory on the confirm channel and
  // waits for the confirm. A message the broker returns (no such queue)
  // fails with KZRC_UNKNOWN_OBJECT_NAME although the broker confirms it
  // afterwards; a refused one (queue full) KZRC_Q_FULL; either for a queue
  // whose node is down KZRC_QMGR_NOT_AVAILABLE; one over the broker's size
  // limit KZRC_MSG_TOO_BIG_FOR_Q. Under syncpoint: held here until the
  // commit, which publishes it; past kMaxHeldPuts or kMaxHeldBytes
  // KZRC_RESOURCE_PROBLEM, the unit of work as it was.
  kz::Status put(const std::string& queue, const KZMD& md, std::string_view body, bool syncpoint);
  // The first message, without waiting; none: out empty and ok. Under
  // syncpoint, on the transaction channel.
  kz::Status get(const std::string& queue, bool syncpoint, std::optional<Delivery>& out);
  // Waits up to wait (negative: as long as the connection lives) for a
  // message: a plain get first, then a consumer with prefetch 1, cancelled
  // afterwards; a message that races the cancel is kept for the next get of
  // that queue. exclusive asks for an exclusive consumer, at once (classic
  // queues refuse it while another consumer exists: KZRC_OBJECT_IN_USE;
  // quorum queues ignore the flag). A queue deleted meanwhile gives
  // KZRC_OBJECT_DELETED.
  kz::Status get_wait(const std::string& queue, bool syncpoint, bool exclusive,
                      std::chrono::milliseconds wait, std::optional<Delivery>& out);
  // The same outside syncpoint with the consumer kept between calls (a
  // server's loop over its request queue): no consume and cancel per
  // message. At most one message arrives meanwhile (prefetch 1); a closed
  // channel or a deleted queue makes a new consumer at the next call.
  kz::Status get_standing(const std::string& queue, bool exclusive,
                          std::chrono::milliseconds wait, std::optional<Delivery>& out);
  // Acknowledges (removes) or rejects a delivery. Under syncpoint both take
  // effect at commit, so a syncpoint get is acknowledged at once. A delivery whose channel has
  // closed since is already back on its queue: KZRC_BACKED_OUT.
  kz::Status ack(const Delivery& d);
  kz::Status reject(const Delivery& d, bool requeue);
  // Closes the confirm channel, to open afresh on its next use: the broker's
  // client of a quorum queue inside a channel can hold on to a leader that
  // was lost and refuse every later message there, while a new channel
  // reaches the new leader. Deliveries got outside syncpoint and not yet
  // acknowledged go back to their queues.
  kz::Status renew_confirm_channel();
  // Ends the unit of work: publishes its puts on the confirm channel and
  // waits for every confirm, then commits its gets on the transaction
  // channel. (In an AMQP transaction a quorum queue at its limit drops a
  // message and still answers the commit ok.) KZRC_BACKED_OUT when the unit
  // was lost (its channel closed), a put was refused (a queue full or not
  // available), came back (no such queue) or went with a closed channel, or
  // the gets' commit failed: then the gets go back to their queues, and the
  // puts the broker took stay (it gives no atomicity across messages).
  kz::Status commit();
  // Discards the unit's puts, and its gets go back to their queues.
  kz::Status rollback();

  // ---- Locks (the catalog's writers)
  // Holds the transient classic queue `queue` (made when missing) as a lock:
  // an exclusive consumer on it, which the broker drops with this
  // connection; a queue on a node that is lost goes with that node and is
  // made again on another. KZRC_OBJECT_IN_USE while another connection holds
  // it (or owns the queue). tag: to give it back with unlock.
  kz::Status lock(const std::string& queue, std::string& tag);
  kz::Status unlock(const std::string& tag);
  // Whether the lock of tag is still held, after a round trip on its
  // channel (so that a cancel the broker sent before, because another
  // connection deleted the queue, has come in): KZRC_OBJECT_IN_USE if not.
  kz::Status held(const std::string& tag);

  // ---- Streams (the catalog)
  // Publishes one persistent record, confirmed.
  kz::Status append(const std::string& stream, std::string_view body);
  // The records of the stream's last chunk, oldest first; waits up to wait
  // for the first. None in that time: out empty and ok.
  kz::Status read_tail(const std::string& stream, std::chrono::milliseconds wait,
                       std::vector<StreamRecord>& out);
  // The records from offset from (or the oldest the stream still holds)
  // through offset until at least, oldest first; waits up to wait for the
  // first. Records after until that came in the same chunk are kept.
  kz::Status read_range(const std::string& stream, int64_t from, int64_t until,
                        std::chrono::milliseconds wait, std::vector<StreamRecord>& out);

 private:
  // One public operation: bounded by the timeout, and rabbitmq-c's frame
  // memory given back when it ends. Not nested: one guard at a time.
  class Call {
   public:
    Call(Connection& c, Deadline d) : c_(c), use_(c.in_use_), guard_(c.watchdog_, c.fd_, d) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (c_.state_) amqp_maybe_release_buffers(c_.state_);
    }

   private:
    Connection& c_;
    std::lock_guard<std::recursive_mutex> use_;
    Watchdog::Guard guard_;
  };
  // The catalog's lock and the looks at queues have channels of their own:
  // a look at a queue that is not there costs the broker's channel, which
  // must take neither the lock's consumer nor a stream read with it.
  enum Channel : amqp_channel_t {
    kConfirm = 1,
    kTx = 2,
    kAdmin = 3,
    kLock = 4,
    kInspect = 5,
    kChannels = 6
  };
  struct ChannelState {
    bool open = false;
    uint32_t generation = 0;
    uint64_t published = 0;              // confirm channel: sequence of the last publish
    uint64_t confirmed = 0;              // ... and the highest confirmed
    bool nacked = false;                 // ... the last confirm was a refusal
    std::optional<kz::Status> returned;  // a message came back (basic.return)
    kz::Status closed;                   // why the broker closed it last
  };
  // A message arriving in frames: its method, then header, then body.
  struct Incoming {
    enum class Kind { None, Deliver, Return, GetOk } kind = Kind::None;
    std::string consumer;
    uint64_t tag = 0;
    bool redelivered = false;
    int64_t stream_offset = -1;
    uint16_t reply_code = 0;
    std::string reply_text;
    KZMD md{};
    std::string user_id;
    uint64_t size = 0;
    std::string body;
  };
  // A put under syncpoint, waiting for its commit.
  struct HeldPut {
    std::string queue;
    KZMD md{};
    std::string body;
  };
  // The confirm channel's answers to a commit's puts, from sequence first on.
  struct Batch {
    enum class Answer : uint8_t { Pending, Taken, Refused };
    bool active = false;
    uint64_t first = 0;
    std::vector<Answer> answers;
    size_t pending = 0;
    size_t returned = 0;
    void settle(uint64_t tag, bool multiple, bool taken);
  };
  struct Consumer {
    std::string queue;
    amqp_channel_t channel = 0;
    bool cancelled = false;  // by the broker: the queue went away
    std::deque<Delivery> ready;
  };
  enum class GetResult { Waiting, Empty, Got };

  kz::Status login(const Node& node, const std::string& vhost, const std::string& user,
                   const Secret& password);
  void close_state();
  // A call's deadline: the timeout from now, within the node's share while
  // open tries it.
  Deadline deadline() const { return std::min(Clock::now() + timeout_, share_end_); }
  // One heartbeat frame, on the keeper's thread, when the socket takes it now.
  void beat();

  std::string no_answer() const;
  kz::Status usable() const;
  kz::Status fail(kz::Status st);
  kz::Status lost(int library_status, const std::string& what);
  // After a rabbitmq-c call that failed: the status, the channel or the
  // connection marked closed as the broker said.
  kz::Status rpc_failed(amqp_channel_t ch, const std::string& what);
  kz::Status reply_failed(amqp_channel_t ch, const amqp_rpc_reply_t& r, const std::string& what);
  kz::Status channel_closed(amqp_channel_t ch, uint16_t code, const std::string& text);
  // The channel marked closed (for why), and what this side kept of it dropped.
  void forget_channel(amqp_channel_t ch, const kz::Status& why);
  kz::Status ensure(amqp_channel_t ch);
  kz::Status send(amqp_channel_t ch, amqp_method_number_t id, void* method,
                  const std::string& what);

  // Reads and acts on one frame, queued ones first; timed_out when none
  // came before d.
  kz::Status pump(Deadline d, bool& timed_out);
  kz::Status on_method(amqp_channel_t ch, const amqp_method_t& m);
  kz::Status on_content_done(amqp_channel_t ch);
  // Pumps until done() or d; timed_out when d came first.
  kz::Status pump_until(Deadline d, const std::function<bool()>& done, bool& timed_out);
  // Until the consumer tag has a delivery or is cancelled, its channel is
  // lost, or the wait ends (a negative wait: no end).
  kz::Status await_delivery(amqp_channel_t ch, const std::string& tag,
                            std::chrono::milliseconds wait);
  // Pumps until done(); d passing first is KZRC_SERVER_TIMEOUT.
  kz::Status await(Deadline d, const std::function<bool()>& done, const std::string& what);
  // Handles the frames rabbitmq-c queued while it waited for a reply.
  kz::Status drain_queued();

  kz::Status publish(amqp_channel_t ch, const std::string& queue,
                     const amqp_basic_properties_t& props, std::string_view body);
  kz::Status publish_confirmed(const std::string& queue, const amqp_basic_properties_t& props,
                               std::string_view body);
  // The commit's puts, each confirmed; ok when the broker took them all,
  // else KZRC_BACKED_OUT saying what it did not take (or the connection's end).
  kz::Status publish_held(const std::vector<HeldPut>& puts);
  // Closes the transaction channel: what was got on it goes back to its queues.
  kz::Status discard_gets();
  kz::Status basic_get(amqp_channel_t ch, const std::string& queue, std::optional<Delivery>& out);
  kz::Status consume(amqp_channel_t ch, const std::string& queue, bool exclusive,
                     const amqp_table_t& arguments, std::string& tag);
  // Deliveries that raced the cancel are kept for the next get.
  kz::Status cancel(const std::string& tag);
  // A stream read from offset (a number, or "last" when negative) through
  // until (negative: what has come once the first record is there).
  kz::Status read_records(const std::string& stream, int64_t from, int64_t until,
                          std::chrono::milliseconds wait, std::vector<StreamRecord>& out);
  static amqp_channel_t channel_of(const Delivery& d) { return d.syncpoint ? kTx : kConfirm; }
  bool take_kept(const std::string& queue, amqp_channel_t ch, std::optional<Delivery>& out);
  Delivery delivery_of(amqp_channel_t ch, Incoming& in, const std::string& queue);

  std::chrono::milliseconds timeout_;
  Deadline share_end_ = Deadline::max();     // while open tries this node
  std::chrono::milliseconds share_{0};       // ... its share, for the texts
  std::chrono::seconds heartbeat_;
  std::string client_name_;
  bool allow_plain_;
  int tls_verify_error_ = 0;  // a refusal of the node's certificate, from its handshake
  std::string user_, vhost_, cluster_name_;
  Node node_;
  Watchdog watchdog_;
  amqp_connection_state_t state_ = nullptr;
  int fd_ = -1;
  bool broken_ = false;
  std::string broken_text_;
  // Held while this connection's thread is inside rabbitmq-c: by each Call
  // and each read of a frame (a wait outside a Call reads frames too).
  std::recursive_mutex in_use_;
  std::unique_ptr<HeartbeatKeeper> keeper_;  // with a heartbeat, from the login on

  std::array<ChannelState, kChannels> channels_{};
  std::array<Incoming, kChannels> incoming_{};
  std::array<GetResult, kChannels> get_result_{};
  std::array<std::optional<Delivery>, kChannels> got_{};
  std::map<std::string, Consumer> consumers_;  // by consumer tag
  std::deque<Delivery> kept_;                  // raced a cancel; served first
  std::map<std::string, std::string> standing_;  // get_standing's consumer tags, by queue
  std::vector<HeldPut> held_;                  // the unit of work's puts
  size_t held_bytes_ = 0;                      // ... their bodies' bytes
  Batch batch_;                                // a commit's puts being confirmed
  bool tx_work_ = false;                       // the unit of work has gets
  std::optional<kz::Status> tx_lost_;          // ... and the broker dropped it
};

}  // namespace kz::broker::amqp

#endif
