#include "kzqm/server/session.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "kzqm/server/session_host.h"

namespace kz::kzqm::server {

using engine::AheadMessage;
using engine::Engine;
using engine::GetRequest;
using engine::GetResult;

using kz::Status;
namespace w = kz::wire;

namespace {

// Compares without an early exit, so the time taken tells nothing about
// where a guessed token first differs.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? a[i] : 0;
    unsigned char y = i < b.size() ? b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

bool would_block(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string in_seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// What a room of n bytes counts in the memory budget: the first room, which
// every connection has, is bounded by the connection limit instead.
size_t beyond_first_room(size_t n) {
  return n > w::FrameBuffer::kDefaultSize ? n - w::FrameBuffer::kDefaultSize : 0;
}

// The session whose own call into the engine runs on this thread: its
// answers wait until the engine's lock is given up.
thread_local Session* calling = nullptr;

}  // namespace

// Holds the engine's lock for one call of this session's; the answers the
// call made are written once the lock is given up, so that the I/O threads
// write in parallel.
class Session::EngineCall {
 public:
  explicit EngineCall(Session& s) : s_(s), lock_(s.host_.engine_mutex) { calling = &s; }
  ~EngineCall() {
    calling = nullptr;
    lock_.unlock();
    s_.flush_deferred();
  }
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;

 private:
  Session& s_;
  std::unique_lock<std::mutex> lock_;
};

Session::Session(SessionHost& host, std::unique_ptr<Transport> transport, Peer peer)
    : host_(host),
      transport_(std::move(transport)),
      peer_(std::move(peer)),
      wait_timer_(transport_->executor()),
      started_(Clock::now()),
      received_at_(started_),
      sent_at_(started_) {}

Session::~Session() = default;

void Session::start() {
  // A client sends its handshake right after connecting: it is often here
  // already, which saves a trip through the event loop.
  asio::dispatch(transport_->executor(), [self = shared_from_this()] { self->on_readable(); });
}

// Idle, the event loop reads the next request into the room itself: no
// read that finds nothing after each answer, and no re-arm of the socket's
// watch. While a get or a commit waits, the socket is only watched (for the
// end of the peer), since serve_received may move the room when that ends.
void Session::read() {
  if (reading_ || closed_ || closing_) return;
  if (busy_) {
    reading_ = true;
    transport_->wait_readable(then(&Session::reading_, &Session::on_readable));
    return;
  }
  const std::span<uint8_t> room = in_.space();
  if (room.empty()) return;
  reading_ = true;
  lent_ = true;
  transport_->async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->on_read(ec, n); });
}

void Session::on_read(const asio::error_code& ec, size_t n) {
  reading_ = false;
  lent_ = false;
  if (closed_) return;
  if (ec) return close();
  in_.received(n);
  received_ += n;
  account_input();
  serve_received();
}

Transport::Done Session::then(bool Session::*waiting, void (Session::*next)()) {
  return [self = shared_from_this(), waiting, next](const asio::error_code& ec) {
    Session& s = *self;
    s.*waiting = false;
    if (s.closed_) return;
    if (ec) return s.close();
    (s.*next)();
  };
}

void Session::on_readable() {
  // The room grows only for a frame serve_received has found room for. While a get
  // waits, pipelined bytes fill the room there is; a full room is not
  // watched until the get ends (a peer gone then shows when it is answered).
  const std::span<uint8_t> room = in_.space();
  if (room.empty()) return;
  asio::error_code ec;
  const size_t n = transport_->read_some(asio::buffer(room.data(), room.size()), ec);
  if (would_block(ec)) return read();
  // The end of the peer, also in the middle of a waiting get: the engine
  // backs out its unit of work, closes its handles and forgets the get.
  if (ec) return close();
  in_.received(n);
  received_ += n;
  account_input();
  serve_received();
}

// Serves the frames received so far, one at a time, then reads on.
void Session::serve_received() {
  // The room is the event loop's while it reads into it; its read pumps.
  if (lent_) return;
  while (!busy_ && !closing_ && !closed_) {
    if (out_bytes_ > backlog_limit()) {
      // Not read until its answers drain: a peer that sends without reading
      // leaves them in its own socket, not in the server.
      backlogged_ = true;
      return;
    }
    if (const uint64_t seen = host_.budget.generation(); host_.budget.spent())
      return wait_for_budget(seen);
    w::FrameHeader h;
    Status err;
    const uint32_t limit = connected_ ? w::kMaxPayload : w::kMaxHelloPayload;
    switch (in_.parse(limit, h, err)) {
      case w::Parse::Bad:
        host_.log("dropping " + peer_.text + ": " + err.text());
        fail(err.reason(), err.text(), true);
        return;
      case w::Parse::NeedMore:
        if (in_.size() > 0 && !partial_) {
          partial_ = true;
          partial_since_ = Clock::now();
        }
        if (room_for(h)) read();
        return;
      case w::Parse::Frame: {
        partial_ = false;
        w::Reader r(in_.payload());
        {
          EngineCall call(*this);
          handle(h, r);
        }
        in_.consume();
        reserved_ = 0;
        account_input();
        break;
      }
    }
  }
  // A get waits: the socket stays watched for the end of the peer.
  if (busy_) read();
}

bool Session::room_for(const w::FrameHeader& h) {
  if (in_.size() < w::kHeaderSize) return true;
  const size_t need = w::kHeaderSize + h.length;
  if (need <= std::max(in_.capacity(), reserved_)) return true;
  MemoryBudget& budget = host_.budget;
  const size_t held = beyond_first_room(need);
  if (held > budget.limit()) {
    const std::string why = "a frame of " + std::to_string(need) +
                            " bytes is more than the memory budget of the server";
    host_.log("dropping " + peer_.text + ": " + why);
    fail(KZRC_RESOURCE_PROBLEM, why, true);
    return false;
  }
  // The whole frame at once: a frame that has its room always completes,
  // so frames waiting for room never hold each other up.
  if (const uint64_t seen = budget.generation(); !budget.take(held - in_held_)) {
    wait_for_budget(seen);
    return false;
  }
  reserved_ = need;
  in_held_ = held;
  return true;
}

void Session::account_input() {
  const size_t want = beyond_first_room(std::max(in_.capacity(), reserved_));
  if (want > in_held_) host_.budget.charge(want - in_held_);
  if (want < in_held_) host_.budget.give(in_held_ - want);
  in_held_ = want;
}

void Session::wait_for_budget(uint64_t seen) {
  if (budget_wait_) return;
  budget_wait_ = true;
  host_.budget.wait(seen, transport_->executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->budget_wait_ = false;
    self->partial_ = false;  // a frame's time runs from now, not while it waited
    self->serve_received();
  });
}

template <class Answer, class Request>
bool Session::decoded(w::Reader& r, Request& req) {
  Status st = w::decode(r, req);
  if (st.ok()) return true;
  if (st.reason() == KZRC_PROTOCOL_ERROR) {
    fail(st.reason(), st.text(), false);
  } else {
    Answer refusal;
    refusal.status = st;
    answer(refusal);
  }
  return false;
}

void Session::handle(const w::FrameHeader& h, w::Reader& r) {
  const auto verb = static_cast<w::Verb>(h.verb);
  if (h.flags & w::kFlagResponse) return fail(KZRC_PROTOCOL_ERROR, "a response sent to the server", true);
  if (!connected_) {
    if (verb != w::Verb::Hello) return fail(KZRC_PROTOCOL_ERROR, "handshake expected", true);
    return hello(r);
  }
  switch (verb) {
    case w::Verb::Disc: return serve<w::DiscAnswer>(r, &Session::disc);
    case w::Verb::Open: return serve<w::OpenAnswer>(r, &Session::open);
    case w::Verb::Close: return serve<w::CloseAnswer>(r, &Session::close_object);
    case w::Verb::Put: return serve<w::PutAnswer>(r, &Session::put);
    case w::Verb::Get: return serve<w::GetAnswer>(r, &Session::get);
    case w::Verb::GetAhead: return serve<w::GetAnswer>(r, &Session::get_ahead);
    case w::Verb::Settle: return serve<w::SettleAnswer>(r, &Session::settle);
    case w::Verb::Inq: return serve<w::InqAnswer>(r, &Session::inquire);
    case w::Verb::Set: return serve<w::SetAnswer>(r, &Session::set);
    case w::Verb::Cmit: return serve<w::CmitAnswer>(r, &Session::commit);
    case w::Verb::Back: return serve<w::BackAnswer>(r, &Session::backout);
    case w::Verb::Shutdown: return serve<w::ShutdownAnswer>(r, &Session::shutdown);
    default:
      return fail(KZRC_PROTOCOL_ERROR, "unknown verb " + std::to_string(h.verb), false);
  }
}

template <class Answer, class Request>
void Session::serve(w::Reader& r, void (Session::*verb)(const Request&)) {
  Request req;
  if (decoded<Answer>(r, req)) (this->*verb)(req);
}

void Session::disc(const w::DiscRequest&) {
  host_.engine.disconnect(conn_);
  connected_ = false;
  // A kept connection waits for the next handshake; others close once the
  // answer is out.
  if (!keep_) closing_ = true;
  keep_ = false;
  answer(w::DiscAnswer{});
}

void Session::open(const w::OpenRequest& req) {
  w::OpenAnswer out;
  out.od = req.od;
  out.status = host_.engine.open_object(conn_, out.od, req.options, out.hobj);
  if (!out.status.ok()) out.hobj = 0;
  answer(out);
}

void Session::close_object(const w::CloseRequest& req) {
  answer(w::CloseAnswer{host_.engine.close_object(conn_, req.hobj, req.options)});
}

void Session::put(const w::PutRequest& req) {
  w::PutAnswer out;
  out.md = req.md;
  out.pmo = req.pmo;
  out.status = host_.engine.put(conn_, req.hobj, out.md, out.pmo, req.data.data(), req.data.size());
  answer(out);
}

void Session::get(const w::GetRequest& req) { do_get(req, nullptr); }

void Session::get_ahead(const w::GetAheadRequest& req) {
  // What the caller got of the last read-ahead goes first, so that the get
  // sees the queue as the caller's earlier gets left it.
  if (Status st = host_.engine.settle(conn_, req.get.hobj, req.settled);
      st.reason() == KZRC_PROTOCOL_ERROR)
    return fail(st.reason(), st.text(), false);
  do_get(req.get, &req);
}

void Session::settle(const w::SettleRequest& req) {
  Status st = host_.engine.settle(conn_, req.hobj, req.settled);
  if (st.reason() == KZRC_PROTOCOL_ERROR) return fail(st.reason(), st.text(), false);
  answer(w::SettleAnswer{st});
}

void Session::inquire(const w::InqRequest& req) {
  w::InqAnswer out;
  out.status = host_.engine.inquire(conn_, req.hobj, req.selectors, req.int_count, req.char_length,
                                    out.ints, out.chars);
  answer(out);
}

void Session::set(const w::SetRequest& req) {
  answer(w::SetAnswer{host_.engine.set(conn_, req.hobj, req.selectors, req.ints, req.chars)});
}

void Session::commit(const w::CmitRequest&) {
  // The answer waits for the unit's changes to be on disk; the session takes
  // no other request meanwhile.
  auto done = [this](const Status& st) { waited(w::frame(w::CmitAnswer{st}).bytes); };
  if (host_.engine.commit(conn_, std::move(done))) busy_ = committing_ = true;
}

void Session::backout(const w::BackRequest&) { answer(w::BackAnswer{host_.engine.backout(conn_)}); }

void Session::shutdown(const w::ShutdownRequest&) {
  // Only a checked local peer may stop the queue manager.
  if (!peer_.local) return answer(w::ShutdownAnswer{Status::failed(KZRC_NOT_AUTHORIZED)});
  host_.log("stop requested by " + peer_.text);
  answer(w::ShutdownAnswer{});
  host_.request_stop();
}

void Session::hello(w::Reader& r) {
  w::Hello hello;
  if (Status st = w::decode(r, hello); !st.ok()) return fail(st.reason(), st.text(), true);
  if (hello.version < w::kMinProtocolVersion || hello.version > w::kProtocolVersion)
    return fail(KZRC_PROTOCOL_ERROR, "protocol version not supported", true);
  Engine& e = host_.engine;
  if (!hello.qmgr.empty() && hello.qmgr != e.name())
    return fail(KZRC_QMGR_NAME_MISMATCH, "this is queue manager " + e.name(), true);
  if (peer_.needs_token && !same_secret(hello.token, host_.token)) {
    host_.log("refused " + peer_.text + ": access token does not match");
    return fail(KZRC_NOT_AUTHORIZED, "access token refused", true);
  }
  std::string appl = hello.appl.empty() ? "pid " + std::to_string(hello.pid) : hello.appl;
  if (Status st = e.connect(appl, peer_.who, conn_); !st.ok())
    return fail(st.reason(), st.text(), true);
  connected_ = true;
  shaken_ = true;
  // The peer was checked when it connected; a kept connection stays with it.
  keep_ = hello.version >= 2 && (hello.flags & w::kHelloKeep) != 0;
  answer(w::HelloAnswer{{}, hello.version, e.name(), static_cast<uint32_t>(getpid())});
}

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void Session::do_get(const w::GetRequest& in, const w::GetAheadRequest* ahead) {
  // The answer never carries more than the wire allows, whatever the buffer.
  GetRequest req{in.hobj, in.md, in.gmo,
                 std::min<int32_t>(in.buffer_length, static_cast<int32_t>(w::kMaxMsgLength))};
  if (ahead) {
    req.ahead_count = ahead->max_count;
    req.ahead_bytes = static_cast<int32_t>(ahead->max_bytes);
  }
  auto self = shared_from_this();
  auto done = [this, read_ahead = ahead != nullptr](GetResult& res) {
    const w::GetAnswer got{res.status, res.md, res.gmo, res.datalen, bytes_of(res.data)};
    // A connection that cannot take the answer gets no message: the engine
    // puts it back where it was, and what it read ahead too.
    if (read_ahead) {
      w::GetAheadAnswer a{got, {}};
      a.ahead.reserve(res.ahead.size());
      for (const AheadMessage& m : res.ahead) a.ahead.push_back({m.md, bytes_of(m.data)});
      res.taken = waited(w::frame(a).bytes);
    } else {
      res.taken = waited(w::frame(got).bytes);
    }
  };
  uint64_t id = host_.engine.get(conn_, req, std::move(done));
  if (id == 0) return;
  busy_ = true;
  wait_id_ = id;
  if (req.gmo.WaitInterval >= 0) {
    wait_timer_.expires_after(std::chrono::milliseconds(req.gmo.WaitInterval));
    wait_timer_.async_wait([this, self, id](const asio::error_code& ec) {
      if (ec || closed_ || wait_id_ != id) return;
      EngineCall call(*this);
      host_.engine.wait_timeout(id);
    });
  }
}

bool Session::waited(std::vector<uint8_t> frame) {
  if (calling == this) {
    // Answered inside this session's own call (at once, or its wait ran out).
    if (wait_id_) {
      wait_timer_.cancel();
      wait_id_ = 0;
    }
    committing_ = false;
    const bool taken = send(std::move(frame));
    if (busy_) {
      busy_ = false;
      asio::post(transport_->executor(), [self = shared_from_this()] { self->serve_received(); });
    }
    return taken;
  }
  // Answered by another connection's call (a put, a commit written), maybe
  // on another I/O thread: the answer goes to this session's own thread.
  // A connection that ends before it is written loses it as if it had ended
  // after the answer was sent.
  if (gone_.load(std::memory_order_acquire)) return false;
  asio::post(transport_->executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    Session& s = *self;
    if (s.closed_) return;
    if (s.wait_id_) {
      s.wait_timer_.cancel();
      s.wait_id_ = 0;
    }
    s.committing_ = false;
    s.send(std::move(frame));
    if (s.busy_) {
      s.busy_ = false;
      s.serve_received();
    }
  });
  return true;
}

void Session::flush_deferred() {
  if (deferred_.empty()) return;
  std::vector<std::vector<uint8_t>> frames;
  frames.swap(deferred_);
  for (auto& f : frames) send(std::move(f));
}

bool Session::send(std::vector<uint8_t> frame) {
  if (closed_ || broken_) return false;
  if (calling == this) {
    // Written once the engine's lock is given up.
    deferred_.push_back(std::move(frame));
    return true;
  }
  size_t n = 0;
  if (out_.empty()) {
    // Most answers fit the socket buffer: written at once, no handler.
    asio::error_code ec;
    n = transport_->write_some(asio::buffer(frame), ec);
    if (ec && !would_block(ec)) {
      broken();
      return false;
    }
    if (ec) n = 0;
    sent_ += n;
    if (n == frame.size()) {
      if (closing_) asio::post(transport_->executor(), [self = shared_from_this()] { self->close(); });
      return true;
    }
    out_offset_ = n;
    queued_at_ = Clock::now();
  }
  out_bytes_ += frame.size() - n;
  host_.budget.charge(frame.size() - n);
  out_.push_back(std::move(frame));
  if (!writing_) wait_writable();
  return true;
}

void Session::wait_writable() {
  writing_ = true;
  transport_->wait_writable(then(&Session::writing_, &Session::write_more));
}

void Session::write_more() {
  while (!out_.empty()) {
    std::vector<uint8_t>& f = out_.front();
    asio::error_code ec;
    const size_t n =
        transport_->write_some(asio::buffer(f.data() + out_offset_, f.size() - out_offset_), ec);
    if (would_block(ec) || (!ec && n == 0)) break;
    if (ec) return close();
    out_bytes_ -= n;
    sent_ += n;
    host_.budget.give(n);
    out_offset_ += n;
    if (out_offset_ == f.size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
  if (!out_.empty()) {
    wait_writable();
  } else if (closing_) {
    return close();
  }
  if (backlogged_ && out_bytes_ <= backlog_limit()) {
    backlogged_ = false;
    serve_received();
  }
}

size_t Session::backlog_limit() const { return host_.limits.backlog; }

void Session::fail(int32_t reason, const std::string& text, bool close_after) {
  if (close_after) closing_ = true;
  send(w::encode_error(reason, text));
}

void Session::drop(int32_t reason, const std::string& text) {
  host_.log("closing " + peer_.text + ": " + text);
  if (out_.empty()) send(w::encode_error(reason, text));
  close();
}

void Session::broken() {
  broken_ = true;
  gone_.store(true, std::memory_order_release);
  closing_ = true;
  asio::post(transport_->executor(), [self = shared_from_this()] { self->close(); });
}

void Session::check(Clock::time_point now) {
  if (closed_) return;
  if (received_ != seen_received_) {
    seen_received_ = received_;
    received_at_ = now;
  }
  if (sent_ != seen_sent_) {
    seen_sent_ = sent_;
    sent_at_ = now;
  }
  const Limits& limits = host_.limits;
  if (!shaken_ && now - started_ >= limits.handshake_timeout)
    return drop(KZRC_PROTOCOL_ERROR, "no handshake within " + in_seconds(limits.handshake_timeout));
  // Only a frame the server is reading counts: not one that waits for the
  // budget or behind a waiting get.
  if (partial_ && !budget_wait_ && !busy_ &&
      now - std::max(received_at_, partial_since_) >= limits.idle_timeout)
    return drop(KZRC_PROTOCOL_ERROR,
                "a frame begun and not continued for " + in_seconds(limits.idle_timeout));
  if (out_bytes_ > 0 && now - std::max(sent_at_, queued_at_) >= limits.idle_timeout) {
    host_.log("closing " + peer_.text + ": its answers were not taken for " +
                in_seconds(limits.idle_timeout));
    close();
  }
}

void Session::finish() {
  closing_ = true;
  // A commit being written is answered first: it is kept either way, and
  // its client should not have to doubt it.
  if (!writing_ && !committing_) close();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  gone_.store(true, std::memory_order_release);
  if (connected_) {
    EngineCall call(*this);
    host_.engine.disconnect(conn_);
  }
  connected_ = false;
  wait_timer_.cancel();
  transport_->close();
  host_.budget.give(in_held_ + out_bytes_);
  in_held_ = out_bytes_ = 0;
  out_.clear();
  host_.remove(this);
}

}  // namespace kz::kzqm::server
