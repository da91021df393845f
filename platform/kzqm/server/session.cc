#include "kzqm/server/session.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "kzqm/engine/fields.h"
#include "kzqm/server/server.h"

namespace kzqm {

using kz::Status;
namespace w = kz::wire;

namespace {

constexpr size_t kInitialBuffer = 16 * 1024;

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

w::Writer response(w::Verb v, const Status& st) {
  w::Writer out(v, w::kFlagResponse);
  out.i32(st.completion());
  out.i32(st.reason());
  return out;
}

}  // namespace

Session::Session(Server& server, Socket socket, Peer peer)
    : server_(server),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      wait_timer_(socket_.get_executor()) {}

Session::~Session() = default;

void Session::start() {
  in_.resize(kInitialBuffer);
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  // A client sends its handshake right after connecting: it is often here
  // already, which saves a trip through the event loop.
  asio::error_code ec;
  size_t n = socket_.read_some(asio::buffer(in_), ec);
  if (!ec) {
    filled_ = n;
    pump();
  } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
    read();
  } else {
    close();
  }
}

// Waits for the socket to be readable, then reads what is there. Waiting
// first saves the read that would only find nothing after each answer.
void Session::read() {
  if (reading_ || closed_ || closing_) return;
  if (filled_ == in_.size()) in_.resize(in_.size() * 2);
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_wait(asio::socket_base::wait_read, [this, self](const asio::error_code& ec) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    asio::error_code rec;
    size_t n = socket_.read_some(asio::buffer(in_.data() + filled_, in_.size() - filled_), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      read();
      return;
    }
    if (rec) {
      close();
      return;
    }
    filled_ += n;
    pump();
  });
}

// Serves the frames received so far, one at a time, then reads on.
void Session::pump() {
  while (!busy_ && !closing_ && !closed_) {
    w::FrameHeader h;
    Status err;
    const uint32_t limit = connected_ ? w::kMaxPayload : w::kMaxHelloPayload;
    switch (w::parse_frame(in_.data(), filled_, limit, h, err)) {
      case w::Parse::Bad:
        server_.log("dropping " + peer_.text + ": " + err.text());
        fail(err.reason(), err.text(), true);
        return;
      case w::Parse::NeedMore:
        // The length is checked against the limit before the buffer grows.
        if (filled_ >= w::kHeaderSize && in_.size() < w::kHeaderSize + h.length)
          in_.resize(w::kHeaderSize + h.length);
        read();
        return;
      case w::Parse::Frame: {
        w::Reader r(in_.data() + w::kHeaderSize, h.length);
        handle(h, r);
        const size_t used = w::kHeaderSize + h.length;
        std::memmove(in_.data(), in_.data() + used, filled_ - used);
        filled_ -= used;
        // A big message's buffer is not kept for the rest of the session.
        if (in_.size() > 4 * kInitialBuffer && filled_ <= kInitialBuffer) {
          in_.resize(kInitialBuffer);
          in_.shrink_to_fit();
        }
        break;
      }
    }
  }
}

void Session::handle(const w::FrameHeader& h, w::Reader& r) {
  const auto verb = static_cast<w::Verb>(h.verb);
  if (h.flags & w::kFlagResponse) return fail(KZRC_PROTOCOL_ERROR, "a response sent to the server", true);
  if (!connected_) {
    if (verb != w::Verb::Hello) return fail(KZRC_PROTOCOL_ERROR, "handshake expected", true);
    return hello(r);
  }
  Engine& e = server_.engine();
  auto malformed = [&] { fail(KZRC_PROTOCOL_ERROR, "malformed request", false); };
  // Handle, count and selectors, which Inq and Set start with; false when
  // the request has been answered already.
  auto selectors = [&](KZHOBJ& hobj, std::vector<int32_t>& sels) {
    hobj = r.i32();
    const int32_t count = r.i32();
    if (!r.ok()) {
      malformed();
      return false;
    }
    if (count < 0 || count > w::kMaxSelectors) {
      send(response(verb, Status::failed(KZRC_SELECTOR_COUNT_ERROR)).finish());
      return false;
    }
    sels.resize(static_cast<size_t>(count));
    for (auto& s : sels) s = r.i32();
    return true;
  };
  switch (verb) {
    case w::Verb::Disc: {
      if (!r.at_end()) return malformed();
      e.disconnect(conn_);
      connected_ = false;
      // A kept connection waits for the next handshake; others close once
      // the answer is out.
      if (!keep_) closing_ = true;
      keep_ = false;
      send(response(verb, {}).finish());
      return;
    }
    case w::Verb::Open: {
      KZLONG options = r.i32();
      KZOD od{};
      r.record(od);
      if (!r.at_end()) return malformed();
      KZHOBJ hobj = 0;
      Status st = e.open_object(conn_, od, options, hobj);
      w::Writer out = response(verb, st);
      out.i32(st.ok() ? hobj : 0);
      out.record(od);
      return send(out.finish());
    }
    case w::Verb::Close: {
      KZHOBJ hobj = r.i32();
      KZLONG options = r.i32();
      if (!r.at_end()) return malformed();
      return send(response(verb, e.close_object(conn_, hobj, options)).finish());
    }
    case w::Verb::Put: {
      KZHOBJ hobj = r.i32();
      KZMD md{};
      KZPMO pmo{};
      r.record(md);
      r.record(pmo);
      uint32_t len = r.u32();
      const uint8_t* data = r.ok() && len <= w::kMaxMsgLength ? r.view(len) : nullptr;
      if (!data || !r.at_end()) return malformed();
      Status st = e.put(conn_, hobj, md, pmo, data, len);
      w::Writer out = response(verb, st);
      out.record(md);
      out.record(pmo);
      return send(out.finish());
    }
    case w::Verb::Get:
      return do_get(r);
    case w::Verb::Inq: {
      KZHOBJ hobj = 0;
      std::vector<int32_t> sels;
      if (!selectors(hobj, sels)) return;
      int32_t intcount = r.i32();
      int32_t charlen = r.i32();
      if (!r.at_end()) return malformed();
      std::vector<int32_t> ints;
      std::string chars;
      Status st = e.inquire(conn_, hobj, sels, intcount, charlen, ints, chars);
      w::Writer out = response(verb, st);
      out.u32(static_cast<uint32_t>(ints.size()));
      for (int32_t v : ints) out.i32(v);
      out.u32(static_cast<uint32_t>(chars.size()));
      out.bytes(chars.data(), chars.size());
      return send(out.finish());
    }
    case w::Verb::Set: {
      KZHOBJ hobj = 0;
      std::vector<int32_t> sels;
      if (!selectors(hobj, sels)) return;
      uint32_t nints = r.u32();
      if (!r.ok() || nints > static_cast<uint32_t>(w::kMaxSelectors)) return malformed();
      std::vector<int32_t> ints(nints);
      for (auto& v : ints) v = r.i32();
      uint32_t nchars = r.u32();
      if (!r.ok() || nchars > static_cast<uint32_t>(w::kMaxCharAttrLength)) return malformed();
      const uint8_t* chars = r.view(nchars);
      if (!chars || !r.at_end()) return malformed();
      Status st = e.set(conn_, hobj, sels, ints,
                        std::string(reinterpret_cast<const char*>(chars), nchars));
      return send(response(verb, st).finish());
    }
    case w::Verb::Cmit:
    case w::Verb::Back: {
      if (!r.at_end()) return malformed();
      Status st = verb == w::Verb::Cmit ? e.commit(conn_) : e.backout(conn_);
      return send(response(verb, st).finish());
    }
    case w::Verb::Shutdown: {
      // Only a checked local peer may stop the queue manager.
      if (!peer_.local)
        return send(response(verb, Status::failed(KZRC_NOT_AUTHORIZED)).finish());
      server_.log("stop requested by " + peer_.text);
      send(response(verb, {}).finish());
      server_.request_stop();
      return;
    }
    default:
      return fail(KZRC_PROTOCOL_ERROR, "unknown verb " + std::to_string(h.verb), false);
  }
}

void Session::hello(w::Reader& r) {
  w::Hello hello;
  if (!w::decode_hello(r, hello)) return fail(KZRC_PROTOCOL_ERROR, "malformed handshake", true);
  if (hello.version < w::kMinProtocolVersion || hello.version > w::kProtocolVersion)
    return fail(KZRC_PROTOCOL_ERROR, "protocol version not supported", true);
  Engine& e = server_.engine();
  if (!hello.qmgr.empty() && hello.qmgr != e.name())
    return fail(KZRC_QMGR_NAME_MISMATCH, "this is queue manager " + e.name(), true);
  if (peer_.needs_token && !same_secret(hello.token, server_.token())) {
    server_.log("refused " + peer_.text + ": access token does not match");
    return fail(KZRC_NOT_AUTHORIZED, "access token refused", true);
  }
  std::string appl = hello.appl.empty() ? "pid " + std::to_string(hello.pid) : hello.appl;
  if (Status st = e.connect(appl, peer_.user, conn_); !st.ok())
    return fail(st.reason(), st.text(), true);
  connected_ = true;
  // The peer was checked when it connected; a kept connection stays with it.
  keep_ = hello.version >= 2 && (hello.flags & w::kHelloKeep) != 0;
  w::Writer out = response(w::Verb::Hello, {});
  w::encode_hello_reply(out, w::HelloReply{hello.version, e.name(),
                                           static_cast<uint32_t>(getpid())});
  send(out.finish());
}

void Session::do_get(w::Reader& r) {
  GetRequest req;
  req.hobj = r.i32();
  r.record(req.md);
  r.record(req.gmo);
  req.buflen = r.i32();
  if (!r.at_end()) return fail(KZRC_PROTOCOL_ERROR, "malformed request", false);
  // The answer never carries more than the wire allows, whatever the buffer.
  req.buflen = std::min<int32_t>(req.buflen, static_cast<int32_t>(w::kMaxMsgLength));
  auto self = shared_from_this();
  auto done = [this, self](GetResult& res) {
    if (closed_) return;
    if (wait_id_) {
      wait_timer_.cancel();
      wait_id_ = 0;
    }
    w::Writer out = response(w::Verb::Get, res.status);
    out.record(res.md);
    out.record(res.gmo);
    out.i32(res.datalen);
    out.u32(static_cast<uint32_t>(res.data.size()));
    out.bytes(res.data.data(), res.data.size());
    send(out.finish());
    if (busy_) {
      busy_ = false;
      asio::post(socket_.get_executor(), [this, self] { pump(); });
    }
  };
  uint64_t id = server_.engine().get(conn_, req, std::move(done));
  if (id == 0) return;
  busy_ = true;
  wait_id_ = id;
  if (req.gmo.WaitInterval >= 0) {
    wait_timer_.expires_after(std::chrono::milliseconds(req.gmo.WaitInterval));
    wait_timer_.async_wait([this, self, id](const asio::error_code& ec) {
      if (ec || closed_ || wait_id_ != id) return;
      server_.engine().wait_timeout(id);
    });
  }
}

void Session::send(std::vector<uint8_t> frame) {
  if (closed_) return;
  if (!writing_ && out_.empty()) {
    // Most answers fit the socket buffer: written at once, no handler.
    asio::error_code ec;
    size_t n = socket_.write_some(asio::buffer(frame), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();
      return;
    }
    if (!ec && n == frame.size()) {
      if (closing_) close();
      return;
    }
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : n));
  }
  out_.push_back(std::move(frame));
  if (!writing_) write_next();
}

void Session::write_next() {
  if (out_.empty()) {
    writing_ = false;
    if (closing_) close();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(out_.front()),
                    [this, self](const asio::error_code& ec, size_t) {
                      if (closed_) return;
                      if (ec) {
                        close();
                        return;
                      }
                      out_.pop_front();
                      write_next();
                    });
}

void Session::fail(int32_t reason, const std::string& text, bool close_after) {
  if (close_after) closing_ = true;
  send(w::encode_error(reason, text));
}

void Session::finish() {
  closing_ = true;
  if (!writing_) close();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  if (connected_) server_.engine().disconnect(conn_);
  connected_ = false;
  wait_timer_.cancel();
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  server_.remove(this);
}

}  // namespace kzqm
