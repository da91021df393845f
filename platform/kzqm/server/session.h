// One client connection inside kzqm: reads frames, checks them, runs each
// verb on the engine and writes the answer. Requests are served one at a
// time; a waiting get holds the next one back. Engine thread only.
#ifndef KZQM_SERVER_SESSION_H
#define KZQM_SERVER_SESSION_H

#include <asio.hpp>
#include <asio/generic/stream_protocol.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "wire/frame_buffer.h"
#include "wire/verbs.h"
#include "kzqm/engine/engine.h"

namespace kzqm {

class Server;

struct Peer {
  bool local = false;         // Unix socket: the peer's uid was checked
  bool needs_token = false;   // TCP listener with an access token
  std::string user;           // who the peer is, for UserIdentifier
  std::string text;           // for the log
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  Session(Server& server, Socket socket, Peer peer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  void start();
  // Stopping: sends what is queued, then closes.
  void finish();

 private:
  void read();
  void pump();
  void handle(const kz::wire::FrameHeader& h, kz::wire::Reader& r);
  void hello(kz::wire::Reader& r);
  void do_get(kz::wire::Reader& r);
  // Decodes a request. False: it has been answered already, with an Error
  // frame when it does not match its verb's layout (the connection goes
  // on), or with Answer's codes when decoding found an argument error.
  template <class Answer, class Request>
  bool decoded(kz::wire::Reader& r, Request& req);
  template <class Answer>
  void answer(const Answer& a) { send(kz::wire::frame(a).bytes); }
  void send(std::vector<uint8_t> frame);
  void write_next();
  void fail(int32_t reason, const std::string& text, bool close);
  void close();

  Server& server_;
  Socket socket_;
  Peer peer_;
  asio::steady_timer wait_timer_;
  uint64_t wait_id_ = 0;
  kz::wire::FrameBuffer in_;
  bool reading_ = false;
  bool busy_ = false;         // a get is waiting
  bool closing_ = false;      // no more requests; close when written
  bool closed_ = false;
  bool connected_ = false;
  bool keep_ = false;         // the client keeps the connection after Disc
  ConnId conn_ = 0;
  std::deque<std::vector<uint8_t>> out_;
  bool writing_ = false;
};

}  // namespace kzqm

#endif
