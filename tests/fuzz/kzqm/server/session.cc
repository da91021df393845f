// Fuzzes a kzqm session through its frame reader: the input is the bytes a
// client sends, written into one end of a Unix socket pair whose other end
// is served, through the plain transport, by a real Server and Engine on a
// temporary data directory. Checked beyond memory safety: everything the
// server writes back is whole frames, each a response or an Error frame;
// and the session ends once the input has ended (it sees the end of its
// peer), within a bound.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "wire/frame_buffer.h"
#include "kzqm/server/server.h"
#include "kzqm/server/transport.h"

namespace {

namespace w = kz::wire;
using Clock = std::chrono::steady_clock;

// Messages and queues the inputs leave behind would grow the store without
// bound: the server starts anew on a fresh directory this often.
constexpr int kRunsPerServer = 2000;
// A session whose peer has ended closes within a few turns of the loop; one
// still open after this is a fault.
constexpr auto kBound = std::chrono::milliseconds(200);

void fail(const char* why, const std::string& detail = "") {
  std::fprintf(stderr, "session: %s %s\n", why, detail.c_str());
  std::abort();
}

// One queue manager in a directory of its own, removed with it. tmpfs when
// there is one: the store syncs every persistent put.
class Fixture {
 public:
  Fixture() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = base + "/kzqm-fuzz-XXXXXX";
    if (!::mkdtemp(templ.data())) fail("cannot create a directory in", base);
    dir_ = templ;
    const std::string data = dir_ + "/data";
    const std::string run = dir_ + "/run";
    ::mkdir(data.c_str(), 0700);
    ::mkdir(run.c_str(), 0700);
    kz::kzqm::server::ServerOptions opts;
    opts.name = "FUZZ";
    opts.data_dir = data;
    kz::Address a;
    a.path = run + "/FUZZ.sock";
    opts.listen.push_back(a);
    opts.limits.max_connections = 16;
    if (kz::Status st = server_.open(opts); !st.ok()) fail("cannot open the server:", st.text());
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  kz::kzqm::server::Server& server() { return server_; }

 private:
  std::string dir_;
  kz::kzqm::server::Server server_;  // after dir_: closed before the directory goes
  // Without it the loop stops whenever it runs out of work; with it, only
  // when the server stops it (a Shutdown).
  asio::executor_work_guard<asio::io_context::executor_type> busy_ =
      asio::make_work_guard(server_.io_context());
};

std::unique_ptr<Fixture> fixture;
int runs = 0;

// Reads what the server wrote so far into answers; true at its end.
bool drain(int fd, w::FrameBuffer& answers) {
  for (;;) {
    std::span<uint8_t> room = answers.space();
    ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n == 0) {
      if (answers.size() > 0) fail("the server closed in the middle of a frame");
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return true;  // reset: the server closed with our input unread
    }
    answers.received(static_cast<size_t>(n));
    // Frames are checked as they come, so the room stays small.
    for (;;) {
      w::FrameHeader h;
      kz::Status err;
      const w::Parse p = answers.parse(w::kMaxPayload, h, err);
      if (p == w::Parse::Bad) fail("a bad frame from the server:", err.text());
      if (p == w::Parse::NeedMore) break;
      if (!(h.flags & w::kFlagResponse) && h.verb != static_cast<uint16_t>(w::Verb::Error))
        fail("a frame from the server that is no answer, verb", std::to_string(h.verb));
      answers.consume();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fixture || runs++ % kRunsPerServer == 0) {
    fixture.reset();
    fixture = std::make_unique<Fixture>();
  }
  kz::kzqm::server::Server& server = fixture->server();
  asio::io_context& io = server.io_context();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    fail("socketpair failed");
  const int client = fds[0];
  kz::kzqm::server::Transport::Socket socket(io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM),
                                             fds[1]);
  kz::kzqm::server::Peer peer;
  peer.local = true;  // as a checked Unix peer: Shutdown is served too
  peer.who.user = "fuzz";
  peer.text = "fuzz";
  peer.key = "uid fuzz";
  server.serve(kz::kzqm::server::plain_transport(std::move(socket)), std::move(peer));

  w::FrameBuffer answers;
  size_t sent = 0;
  bool shut = false;
  bool ended = false;
  const auto deadline = Clock::now() + kBound;
  while (!ended && !io.stopped() && Clock::now() < deadline) {
    if (!shut) {
      ssize_t n = size > sent ? ::send(client, data + sent, size - sent, MSG_NOSIGNAL) : 0;
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        sent = size;  // the server has closed: the rest is never read
      if (sent == size) {
        ::shutdown(client, SHUT_WR);
        shut = true;
      }
    }
    if (io.poll() == 0) io.run_for(std::chrono::microseconds(200));
    ended = drain(client, answers);
  }
  if (!ended && !io.stopped()) fail("the session is still open after the end of its input");
  ::close(client);
  // Lets the session's last handlers run, and a stopped server start anew.
  io.poll();
  if (io.stopped()) fixture.reset();
  return 0;
}
