// One client connection inside kzqm: reads frames through its transport,
// checks them, runs each verb on the engine and writes the answer. Requests
// are served one at a time; a waiting get or a commit being written holds
// the next one back while the socket stays watched. What it holds counts in
// the server's memory budget; the server's sweep closes it when a handshake,
// a frame or an answer takes too long. A session lives on the I/O thread
// that owns its connection (its transport's executor) and calls the engine
// under the engine's lock; a wait another thread ends is answered through
// a post to its own thread.
#ifndef KZQM_SERVER_SESSION_H
#define KZQM_SERVER_SESSION_H

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "wire/frame_buffer.h"
#include "wire/verbs.h"
#include "kzqm/engine/engine.h"
#include "kzqm/server/transport.h"

namespace kz::kzqm::server {

struct SessionHost;

struct Peer {
  bool local = false;         // Unix socket, the server's user or root: may stop it
  bool needs_token = false;   // TCP listener with an access token
  engine::Principal who;      // whom the server knows at the other end
  std::string text;           // for the log
  std::string key;            // whose connection it counts as: "uid N", "tcp ADDRESS"
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  Session(SessionHost& host, std::unique_ptr<Transport> transport, Peer peer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  void start();
  // Stopping: sends what is queued, then closes.
  void finish();
  // From the server's sweep: closes the connection when its handshake, a
  // frame it began or an answer it leaves untaken is over its time.
  void check(Clock::time_point now);
  const Peer& peer() const { return peer_; }
  asio::any_io_executor executor() { return transport_->executor(); }

 private:
  class EngineCall;
  void read();
  void on_readable();
  void on_read(const asio::error_code& ec, size_t n);
  // A wait's handler: clears its flag, then runs next unless the session
  // has closed; a failed wait closes it.
  Transport::Done then(bool Session::*waiting, void (Session::*next)());
  void serve_received();
  // Whether the budget holds the frame at the front (h, parsed as needing
  // more); false when the session waits for room or has refused the frame.
  bool room_for(const kz::wire::FrameHeader& h);
  void account_input();
  // seen: the budget's generation before the check that failed.
  void wait_for_budget(uint64_t seen);
  void handle(const kz::wire::FrameHeader& h, kz::wire::Reader& r);
  // Decodes a request and hands it to its verb (decoded's refusals aside).
  template <class Answer, class Request>
  void serve(kz::wire::Reader& r, void (Session::*verb)(const Request&));
  void hello(kz::wire::Reader& r);
  // The verbs once connected, each answering its request.
  void disc(const kz::wire::DiscRequest&);
  void open(const kz::wire::OpenRequest& req);
  void close_object(const kz::wire::CloseRequest& req);
  void put(const kz::wire::PutRequest& req);
  void get(const kz::wire::GetRequest& req);
  void get_ahead(const kz::wire::GetAheadRequest& req);
  void settle(const kz::wire::SettleRequest& req);
  void inquire(const kz::wire::InqRequest& req);
  void set(const kz::wire::SetRequest& req);
  void commit(const kz::wire::CmitRequest&);
  void backout(const kz::wire::BackRequest&);
  void shutdown(const kz::wire::ShutdownRequest&);
  // A get, or with ahead a get that may read ahead.
  void do_get(const kz::wire::GetRequest& in, const kz::wire::GetAheadRequest* ahead);
  // Decodes a request. False: it has been answered already, with an Error
  // frame when it does not match its verb's layout (the connection goes
  // on), or with Answer's codes when decoding found an argument error.
  template <class Answer, class Request>
  bool decoded(kz::wire::Reader& r, Request& req);
  template <class Answer>
  void answer(const Answer& a) { send(kz::wire::frame(a).bytes); }
  // False when the peer cannot take the frame: the connection is broken.
  // Inside this session's own engine call, the frame waits for the call's end.
  bool send(std::vector<uint8_t> frame);
  // The answer of a get or commit that the engine ends, on any thread
  // holding the engine's lock; then the session serves its next request.
  bool waited(std::vector<uint8_t> frame);
  void flush_deferred();
  void wait_writable();
  void write_more();
  void fail(int32_t reason, const std::string& text, bool close);
  // Closes at once after a best try at telling the peer why.
  void drop(int32_t reason, const std::string& text);
  // A write failed: nothing more is read or written, and the session closes
  // from the event loop, never inside the engine's call that answered.
  void broken();
  void close();
  size_t backlog_limit() const;

  SessionHost& host_;
  std::unique_ptr<Transport> transport_;
  Peer peer_;
  asio::steady_timer wait_timer_;
  uint64_t wait_id_ = 0;
  kz::wire::FrameBuffer in_;
  size_t in_held_ = 0;        // charged to the budget for in_ beyond its first room
  size_t reserved_ = 0;       // the whole of a big frame at the front, reserved
  std::atomic<bool> gone_{false};  // closed or broken: read by other threads
  std::vector<std::vector<uint8_t>> deferred_;  // answers of the current engine call
  bool reading_ = false;
  bool lent_ = false;         // in_'s room is being read into
  bool busy_ = false;         // a get or a commit is waiting
  bool committing_ = false;   // a commit is being written
  bool closing_ = false;      // no more requests; close when written
  bool closed_ = false;
  bool broken_ = false;
  bool connected_ = false;
  bool shaken_ = false;       // a handshake has been answered on this connection
  bool keep_ = false;         // the client keeps the connection after Disc
  bool partial_ = false;      // a frame has begun and waits for its rest
  bool budget_wait_ = false;  // waiting for the budget to hold more
  bool backlogged_ = false;   // not served until its answers drain
  engine::ConnId conn_ = 0;
  std::deque<std::vector<uint8_t>> out_;
  size_t out_offset_ = 0;     // of the front frame, written already
  size_t out_bytes_ = 0;      // queued and not written yet
  bool writing_ = false;
  // Progress as the sweep last saw it.
  Clock::time_point started_;
  uint64_t received_ = 0, sent_ = 0;
  uint64_t seen_received_ = 0, seen_sent_ = 0;
  Clock::time_point received_at_, sent_at_;
  Clock::time_point queued_at_;      // when answers last began to queue
  Clock::time_point partial_since_;  // when the server began waiting for a frame's rest
};

}  // namespace kz::kzqm::server

#endif
