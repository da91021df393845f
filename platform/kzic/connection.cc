#include "kzic/connection.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kz {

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

// The token is read for the handshake and kept nowhere else.
Status read_token(std::string& out) {
  const char* file = std::getenv("KZ_TOKEN_FILE");
  if (!file || !*file) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Status::failed(KZRC_NOT_AUTHORIZED, "cannot read KZ_TOKEN_FILE");
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() > w::kMaxTokenLength) return Status::failed(KZRC_NOT_AUTHORIZED, "token too long");
  return {};
}

Deadline after(int64_t ms) {
  if (ms < 0) return Deadline::max();
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

int64_t timeout_ms_setting() {
  if (const char* t = std::getenv("KZ_TIMEOUT_MS"); t && *t) {
    char* end = nullptr;
    long long v = std::strtoll(t, &end, 10);
    if (end && *end == 0 && v > 0) return v;
  }
  return 30000;
}

namespace {

// The connection KZDISC left open, for this process's next KZCONN to the
// same address: it saves the socket set-up and teardown on both sides of
// every command call. Kept for the process and the credentials the server
// checked when it connected, so a forked child or a changed user never
// speaks on it.
struct Idle {
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::string where;
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  int64_t timeout_ms = 0;
};

Idle& idle() {
  static Idle i;
  return i;
}

std::unique_ptr<Connection> take_idle(const std::string& where, int64_t timeout_ms) {
  Idle& i = idle();
  std::lock_guard<std::mutex> lock(i.mu);
  std::unique_ptr<Connection> c = std::move(i.conn);
  if (c && (i.where != where || i.pid != getpid() || i.euid != geteuid() || i.egid != getegid() ||
            i.timeout_ms != timeout_ms))
    c.reset();  // in a forked child this only drops its copy of the descriptor
  return c;
}

}  // namespace

Status Connection::open(const std::string& name, std::unique_ptr<Connection>& out) {
  Address where;
  if (Status st = resolve_qmgr(name, where); !st.ok()) return st;
  const std::string text = where.text();
  const int64_t timeout_ms = timeout_ms_setting();
  if (auto c = take_idle(text, timeout_ms)) {
    Status st = c->handshake(name);
    if (st.ok()) {
      out = std::move(c);
      return {};
    }
    // Only a kept connection the server has dropped meanwhile (a restart)
    // gets a fresh one; any answer the server gave stands.
    if (!c->broken_) return st;
  }
  auto c = std::make_unique<Connection>();
  c->timeout_ms_ = timeout_ms;
  c->where_ = text;
  c->in_.resize(16 * 1024);
  if (Status st = connect_address(where, after(timeout_ms), c->fd_); !st.ok()) return st;
  Status st = c->handshake(name);
  if (!st.ok()) {
    // A server that will not talk to us (peer check, quiescing) says why.
    return st.reason() == KZRC_CONNECTION_BROKEN ? Status::failed(KZRC_QMGR_NOT_AVAILABLE, st.text())
                                                 : st;
  }
  out = std::move(c);
  return {};
}

Status Connection::handshake(const std::string& name) {
  w::Hello hello;
  hello.flags = w::kHelloKeep;
  hello.qmgr = name;
  hello.appl = program_name();
  hello.pid = static_cast<uint32_t>(getpid());
  if (Status st = read_token(hello.token); !st.ok()) return st;
  std::vector<uint8_t> frame = w::encode_hello(hello);
  std::fill(hello.token.begin(), hello.token.end(), '\0');
  w::Reader r(nullptr, 0);
  Status answer;
  Status st = call(frame, nullptr, 0, 0, r, answer);
  std::fill(frame.begin(), frame.end(), 0);
  if (!st.ok()) return st;
  if (!answer.ok()) return answer;
  w::HelloReply reply;
  if (!w::decode_hello_reply(r, reply)) return Status::failed(KZRC_PROTOCOL_ERROR, "bad handshake answer");
  if (!name.empty() && reply.qmgr != name)
    return Status::failed(KZRC_QMGR_NAME_MISMATCH, "the server runs " + reply.qmgr);
  keep_ = reply.version >= 2;
  return {};
}

void Connection::park(Connection& c) {
  // Only a clean end with nothing left unread is kept. The transport moves to
  // a new object: a thread still holding the old one finds it closed.
  if (c.broken_ || !c.keep_ || !c.fd_.valid() || c.filled_ != c.consumed_) return c.close();
  auto kept = std::make_unique<Connection>();
  kept->fd_ = std::move(c.fd_);
  kept->in_ = std::move(c.in_);
  kept->timeout_ms_ = c.timeout_ms_;
  kept->where_ = c.where_;
  Idle& i = idle();
  std::unique_ptr<Connection> previous;
  std::lock_guard<std::mutex> lock(i.mu);
  previous = std::move(i.conn);
  i.conn = std::move(kept);
  i.where = c.where_;
  i.pid = getpid();
  i.euid = geteuid();
  i.egid = getegid();
  i.timeout_ms = c.timeout_ms_;
}

Status Connection::broken(Status st) {
  broken_ = true;
  fd_.reset();
  return st;
}

Status Connection::call(std::vector<uint8_t>& frame, const void* extra, size_t extra_len,
                        int64_t wait_ms, w::Reader& r, Status& answer_status) {
  if (broken_ || !fd_.valid())
    return Status::failed(KZRC_CONNECTION_BROKEN, "the connection is broken");
  const auto verb = static_cast<w::Verb>(frame[4] | (frame[5] << 8));
  const Deadline send_deadline = after(timeout_ms_);
  Status st = send_all(fd_.get(), frame.data(), frame.size(), send_deadline);
  if (st.ok() && extra_len) st = send_all(fd_.get(), extra, extra_len, send_deadline);
  if (!st.ok() && st.reason() != KZRC_CONNECTION_BROKEN) return broken(st);
  // Even when sending failed, the server may have said why before closing.
  const Deadline deadline = wait_ms < 0 ? Deadline::max() : after(timeout_ms_ + wait_ms);
  Status got = read_answer(verb, st.ok() ? deadline : after(100), r, answer_status);
  if (!st.ok()) {
    if (!got.ok()) return broken(st);
    broken_ = true;  // the answer stands, the connection does not
  }
  return got;
}

Status Connection::read_answer(w::Verb v, Deadline deadline, w::Reader& r, Status& answer_status) {
  // Drop the previous answer.
  std::memmove(in_.data(), in_.data() + consumed_, filled_ - consumed_);
  filled_ -= consumed_;
  consumed_ = 0;
  if (in_.size() > 64 * 1024 && filled_ < 16 * 1024) {
    in_.resize(16 * 1024);
    in_.shrink_to_fit();
  }
  for (;;) {
    w::FrameHeader h;
    Status err;
    switch (w::parse_frame(in_.data(), filled_, w::kMaxPayload, h, err)) {
      case w::Parse::Bad:
        return broken(err);
      case w::Parse::NeedMore:
        if (filled_ >= w::kHeaderSize && in_.size() < w::kHeaderSize + h.length)
          in_.resize(w::kHeaderSize + h.length);
        break;
      case w::Parse::Frame: {
        consumed_ = w::kHeaderSize + h.length;
        r = w::Reader(in_.data() + w::kHeaderSize, h.length);
        const int32_t cc = r.i32();
        const int32_t rc = r.i32();
        if (!r.ok() || !(h.flags & w::kFlagResponse))
          return broken(Status::failed(KZRC_PROTOCOL_ERROR, "unreadable answer"));
        if (h.verb == static_cast<uint16_t>(w::Verb::Error)) {
          // The server refused the request; nothing else follows in this answer.
          uint16_t n = r.u16();
          const uint8_t* text = r.view(n);
          answer_status = Status::of(KZCC_FAILED, rc,
                                     text ? std::string(reinterpret_cast<const char*>(text), n) : "");
          r = w::Reader(nullptr, 0);
          r.view(1);
          return {};
        }
        if (h.verb != static_cast<uint16_t>(v))
          return broken(Status::failed(KZRC_PROTOCOL_ERROR, "answer to another verb"));
        answer_status = Status::of(cc, rc);
        return {};
      }
    }
    if (filled_ == in_.size()) in_.resize(in_.size() * 2);
    size_t got = 0;
    Status st = recv_some(fd_.get(), in_.data() + filled_, in_.size() - filled_, deadline, got);
    if (!st.ok()) return broken(st);
    filled_ += got;
  }
}

void Connection::close() { fd_.reset(); }

}  // namespace kz
