#include "kzic/kzqm_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "wire/channel.h"
#include "wire/frame_buffer.h"
#include "wire/record_checks.h"
#include "wire/small_file.h"
#include "wire/token_file.h"
#include "wire/verbs.h"

namespace kz::kzic {

namespace w = wire;

namespace {

std::string read_program_name() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "kzic";
  path[n] = 0;
  const char* base = std::strrchr(path, '/');
  std::string name = base ? base + 1 : path;
  return name.substr(0, 28);
}

const std::string& program_name() {
  static const std::string name = read_program_name();
  return name;
}

// The token is read for the handshake and kept nowhere else. The file is
// read no further than a token and the user line of the server's copy can
// reach; only its first line is sent.
Status read_token(std::string& out) {
  const char* file = std::getenv("KZ_TOKEN_FILE");
  if (!file || !*file) return {};
  std::string text;
  if (Status st = read_small_file(file, w::kMaxTokenFile, FileOwner::ThisUserOrRoot, text); !st.ok())
    return Status::failed(KZRC_NOT_AUTHORIZED,
                          std::string("cannot read KZ_TOKEN_FILE ") + file + ": " + st.text());
  const std::string_view line = w::token_line(text);
  const bool fits = line.size() <= w::kMaxTokenLength;
  if (fits) out.assign(line);
  std::fill(text.begin(), text.end(), '\0');
  if (!fits) return Status::failed(KZRC_NOT_AUTHORIZED, "token too long");
  return {};
}

// KZ_READ_AHEAD=0 turns read-ahead off, to measure the get-per-message path.
bool read_ahead_wanted() {
  const char* v = std::getenv("KZ_READ_AHEAD");
  return !(v && std::strcmp(v, "0") == 0);
}

// How much one handle may hold ahead of its gets.
constexpr int32_t kAheadCount = w::kMaxAheadCount;
constexpr uint32_t kAheadBytes = 512 * 1024;

// A message read ahead, owned here until the caller gets it.
struct Held {
  KZMD md{};
  std::vector<uint8_t> data;
};

// A handle opened for exclusive input: its messages read ahead, and how
// many the caller has got of the server's last read-ahead for it.
struct Ahead {
  std::deque<Held> held;
  uint32_t got = 0;
  bool outstanding = false;  // the server holds a read-ahead for the handle
  KZCHAR resolved[48] = {};  // the queue's name, as its gets resolve it
};

bool selects_any(const KZMD& md) {
  auto zero = [](const KZBYTE* p) { return std::all_of(p, p + 24, [](KZBYTE b) { return b == 0; }); };
  return zero(md.MsgId) && zero(md.CorrelId);
}

// The gets a read-ahead serves exactly: outside syncpoint, not browsing,
// taking whichever message is first.
bool ahead_fits(const KZMD& md, const KZGMO& gmo) {
  const KZLONG o = gmo.Options;
  return (o & KZGMO_NO_SYNCPOINT) && !kz::wire::records::browsing(o) && selects_any(md);
}

Deadline after(int64_t ms) {
  if (ms < 0) return Deadline::max();
  return Clock::now() + std::chrono::milliseconds(ms);
}

class KzqmConnection final : public Connection {
 public:
  KzqmConnection(std::string where, int64_t timeout_ms)
      : where_(std::move(where)), timeout_ms_(timeout_ms) {}
  // A kept transport, moved out of the connection that ended on it.
  KzqmConnection(Channel channel, w::FrameBuffer in, std::string where, int64_t timeout_ms)
      : channel_(std::move(channel)), where_(std::move(where)), timeout_ms_(timeout_ms),
        in_(std::move(in)) {}

  Status reach(const Address& a) { return channel_.connect(a, after(timeout_ms_)); }
  Status handshake(const std::string& qmgr);
  bool is_broken() const { return broken_; }
  const std::string& where() const { return where_; }
  int64_t timeout_ms() const { return timeout_ms_; }

  Status open(KZOD& od, KZLONG options, KZHOBJ& hobj) override;
  Status close(KZHOBJ hobj, KZLONG options) override;
  Status put(KZHOBJ hobj, KZMD& md, KZPMO& pmo, std::span<const uint8_t> data) override;
  Status get(KZHOBJ hobj, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
             KZLONG& data_length) override;
  Status inquire(KZHOBJ hobj, std::span<const KZLONG> selectors, std::span<KZLONG> ints,
                 std::span<KZCHAR> chars) override;
  Status set(KZHOBJ hobj, std::span<const KZLONG> selectors, std::span<const KZLONG> ints,
             std::span<const KZCHAR> chars) override;
  Status commit() override { return codes_only<w::CmitAnswer>(w::CmitRequest{}); }
  Status backout() override { return codes_only<w::BackAnswer>(w::BackRequest{}); }
  Status disconnect() override;

 private:
  // Sends the request and decodes its answer. wait_ms: how long the server
  // may legitimately take on top of the timeout (a get's wait interval); -1
  // without limit. Ok: answer holds the server's answer, views into in_
  // valid until the next call. Failed: a refusal, or the connection broke.
  template <class Answer>
  Status call(const w::Frame& request, int64_t wait_ms, Answer& answer);
  Status exchange(const w::Frame& request, int64_t wait_ms, w::FrameHeader& h);
  // A request whose answer is its codes alone.
  template <class Answer, class Request>
  Status codes_only(const Request& request) {
    Answer a;
    Status st = call(w::frame(request), 0, a);
    return st.ok() ? a.status : st;
  }
  Status broken(Status st);
  // A get served from what the handle holds, with the results the server
  // would give for the message at the front of the queue.
  Status get_held(Ahead& a, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer, KZLONG& data_length);
  Status get_ahead(KZHOBJ hobj, Ahead& a, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
                   KZLONG& data_length);
  // Tells the server what the caller got of the handle's read-ahead: those
  // leave the queue, the others go back to it in their places.
  Status settle(KZHOBJ hobj, Ahead& a);
  // After a clean disconnect: keeps the transport for the next connect of
  // this process, or closes it. This connection is closed either way.
  void park();

  Channel channel_;
  bool broken_ = false;
  bool keep_ = false;  // the server keeps the connection open after Disc
  std::string where_;
  int64_t timeout_ms_;
  w::FrameBuffer in_;
  bool read_ahead_ = false;
  std::map<KZHOBJ, Ahead> ahead_;
};

// The connection KZDISC left open, for this process's next KZCONN to the
// same address: it saves the socket set-up and teardown on both sides of
// every command call. Kept for the process and the credentials the server
// checked when it connected, so a forked child or a changed user never
// speaks on it.
struct Idle {
  std::mutex mu;
  std::unique_ptr<KzqmConnection> conn;
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
};

Idle& idle() {
  static Idle i;
  return i;
}

std::unique_ptr<KzqmConnection> take_idle(const std::string& where, int64_t timeout_ms) {
  Idle& i = idle();
  std::lock_guard<std::mutex> lock(i.mu);
  std::unique_ptr<KzqmConnection> c = std::move(i.conn);
  if (c && (c->where() != where || i.pid != getpid() || i.euid != geteuid() ||
            i.egid != getegid() || c->timeout_ms() != timeout_ms))
    c.reset();  // in a forked child this only drops its copy of the descriptor
  return c;
}

void keep_idle(std::unique_ptr<KzqmConnection> c) {
  Idle& i = idle();
  std::unique_ptr<KzqmConnection> previous;
  std::lock_guard<std::mutex> lock(i.mu);
  previous = std::move(i.conn);
  i.conn = std::move(c);
  i.pid = getpid();
  i.euid = geteuid();
  i.egid = getegid();
}

Status KzqmConnection::handshake(const std::string& qmgr) {
  w::Hello hello;
  hello.flags = w::kHelloKeep;
  hello.qmgr = qmgr;
  hello.appl = program_name();
  hello.pid = static_cast<uint32_t>(getpid());
  if (Status st = read_token(hello.token); !st.ok()) return st;
  if (!hello.token.empty() && !channel_.private_to_server()) {
    std::fill(hello.token.begin(), hello.token.end(), '\0');
    return Status::failed(KZRC_NOT_AUTHORIZED, "the access token is never sent in the clear to " +
                                                   where_ + ": use a tls: address");
  }
  w::Frame frame = w::frame(hello);
  std::fill(hello.token.begin(), hello.token.end(), '\0');
  w::HelloAnswer answer;
  Status st = call(frame, 0, answer);
  std::fill(frame.bytes.begin(), frame.bytes.end(), 0);
  if (!st.ok()) return st;
  if (!answer.status.ok()) return answer.status;
  if (!qmgr.empty() && answer.qmgr != qmgr)
    return Status::failed(KZRC_QMGR_NAME_MISMATCH, "the server runs " + answer.qmgr);
  keep_ = answer.version >= 2;
  read_ahead_ = read_ahead_wanted();  // per connect: a kept transport asks again
  return {};
}

Status KzqmConnection::broken(Status st) {
  broken_ = true;
  channel_.reset();
  return st;
}

template <class Answer>
Status KzqmConnection::call(const w::Frame& request, int64_t wait_ms, Answer& answer) {
  w::FrameHeader h;
  if (Status st = exchange(request, wait_ms, h); !st.ok()) return st;
  bool refused = false;
  Status st = w::read_answer(h, in_.payload(), answer, refused);
  if (!st.ok() && !refused) return broken(st);
  return st;
}

Status KzqmConnection::exchange(const w::Frame& request, int64_t wait_ms, w::FrameHeader& h) {
  if (broken_ || !channel_.valid())
    return Status::failed(KZRC_CONNECTION_BROKEN, "the connection is broken");
  in_.consume();  // the previous answer, read by now
  const Deadline send_deadline = after(timeout_ms_);
  Status st = channel_.send_all(request.bytes.data(), request.bytes.size(), send_deadline);
  if (st.ok() && !request.tail.empty())
    st = channel_.send_all(request.tail.data(), request.tail.size(), send_deadline);
  if (!st.ok() && st.reason() != KZRC_CONNECTION_BROKEN) return broken(st);
  // Even when sending failed, the server may have said why before closing.
  const Deadline deadline = wait_ms < 0 ? Deadline::max() : after(timeout_ms_ + wait_ms);
  Status got = receive_frame(channel_, in_, w::kMaxPayload, st.ok() ? deadline : after(100), h);
  if (!got.ok()) return broken(st.ok() ? got : st);
  if (!st.ok()) broken_ = true;  // the answer stands, the connection does not
  return {};
}

Status KzqmConnection::open(KZOD& od, KZLONG options, KZHOBJ& hobj) {
  w::OpenAnswer a;
  if (Status st = call(w::frame(w::OpenRequest{options, od}), 0, a); !st.ok()) return st;
  od = a.od;
  hobj = a.hobj;
  if (a.status.ok() && read_ahead_ && (options & KZOO_INPUT_EXCLUSIVE)) ahead_[hobj] = Ahead{};
  return a.status;
}

Status KzqmConnection::close(KZHOBJ hobj, KZLONG options) {
  if (auto it = ahead_.find(hobj); it != ahead_.end()) {
    if (Status st = settle(hobj, it->second); !st.ok()) return st;
  }
  Status st = codes_only<w::CloseAnswer>(w::CloseRequest{hobj, options});
  if (st.ok()) ahead_.erase(hobj);
  return st;
}

Status KzqmConnection::settle(KZHOBJ hobj, Ahead& a) {
  if (!a.outstanding) return {};
  Status st = codes_only<w::SettleAnswer>(w::SettleRequest{hobj, a.got});
  if (st.reason() == KZRC_CONNECTION_BROKEN || broken_) return st;
  // Whatever the answer, the server holds nothing for the handle now.
  a.held.clear();
  a.got = 0;
  a.outstanding = false;
  return {};
}

Status KzqmConnection::get_held(Ahead& a, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
                                KZLONG& data_length) {
  const int32_t room = static_cast<int32_t>(std::min<size_t>(buffer.size(), w::kMaxMsgLength));
  if (Status st = kz::wire::records::check_get(md, gmo, room); !st.ok()) return st;
  Held& m = a.held.front();
  md = m.md;
  std::copy(std::begin(a.resolved), std::end(a.resolved), gmo.ResolvedQName);
  data_length = static_cast<KZLONG>(m.data.size());
  const size_t n = std::min(m.data.size(), static_cast<size_t>(room));
  std::copy_n(m.data.begin(), n, buffer.begin());
  const bool truncated = n < m.data.size();
  if (truncated && !(gmo.Options & KZGMO_ACCEPT_TRUNCATED_MSG))
    return Status::failed(KZRC_TRUNCATED_MSG_FAILED, "buffer too small");  // it stays
  a.held.pop_front();  // m is gone from here
  ++a.got;
  if (truncated) return Status::warning(KZRC_TRUNCATED_MSG_ACCEPTED, "message truncated");
  return {};
}

Status KzqmConnection::get_ahead(KZHOBJ hobj, Ahead& a, KZMD& md, KZGMO& gmo,
                                 std::span<uint8_t> buffer, KZLONG& data_length) {
  int64_t wait_ms = 0;
  if (gmo.Options & KZGMO_WAIT) wait_ms = gmo.WaitInterval < 0 ? -1 : gmo.WaitInterval;
  const w::GetAheadRequest req{{hobj, md, gmo, static_cast<int32_t>(buffer.size())},
                               a.outstanding ? a.got : 0,
                               kAheadCount,
                               kAheadBytes};
  w::GetAheadAnswer ans;
  Status st = call(w::frame(req), wait_ms, ans);
  if (!st.ok()) {
    // A server without read-ahead refuses the verb: plain gets from now on.
    if (broken_ || st.reason() != KZRC_PROTOCOL_ERROR) return st;
    read_ahead_ = false;
    ahead_.clear();
    return get(hobj, md, gmo, buffer, data_length);
  }
  a.held.clear();
  a.got = 0;
  a.outstanding = !ans.ahead.empty();
  const w::GetAnswer& g = ans.get;
  if (g.data.size() > buffer.size())
    return broken(Status::failed(KZRC_PROTOCOL_ERROR, "answer longer than the buffer"));
  for (const w::AheadMessage& m : ans.ahead) a.held.push_back({m.md, {m.data.begin(), m.data.end()}});
  std::copy(std::begin(g.gmo.ResolvedQName), std::end(g.gmo.ResolvedQName), a.resolved);
  md = g.md;
  gmo = g.gmo;
  std::copy(g.data.begin(), g.data.end(), buffer.begin());
  data_length = g.data_length;
  return g.status;
}

Status KzqmConnection::put(KZHOBJ hobj, KZMD& md, KZPMO& pmo, std::span<const uint8_t> data) {
  w::PutAnswer a;
  if (Status st = call(w::frame(w::PutRequest{hobj, md, pmo, data}), 0, a); !st.ok()) return st;
  md = a.md;
  pmo = a.pmo;
  return a.status;
}

Status KzqmConnection::get(KZHOBJ hobj, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
                           KZLONG& data_length) {
  if (auto it = ahead_.find(hobj); it != ahead_.end()) {
    Ahead& a = it->second;
    if (ahead_fits(md, gmo)) {
      if (!a.held.empty()) return get_held(a, md, gmo, buffer, data_length);
      return get_ahead(hobj, a, md, gmo, buffer, data_length);
    }
    // Any other get sees the queue with nothing held back.
    if (Status st = settle(hobj, a); !st.ok()) return st;
  }
  // The server may take the wait interval; an unlimited wait has no deadline.
  int64_t wait_ms = 0;
  if (gmo.Options & KZGMO_WAIT) wait_ms = gmo.WaitInterval < 0 ? -1 : gmo.WaitInterval;
  const w::GetRequest req{hobj, md, gmo, static_cast<int32_t>(buffer.size())};
  w::GetAnswer a;
  if (Status st = call(w::frame(req), wait_ms, a); !st.ok()) return st;
  if (a.data.size() > buffer.size())
    return broken(Status::failed(KZRC_PROTOCOL_ERROR, "answer longer than the buffer"));
  md = a.md;
  gmo = a.gmo;
  std::copy(a.data.begin(), a.data.end(), buffer.begin());
  data_length = a.data_length;
  return a.status;
}

Status KzqmConnection::inquire(KZHOBJ hobj, std::span<const KZLONG> selectors,
                               std::span<KZLONG> ints, std::span<KZCHAR> chars) {
  // No answer holds more than the wire allows, whatever room the caller has.
  const w::InqRequest req{hobj, {selectors.begin(), selectors.end()},
                          static_cast<int32_t>(std::min<size_t>(ints.size(), w::kMaxSelectors)),
                          static_cast<int32_t>(std::min<size_t>(chars.size(), w::kMaxCharAttrLength))};
  w::InqAnswer a;
  if (Status st = call(w::frame(req), 0, a); !st.ok()) return st;
  if (a.ints.size() > static_cast<size_t>(req.int_count) ||
      a.chars.size() > static_cast<size_t>(req.char_length))
    return broken(Status::failed(KZRC_PROTOCOL_ERROR, "answer longer than the room given"));
  std::copy(a.ints.begin(), a.ints.end(), ints.begin());
  std::copy(a.chars.begin(), a.chars.end(), chars.begin());
  return a.status;
}

Status KzqmConnection::set(KZHOBJ hobj, std::span<const KZLONG> selectors,
                           std::span<const KZLONG> ints, std::span<const KZCHAR> chars) {
  ints = ints.first(std::min<size_t>(ints.size(), w::kMaxSelectors));
  chars = chars.first(std::min<size_t>(chars.size(), w::kMaxCharAttrLength));
  return codes_only<w::SetAnswer>(w::SetRequest{hobj,
                                                {selectors.begin(), selectors.end()},
                                                {ints.begin(), ints.end()},
                                                {chars.begin(), chars.end()}});
}

Status KzqmConnection::disconnect() {
  // Messages read ahead and not got go back to their queues before the end.
  for (auto& [hobj, a] : ahead_) {
    if (Status st = settle(hobj, a); !st.ok() && broken_) break;
  }
  ahead_.clear();
  w::DiscAnswer a;
  Status st = call(w::frame(w::DiscRequest{}), 0, a);
  if (st.ok() && a.status.ok()) {
    park();
  } else {
    channel_.reset();
  }
  return st.ok() ? a.status : st;
}

void KzqmConnection::park() {
  // Only a clean end with nothing left unread is kept. The transport moves to
  // a new object: a thread still holding this one finds it closed.
  in_.consume();
  if (broken_ || !keep_ || !channel_.valid() || in_.size() != 0) {
    channel_.reset();
    return;
  }
  keep_idle(
      std::make_unique<KzqmConnection>(std::move(channel_), std::move(in_), where_, timeout_ms_));
}

class KzqmBackend final : public Backend {
 public:
  Status connect(const ConnectRequest& req, std::unique_ptr<Connection>& out) override {
    const std::string where = channel_key(req.where);
    if (auto c = take_idle(where, req.timeout_ms)) {
      Status st = c->handshake(req.qmgr);
      if (st.ok()) {
        out = std::move(c);
        return {};
      }
      // Only a kept connection the server has dropped meanwhile (a restart)
      // gets a fresh one; any answer the server gave stands.
      if (!c->is_broken()) return st;
    }
    auto c = std::make_unique<KzqmConnection>(where, req.timeout_ms);
    if (Status st = c->reach(req.where); !st.ok()) return st;
    if (Status st = c->handshake(req.qmgr); !st.ok()) {
      // A server that will not talk to us (peer check, quiescing) says why.
      return st.reason() == KZRC_CONNECTION_BROKEN
                 ? Status::failed(KZRC_QMGR_NOT_AVAILABLE, st.text())
                 : st;
    }
    out = std::move(c);
    return {};
  }
};

}  // namespace

Backend& kzqm_backend() {
  static KzqmBackend backend;
  return backend;
}

}  // namespace kz::kzic
