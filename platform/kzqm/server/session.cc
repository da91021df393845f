#include "kzqm/server/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "kzqm/engine/fields.h"
#include "kzqm/server/server.h"

namespace kzqm {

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

}  // namespace

Session::Session(Server& server, Socket socket, Peer peer)
    : server_(server),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      wait_timer_(socket_.get_executor()) {}

Session::~Session() = default;

void Session::start() {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  // A client sends its handshake right after connecting: it is often here
  // already, which saves a trip through the event loop.
  asio::error_code ec;
  const std::span<uint8_t> room = in_.space();
  size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
  if (!ec) {
    in_.received(n);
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
    const std::span<uint8_t> room = in_.space();
    size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      read();
      return;
    }
    if (rec) {
      close();
      return;
    }
    in_.received(n);
    pump();
  });
}

// Serves the frames received so far, one at a time, then reads on.
void Session::pump() {
  while (!busy_ && !closing_ && !closed_) {
    w::FrameHeader h;
    Status err;
    const uint32_t limit = connected_ ? w::kMaxPayload : w::kMaxHelloPayload;
    switch (in_.parse(limit, h, err)) {
      case w::Parse::Bad:
        server_.log("dropping " + peer_.text + ": " + err.text());
        fail(err.reason(), err.text(), true);
        return;
      case w::Parse::NeedMore:
        read();
        return;
      case w::Parse::Frame: {
        w::Reader r(in_.payload());
        handle(h, r);
        in_.consume();
        break;
      }
    }
  }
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
  Engine& e = server_.engine();
  switch (verb) {
    case w::Verb::Disc: {
      w::DiscRequest req;
      if (!decoded<w::DiscAnswer>(r, req)) return;
      e.disconnect(conn_);
      connected_ = false;
      // A kept connection waits for the next handshake; others close once
      // the answer is out.
      if (!keep_) closing_ = true;
      keep_ = false;
      return answer(w::DiscAnswer{});
    }
    case w::Verb::Open: {
      w::OpenRequest req;
      if (!decoded<w::OpenAnswer>(r, req)) return;
      w::OpenAnswer out;
      out.od = req.od;
      out.status = e.open_object(conn_, out.od, req.options, out.hobj);
      if (!out.status.ok()) out.hobj = 0;
      return answer(out);
    }
    case w::Verb::Close: {
      w::CloseRequest req;
      if (!decoded<w::CloseAnswer>(r, req)) return;
      return answer(w::CloseAnswer{e.close_object(conn_, req.hobj, req.options)});
    }
    case w::Verb::Put: {
      w::PutRequest req;
      if (!decoded<w::PutAnswer>(r, req)) return;
      w::PutAnswer out;
      out.md = req.md;
      out.pmo = req.pmo;
      out.status = e.put(conn_, req.hobj, out.md, out.pmo, req.data.data(), req.data.size());
      return answer(out);
    }
    case w::Verb::Get:
      return do_get(r);
    case w::Verb::Inq: {
      w::InqRequest req;
      if (!decoded<w::InqAnswer>(r, req)) return;
      w::InqAnswer out;
      out.status = e.inquire(conn_, req.hobj, req.selectors, req.int_count, req.char_length,
                             out.ints, out.chars);
      return answer(out);
    }
    case w::Verb::Set: {
      w::SetRequest req;
      if (!decoded<w::SetAnswer>(r, req)) return;
      return answer(w::SetAnswer{e.set(conn_, req.hobj, req.selectors, req.ints, req.chars)});
    }
    case w::Verb::Cmit: {
      w::CmitRequest req;
      if (!decoded<w::CmitAnswer>(r, req)) return;
      return answer(w::CmitAnswer{e.commit(conn_)});
    }
    case w::Verb::Back: {
      w::BackRequest req;
      if (!decoded<w::BackAnswer>(r, req)) return;
      return answer(w::BackAnswer{e.backout(conn_)});
    }
    case w::Verb::Shutdown: {
      w::ShutdownRequest req;
      if (!decoded<w::ShutdownAnswer>(r, req)) return;
      // Only a checked local peer may stop the queue manager.
      if (!peer_.local) return answer(w::ShutdownAnswer{Status::failed(KZRC_NOT_AUTHORIZED)});
      server_.log("stop requested by " + peer_.text);
      answer(w::ShutdownAnswer{});
      server_.request_stop();
      return;
    }
    default:
      return fail(KZRC_PROTOCOL_ERROR, "unknown verb " + std::to_string(h.verb), false);
  }
}

void Session::hello(w::Reader& r) {
  w::Hello hello;
  if (Status st = w::decode(r, hello); !st.ok()) return fail(st.reason(), st.text(), true);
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
  answer(w::HelloAnswer{{}, hello.version, e.name(), static_cast<uint32_t>(getpid())});
}

void Session::do_get(w::Reader& r) {
  w::GetRequest in;
  if (!decoded<w::GetAnswer>(r, in)) return;
  // The answer never carries more than the wire allows, whatever the buffer.
  const GetRequest req{in.hobj, in.md, in.gmo,
                       std::min<int32_t>(in.buffer_length, static_cast<int32_t>(w::kMaxMsgLength))};
  auto self = shared_from_this();
  auto done = [this, self](GetResult& res) {
    if (closed_) return;
    if (wait_id_) {
      wait_timer_.cancel();
      wait_id_ = 0;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(res.data.data());
    answer(w::GetAnswer{res.status, res.md, res.gmo, res.datalen, {data, res.data.size()}});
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
