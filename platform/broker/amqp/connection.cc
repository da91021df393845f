// Connecting, the channels, and reading what the broker sends.
#include "broker/amqp/connection.h"

#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "broker/amqp/field_table.h"
#include "broker/amqp/properties.h"
#include "broker/amqp/reply_codes.h"
#include "broker/amqp/tls.h"
#include "wire/tls_trust.h"

namespace kz::broker::amqp {

using kz::Status;

namespace {

// Logs in to the first broker node that accepts the connection, sets up channels when they are
// needed, and sorts incoming frames into state kept per channel. A frame goes from pump to
// on_method, which opens a slot in incoming_; the header and body frames fill it, and
// on_content_done hands the finished message on. Waiting code does not get the message returned to
// it: pump_until keeps reading until a condition over that shared state holds. Failures split in
// two: a channel closed by the broker ends in forget_channel and the connection lives on, while a
// failure of the connection goes through fail, which sets broken_ for good.
constexpr int kFrameMax = 131072;
// A broker whose body is larger than its own limit is not one we talk to.
constexpr uint64_t kMaxBody = uint64_t{1} << 31;

// Turns a deadline into the time left, as the library's calls want it: 1.5 s ahead gives 1 s and
// 500000 us. A deadline already past gives zero, so the call polls instead of receiving a negative
// time.
timeval until(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(d - Clock::now()).count();
  if (left < 0) left = 0;
  return timeval{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
}

// TCP keepalive always, heartbeats only when asked (kzbroker serve):
// rabbitmq-c answers heartbeats only inside its own calls, so a client
// program that waits between verbs longer than two intervals would be
// dropped by the broker. With keepalive a dead peer shows on an idle
// connection within about a minute.
void keep_alive(int fd) {
  // A dead peer shows after 30 s of silence and three probes 10 s apart, 60 s in all. Changing one
  // of these values moves that sum.
  int on = 1, idle = 30, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // Without this, a small frame could be held back in the kernel while earlier data waits for its
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// An IPv6 host needs brackets to keep its colons apart from the port's: ::1 with port 5672 reads
// [::1]:5672.
std::string node_text(const Node& n) {
  return (n.host.find(':') != std::string::npos ? "[" + n.host + "]" : n.host) + ":" +
         std::to_string(n.port);
}

}  // namespace

Connection::Connection(Key, const ConnectOptions& options)
    : timeout_(options.timeout),
      heartbeat_(std::max(options.heartbeat, std::chrono::seconds(0))),
      client_name_(options.client_name),
      allow_plain_(options.allow_plain) {}

Connection::~Connection() {
  keeper_.reset();
  if (state_ && !broken_) {
    Watchdog::Guard g(watchdog_, fd_, deadline());
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  close_state();
}

void Connection::close_state() {
  keeper_.reset();
  if (state_) amqp_destroy_connection(state_);
  state_ = nullptr;
  fd_ = -1;
}

bool Connection::node_down(const Status& st) {
  return st.reason() == KZRC_QMGR_NOT_AVAILABLE || st.reason() == KZRC_SERVER_TIMEOUT ||
         st.reason() == KZRC_CONNECTION_BROKEN || st.reason() == KZRC_UNEXPECTED_ERROR;
}

namespace {

// Where a connect to a node list starts, per list, for the whole process:
// a client that met a node that cannot serve does not meet it first again
// at its next connect (a connect after a broken connection, say).
class StartNodes {
 public:
  size_t start(const std::string& list, size_t nodes) {
    std::lock_guard lock(m_);
    auto it = start_.find(list);
    return it == start_.end() ? 0 : it->second % nodes;
  }
  void served(const std::string& list, size_t at) {
    std::lock_guard lock(m_);
    start_[list] = at;
  }
  // Moves on only from the node it points at: another thread may have
  // found a node that serves meanwhile.
  void failed(const std::string& list, size_t at, size_t nodes) {
    std::lock_guard lock(m_);
    size_t& s = start_[list];
    if (s % nodes == at) s = (at + 1) % nodes;
  }

 private:
  std::mutex m_;
  std::map<std::string, size_t> start_;
};

StartNodes& start_nodes() {
  static StartNodes nodes;
  return nodes;
}

}  // namespace

Status Connection::open(const BrokerAddress& address, const std::string& vhost,
                        const Secret& password, const ConnectOptions& options,
                        std::unique_ptr<Connection>& out, const NodeCheck& check) {
  if (address.nodes.empty())
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "the broker address names no node");
  const size_t n = address.nodes.size();
  std::string list;
  for (const Node& node : address.nodes) list += node_text(node) + ",";
  const Deadline end = options.until.value_or(Clock::now() + options.timeout);
  const size_t first = start_nodes().start(list, n);
  std::string tried;
  std::optional<Status> unserved;  // the last node that logged in and failed check
  for (size_t k = 0; k < n; ++k) {
    const size_t at = (first + k) % n;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    const auto nodes_left = static_cast<std::chrono::milliseconds::rep>(n - k);
    const auto share =
        k + 1 == n ? left : std::min(left, std::max(left / nodes_left, kMinNodeShare));
    auto c = std::make_unique<Connection>(Key{}, options);
    c->share_ = share;
    c->share_end_ = Clock::now() + share;
    Status st = c->login(address.nodes[at], vhost, address.user, password);
    if (st.ok() && check) {
      st = check(*c);
      if (!st.ok() && node_down(st)) {
        unserved = st;
        st = Status::failed(st.reason(), node_text(address.nodes[at]) + ": " + st.text());
      }
    }
    if (st.ok()) {
      c->share_end_ = Deadline::max();
      start_nodes().served(list, at);
      out = std::move(c);
      return {};
    }
    if (!node_down(st)) return st;
    // Only the first node tried moves the start on: the nodes after it may
    // fail only while the cluster settles around the one that is cut off,
    // and the next connect should begin with them, not with it again.
    if (k == 0) start_nodes().failed(list, at, n);
    tried += (tried.empty() ? "" : "; ") + st.text();
  }
  if (unserved) return Status::failed(unserved->reason(), unserved->text());
  return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "no broker node answers: " + tried);
}

Status Connection::login(const Node& node, const std::string& vhost, const std::string& user,
                         const Secret& password) {
  node_ = node;
  user_ = user;
  vhost_ = vhost;
  const std::string where = node_text(node);
  const std::string plain_where = "amqp://" + where;
  TlsSettings tls;
  if (node.tls) {
    if (Status st = read_tls_settings("an amqps:// broker", tls); !st.ok()) return st;
  }
  const bool by_certificate = password.empty() && tls.client_certificate();
  if (password.empty() && !by_certificate)
    return Status::failed(KZRC_NOT_AUTHORIZED,
                          std::string("no broker password: set ") + kPasswordFileVariable +
                              (node.tls ? "" : " (a client certificate logs in over amqps:// only)"));
  if (!node.tls && !plain_route_allowed(node.host, allow_plain_))
    return plain_refused(plain_where, "amqps://");
  state_ = amqp_new_connection();
  amqp_socket_t* socket = nullptr;
  if (node.tls && state_) {
    if (Status st = tls_socket(state_, tls, node.host, &tls_verify_error_, socket); !st.ok()) {
      close_state();
      return st;
    }
  } else if (state_) {
    socket = amqp_tcp_socket_new(state_);
  }
  tls.key_pem.wipe();  // the context holds the key now
  if (!socket) {
    close_state();
    return Status::failed(KZRC_RESOURCE_PROBLEM, "cannot make a broker connection");
  }
  const Deadline d = deadline();
  timeval tv = until(d);
  if (int rc = amqp_socket_open_noblock(socket, node.host.c_str(), node.port, &tv); rc != 0) {
    close_state();
    if (tls_verify_error_ != 0)
      return Status::failed(KZRC_NOT_AUTHORIZED, where + ": the broker's certificate is refused: " +
                                                     verify_error_text(tls_verify_error_));
    if (node.tls && (rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_SSL_CONNECTION_FAILED))
      return Status::failed(KZRC_QMGR_NOT_AVAILABLE,
                            where + ": no TLS handshake (is it the broker's TLS port?): " +
                                amqp_error_string2(rc));
    return Status::failed(
        KZRC_QMGR_NOT_AVAILABLE,
        where + ": " + (rc == AMQP_STATUS_TIMEOUT ? no_answer() : amqp_error_string2(rc)));
  }
  fd_ = amqp_get_sockfd(state_);
  // The address connected to decides, whatever the name resolved to before.
  if (!node.tls && !allow_plain_ && !kz::peer_is_loopback(fd_)) {
    close_state();
    return plain_refused(plain_where, "amqps://");
  }
  keep_alive(fd_);

  // rabbitmq-c does not announce it, and without it the broker would not end
  // a waiting get whose queue is deleted.
  FieldTable client;
  client.table("capabilities").boolean("consumer_cancel_notify", true);
  if (!client_name_.empty()) client.text("connection_name", client_name_);
  amqp_table_t props = client.get();
  amqp_rpc_reply_t r;
  {
    Call call(*this, d);
    // By certificate the broker takes the name from the certificate; the
    // identity sent is the address's user, which must be that name.
    const int beat = static_cast<int>(heartbeat_.count());
    r = by_certificate
            ? amqp_login_with_properties(state_, vhost.c_str(), 0, kFrameMax, beat, &props,
                                         AMQP_SASL_METHOD_EXTERNAL, user.c_str())
            : amqp_login_with_properties(state_, vhost.c_str(), 0, kFrameMax, beat, &props,
                                         AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  }
  Status st;
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    // 403: user or password refused; 530: the virtual host unknown or not
    // this user's. Anything else (a node shutting down) is worth the next node.
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    st = from_reply(m->reply_code, text_of(m->reply_text));
    const bool refused = m->reply_code == AMQP_ACCESS_REFUSED || m->reply_code == AMQP_NOT_ALLOWED;
    st = Status::failed(refused ? st.reason() : KZRC_QMGR_NOT_AVAILABLE, where + ": " + st.text());
  } else if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    st = Status::failed(KZRC_QMGR_NOT_AVAILABLE,
                        where + ": " +
                            (watchdog_.fired() ? no_answer()
                             : r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                 ? amqp_error_string2(r.library_error)
                                 : "the broker closed the connection at login"));
  }
  if (!st.ok()) {
    close_state();
    return st;
  }
  if (const amqp_table_t* server = amqp_get_server_properties(state_))
    cluster_name_ = text_value(find_field(*server, "cluster_name")).value_or("");
  if (const int agreed = amqp_get_heartbeat(state_); agreed > 0)
    keeper_ = std::make_unique<HeartbeatKeeper>(in_use_, std::chrono::seconds(agreed),
                                                [this] { beat(); });
  return {};
}

void Connection::beat() {
  // A socket with no room now (a dead link) is left alone: blocking here
  // would hold the connection's next call, and the broker ends the
  // connection anyway when the link stays dead.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  amqp_frame_t f{};
  f.frame_type = AMQP_FRAME_HEARTBEAT;
  f.channel = 0;
  amqp_send_frame(state_, &f);
}

// ---- Failures ---------------------------------------------------------------

std::string Connection::no_answer() const {
  if (share_end_ != Deadline::max())
    return "no answer from the broker within this node's share of the timeout (" +
           std::to_string(share_.count()) + " ms)";
  return "no answer from the broker within " + std::to_string(timeout_.count()) + " ms";
}

Status Connection::usable() const {
  if (!broken_) return {};
  return Status::failed(KZRC_CONNECTION_BROKEN, "the broker connection ended: " + broken_text_);
}

// Keeps only the first failure as the reason usable() reports later, since those that follow are
// often just its consequences. The caller still gets back the status it passed in.
Status Connection::fail(Status st) {
  if (!broken_) {
    broken_ = true;
    broken_text_ = st.text();
  }
  return st;
}

// For failures that end the connection. A fired watchdog turns the library's error into
// KZRC_SERVER_TIMEOUT, because the broken socket is then our own doing.
Status Connection::lost(int library_status, const std::string& what) {
  if (watchdog_.fired())
    return fail(Status::failed(KZRC_SERVER_TIMEOUT, what + ": " + no_answer()));
  return fail(from_library(library_status, what));
}

// Must directly follow the failed call: the library remembers only its latest reply, and another
// call in between would replace it.
Status Connection::rpc_failed(amqp_channel_t ch, const std::string& what) {
  return reply_failed(ch, amqp_get_rpc_reply(state_), what);
}

// Sorts a reply by how much it costs: nothing when normal, one channel when the broker closed that
// channel, otherwise the whole connection.
Status Connection::reply_failed(amqp_channel_t ch, const amqp_rpc_reply_t& r,
                                const std::string& what) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return lost(AMQP_STATUS_CONNECTION_CLOSED, what);
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return lost(r.library_error, what);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    return channel_closed(ch, m->reply_code, text_of(m->reply_text));
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    Status st = from_reply(m->reply_code, text_of(m->reply_text));
    amqp_connection_close_ok_t ok{};
    // The result is not looked at, because the connection is marked broken on the next line
    // whether or not the answer gets out.
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return fail(Status::failed(st.reason(), what + ": " + st.text()));
  }
  return fail(Status::failed(KZRC_PROTOCOL_ERROR, what + ": unexpected answer from the broker"));
}

// The broker closed a channel (a refusal): what it held is back on the
// queues, and the channel opens again on its next use.
Status Connection::channel_closed(amqp_channel_t ch, uint16_t code, const std::string& text) {
  Status st = from_reply(code, text);
  amqp_channel_close_ok_t ok{};
  // The protocol wants the close answered before the channel number is used again, and ensure()
  // reopens the same number. If the answer cannot be sent, the connection is lost and not just the
  // channel.
  if (int rc = amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok); rc != 0)
    return lost(rc, "closing a channel");
  forget_channel(ch, st);
  return st;
}

// Deliveries and consumers belong to the channel that made them, so they are dropped together. The
// generation stays as it is until ensure() raises it. standing_ is not touched either, so a tag
// there may name a consumer that is no longer in consumers_.
void Connection::forget_channel(amqp_channel_t ch, const Status& why) {
  ChannelState& c = channels_[ch];
  c.open = false;
  c.closed = why;
  incoming_[ch] = Incoming{};
  get_result_[ch] = GetResult::Waiting;
  got_[ch].reset();
  for (auto it = consumers_.begin(); it != consumers_.end();)
    it = it->second.channel == ch ? consumers_.erase(it) : std::next(it);
  std::erase_if(kept_, [&](const Delivery& d) { return channel_of(d) == ch; });
  // Only a unit with work in it has anything to lose, and the first reason is kept if the channel
  // closes again before the unit ends.
  if (ch == kTx && tx_work_ && !tx_lost_) tx_lost_ = why;
}

Status Connection::renew_confirm_channel() {
  if (Status st = usable(); !st.ok()) return st;
  // A channel that is not open needs no renewing, as its next use opens it afresh.
  if (!channels_[kConfirm].open) return {};
  Call call(*this, deadline());
  // Here this side starts the close and the library waits for the broker's answer, so
  // forget_channel is called directly and no close-ok is sent from here.
  const amqp_rpc_reply_t r = amqp_channel_close(state_, kConfirm, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return reply_failed(kConfirm, r, "renewing a channel");
  forget_channel(kConfirm, Status::failed(KZRC_BACKED_OUT, "the channel was renewed"));
  return {};
}

Status Connection::send(amqp_channel_t ch, amqp_method_number_t id, void* method,
                        const std::string& what) {
  if (int rc = amqp_send_method(state_, ch, id, method); rc != 0) return lost(rc, what);
  return {};
}

// Opens the channel on first use and again after a close, with the mode its number calls for. open
// is set only after the last step, so a channel that failed halfway is not taken for ready.
Status Connection::ensure(amqp_channel_t ch) {
  ChannelState& c = channels_[ch];
  if (c.open) return {};
  if (!amqp_channel_open(state_, ch)) return rpc_failed(ch, "opening a channel");
  if (ch == kConfirm && !amqp_confirm_select(state_, ch))
    return rpc_failed(ch, "asking for publisher confirms");
  if (ch == kTx && !amqp_tx_select(state_, ch)) return rpc_failed(ch, "starting transactions");
  // One message at a time for a waiting get; the catalog reads a few records.
  // The lock's queue never holds a message, and a look takes none.
  if (ch != kLock && ch != kInspect && !amqp_basic_qos(state_, ch, 0, ch == kAdmin ? 16 : 1, 0))
    return rpc_failed(ch, "setting the prefetch");
  c.open = true;
  // Deliveries are stamped with this number: one taken at generation 3 no longer matches once the
  // channel has reopened as 4, where its tag would mean another message or none.
  ++c.generation;
  // The broker counts confirms from 1 again on a new channel. With published left at 7, on_method
  // would take the new confirm 1 for an old one and ignore its verdict.
  c.published = c.confirmed = 0;
  c.nacked = false;
  c.returned.reset();
  return {};
}

// ---- Locks ------------------------------------------------------------------

Status Connection::held(const std::string& tag) {
  if (Status st = usable(); !st.ok()) return st;
  auto gone = [&] {
    auto it = consumers_.find(tag);
    return !channels_[kLock].open || it == consumers_.end() || it->second.cancelled;
  };
  if (!gone()) {
    Call call(*this, deadline());
    // A prefetch of none, as the channel has: nothing changes but the
    // round trip, behind which any cancel sent before is queued.
    if (!amqp_basic_qos(state_, kLock, 0, 0, 0)) return rpc_failed(kLock, "checking a lock");
    if (Status st = drain_queued(); !st.ok()) return st;
  }
  if (gone()) return Status::failed(KZRC_OBJECT_IN_USE, "the lock was taken from this connection");
  return {};
}

// ---- Reading ----------------------------------------------------------------

Status Connection::pump(Deadline d, bool& timed_out) {
  std::lock_guard use(in_use_);  // rabbitmq-c beats as it waits
  timed_out = false;
  amqp_frame_t f;
  timeval tv = until(d);
  int rc = amqp_simple_wait_frame_noblock(state_, &f, d == Deadline::max() ? nullptr : &tv);
  if (rc == AMQP_STATUS_TIMEOUT) {
    // rabbitmq-c rounds the wait to its poll's milliseconds and may end it
    // just short of d: only d itself ends a wait.
    timed_out = Clock::now() >= d;
    return {};
  }
  if (rc != AMQP_STATUS_OK) return lost(rc, "reading from the broker");
  if (f.channel >= kChannels) return {};
  Incoming& in = incoming_[f.channel];
  switch (f.frame_type) {
    case AMQP_FRAME_METHOD:
      return on_method(f.channel, f.payload.method);
    case AMQP_FRAME_HEADER: {
      if (in.kind == Incoming::Kind::None) return {};
      if (f.payload.properties.body_size > kMaxBody)
        return fail(Status::failed(KZRC_PROTOCOL_ERROR, "the broker sent a message over 2 GiB"));
      const auto& props = *static_cast<amqp_basic_properties_t*>(f.payload.properties.decoded);
      decode_md(props, in.redelivered, in.md);
      if (props._flags & AMQP_BASIC_USER_ID_FLAG) in.user_id = std::string(view_of(props.user_id));
      if (props._flags & AMQP_BASIC_HEADERS_FLAG)
        in.stream_offset = int_value(find_field(props.headers, "x-stream-offset")).value_or(-1);
      in.size = f.payload.properties.body_size;
      in.body.reserve(in.size);
      return in.size == 0 ? on_content_done(f.channel) : Status{};
    }
    case AMQP_FRAME_BODY:
      if (in.kind == Incoming::Kind::None) return {};
      in.body.append(static_cast<const char*>(f.payload.body_fragment.bytes),
                     f.payload.body_fragment.len);
      if (in.body.size() > in.size)
        return fail(Status::failed(KZRC_PROTOCOL_ERROR, "a message body longer than announced"));
      return in.body.size() == in.size ? on_content_done(f.channel) : Status{};
    default:
      return {};  // rabbitmq-c takes heartbeats itself
  }
}

Status Connection::on_method(amqp_channel_t ch, const amqp_method_t& m) {
  Incoming& in = incoming_[ch];
  ChannelState& c = channels_[ch];
  switch (m.id) {
    case AMQP_BASIC_ACK_METHOD:
    case AMQP_BASIC_NACK_METHOD: {
      const bool ack = m.id == AMQP_BASIC_ACK_METHOD;
      const uint64_t tag = ack ? static_cast<amqp_basic_ack_t*>(m.decoded)->delivery_tag
                               : static_cast<amqp_basic_nack_t*>(m.decoded)->delivery_tag;
      const bool multiple = ack ? static_cast<amqp_basic_ack_t*>(m.decoded)->multiple
                                : static_cast<amqp_basic_nack_t*>(m.decoded)->multiple;
      if (tag >= c.published) c.nacked = !ack;
      c.confirmed = std::max(c.confirmed, tag);
      if (ch == kConfirm && batch_.active) batch_.settle(tag, multiple, ack);
      return {};
    }
    case AMQP_BASIC_RETURN_METHOD: {
      auto* r = static_cast<amqp_basic_return_t*>(m.decoded);
      in = Incoming{};
      in.kind = Incoming::Kind::Return;
      in.reply_code = r->reply_code;
      in.reply_text = text_of(r->reply_text);
      return {};
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* dm = static_cast<amqp_basic_deliver_t*>(m.decoded);
      in = Incoming{};
      in.kind = Incoming::Kind::Deliver;
      in.consumer = text_of(dm->consumer_tag);
      in.tag = dm->delivery_tag;
      in.redelivered = dm->redelivered;
      return {};
    }
    case AMQP_BASIC_GET_OK_METHOD: {
      auto* g = static_cast<amqp_basic_get_ok_t*>(m.decoded);
      in = Incoming{};
      in.kind = Incoming::Kind::GetOk;
      in.tag = g->delivery_tag;
      in.redelivered = g->redelivered;
      return {};
    }
    case AMQP_BASIC_GET_EMPTY_METHOD:
      get_result_[ch] = GetResult::Empty;
      return {};
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ends a consumer whose queue went away.
      auto* cm = static_cast<amqp_basic_cancel_t*>(m.decoded);
      if (auto it = consumers_.find(text_of(cm->consumer_tag)); it != consumers_.end())
        it->second.cancelled = true;
      if (!cm->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = cm->consumer_tag;
        return send(ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok, "answering a cancel");
      }
      return {};
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* cm = static_cast<amqp_channel_close_t*>(m.decoded);
      channel_closed(ch, cm->reply_code, text_of(cm->reply_text));
      return {};  // the operation waiting on that channel sees it closed
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* cm = static_cast<amqp_connection_close_t*>(m.decoded);
      Status st = from_reply(cm->reply_code, text_of(cm->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return fail(Status::failed(KZRC_CONNECTION_BROKEN, st.text()));
    }
    default:
      return {};
  }
}

Delivery Connection::delivery_of(amqp_channel_t ch, Incoming& in, const std::string& queue) {
  Delivery d;
  d.queue = queue;
  d.md = in.md;
  d.user_id = std::move(in.user_id);
  d.body = std::move(in.body);
  d.tag = in.tag;
  d.syncpoint = ch == kTx;
  d.generation = channels_[ch].generation;
  d.stream_offset = in.stream_offset;
  return d;
}

Status Connection::on_content_done(amqp_channel_t ch) {
  Incoming in = std::move(incoming_[ch]);
  incoming_[ch] = Incoming{};
  switch (in.kind) {
    case Incoming::Kind::Return:
      channels_[ch].returned = from_reply(in.reply_code, in.reply_text);
      if (ch == kConfirm && batch_.active) ++batch_.returned;
      return {};
    case Incoming::Kind::GetOk:
      got_[ch] = delivery_of(ch, in, {});
      get_result_[ch] = GetResult::Got;
      return {};
    case Incoming::Kind::Deliver: {
      auto it = consumers_.find(in.consumer);
      if (it != consumers_.end()) {
        it->second.ready.push_back(delivery_of(ch, in, it->second.queue));
        return {};
      }
      // No consumer of ours: give it back at once.
      amqp_basic_reject_t r{};
      r.delivery_tag = in.tag;
      r.requeue = 1;
      return send(ch, AMQP_BASIC_REJECT_METHOD, &r, "giving back a message");
    }
    case Incoming::Kind::None:
      return {};
  }
  return {};
}

// The condition is tested before each read, so one that already holds succeeds even when d has
// passed, and no frame is read.
Status Connection::pump_until(Deadline d, const std::function<bool()>& done, bool& timed_out) {
  timed_out = false;
  while (!done()) {
    if (Status st = pump(d, timed_out); !st.ok() || timed_out) return st;
  }
  return {};
}

// Turns a timeout into a broken connection, unlike pump_until. An answer that comes too late can
// then not be taken for the reply to a later call.
Status Connection::await(Deadline d, const std::function<bool()>& done, const std::string& what) {
  bool timed_out = false;
  Status st = pump_until(d, done, timed_out);
  if (st.ok() && timed_out)
    return fail(Status::failed(KZRC_SERVER_TIMEOUT, what + ": " + no_answer()));
  return st;
}

// Frames that arrive while the library waits for a reply are set aside, and their effects, such as
// a channel close or a returned message, show in our state only once pumped. The deadline of now
// keeps pump from waiting for new ones.
Status Connection::drain_queued() {
  bool timed_out = false;
  while (amqp_frames_enqueued(state_)) {
    if (Status st = pump(Clock::now(), timed_out); !st.ok()) return st;
  }
  return {};
}

}  // namespace kz::broker::amqp
