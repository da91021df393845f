// The kzqm backend against a server that answers from a script: what a verb
// reports for an answer it cannot read or that refuses it, and whether the
// connection lives on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kzic.h"
#include "odd_files.h"
#include "process.h"
#include "records.h"
#include "wire/frame_buffer.h"
#include "wire/socket.h"
#include "wire/verbs.h"

namespace {

namespace w = kz::wire;
using Bytes = std::vector<uint8_t>;

// Listens on a Unix socket, answers one client's handshake as queue manager
// FAKE, then answers each request with the next frame of the script and
// closes. One that does not answer only listens, without a thread of its
// own: a client's connect is taken by the backlog, and nothing is read.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& path, std::vector<Bytes> script, bool answers = true)
      : script_(std::move(script)) {
    listener_ = kz::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    listening_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                 ::listen(listener_.get(), 1) == 0;
    if (listening_ && answers) thread_ = std::thread([this] { serve(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    kz::Fd client(::accept(listener_.get(), nullptr, nullptr));
    const auto deadline = kz::Clock::now() + std::chrono::seconds(5);
    w::FrameBuffer in;
    w::FrameHeader h;
    if (!w::receive_frame(client.get(), in, w::kMaxHelloPayload, deadline, h).ok()) return;
    std::vector<Bytes> answers = {w::frame(w::HelloAnswer{{}, 2, "FAKE", 1}).bytes};
    // The handshake answer goes in front of the script, so two scripted frames make i run from 0
    // to 2. Requests are read but not compared with anything: a case gets its frame whatever the
    // client asked.
    answers.insert(answers.end(), script_.begin(), script_.end());
    for (size_t i = 0; i < answers.size(); ++i) {
      // The hello was received above, so answer 0 goes out without another read. Later rounds drop
      // the previous request from the buffer before they receive the next.
      if (i > 0) {
        in.consume();
        if (!w::receive_frame(client.get(), in, w::kMaxPayload, deadline, h).ok()) return;
      }
      if (!kz::send_all(client.get(), answers[i].data(), answers[i].size(), deadline).ok()) return;
    }
  }

  std::vector<Bytes> script_;
  kz::Fd listener_;
  bool listening_ = false;
  std::thread thread_;
};

// A frame with its payload changed, the header's length made to match.
Bytes reframed(Bytes frame, long change) {
  // With change -1 the frame loses its last byte and the second resize adds nothing; with 1 it
  // gains a zero byte. The header is then rewritten from the new size, so the frame arrives whole
  // and it is the payload that does not decode.
  if (change < 0) frame.resize(frame.size() - static_cast<size_t>(-change));
  frame.resize(frame.size() + static_cast<size_t>(std::max(change, 0L)), 0);
  w::FrameHeader h;
  kz::Status err;
  w::parse_frame(frame.data(), w::kHeaderSize, w::kMaxPayload, h, err);
  h.length = static_cast<uint32_t>(frame.size() - w::kHeaderSize);
  w::put_header(frame.data(), h);
  return frame;
}

// The verb each case makes, with what it reports.
KZLONG open_output(KZHCONN h) {
  KZLONG cc = -1, rc = -1;
  KZOD od = kztest::od_for("Q");
  // Starts at -1 so that the 0 expected after a failure must have been written by KZOPEN. The 5 is
  // the handle in the scripted open answer.
  KZHOBJ obj = -1;
  KZOPEN(h, &od, KZOO_OUTPUT, &obj, &cc, &rc);
  EXPECT_EQ(obj, rc == KZRC_NONE ? 5 : 0);
  return rc;
}

// Gets on handle 5 with no open before it, as the script holds just the answers to the get and the
// commit. A good answer gives len 5 although four bytes of data came: the length is a field of the
// answer, set to 5 by get_answer, and not a count of the data.
KZLONG get_into_four_bytes(KZHCONN h) {
  KZLONG cc = -1, rc = -1;
  KZMD md = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
  char buf[4];
  KZLONG len = -1;
  KZGET(h, 5, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
  EXPECT_EQ(len, rc == KZRC_NONE ? 5 : -1) << "no length from an answer not taken";
  return rc;
}

TEST(KzqmBackend, UnreadableAnswersBreakTheConnectionRefusalsDoNot) {
  const Bytes open_answer = w::frame(w::OpenAnswer{{}, 5, kztest::od_for("Q")}).bytes;
  const Bytes cmit_answer = w::frame(w::CmitAnswer{{}}).bytes;
  const std::vector<uint8_t> four = {'a', 'b', 'c', 'd'}, five = {'a', 'b', 'c', 'd', 'e'};
  const auto get_answer = [](const std::vector<uint8_t>& data) {
    return w::frame(w::GetAnswer{{}, kztest::md_fresh(), kztest::gmo_with(0), 5, data}).bytes;
  };
  struct Case {
    const char* what;
    KZLONG (*verb)(KZHCONN);
    Bytes answer;  // to that verb
    KZLONG reason;
    // Tells a live connection from a broken one: KZRC_NONE means the scripted commit answer was
    // fetched over the same connection.
    KZLONG then;   // the commit after it
  };
  const Case cases[] = {
      {"the answer", open_output, open_answer, KZRC_NONE, KZRC_NONE},
      {"an answer cut short", open_output, reframed(open_answer, -1), KZRC_PROTOCOL_ERROR,
       KZRC_CONNECTION_BROKEN},
      {"an answer with a byte too many", open_output, reframed(open_answer, 1), KZRC_PROTOCOL_ERROR,
       KZRC_CONNECTION_BROKEN},
      {"the answer to another verb", open_output, w::frame(w::CloseAnswer{{}}).bytes,
       KZRC_PROTOCOL_ERROR, KZRC_CONNECTION_BROKEN},
      {"a refusal", open_output, w::encode_error(KZRC_NOT_AUTHORIZED, "no"), KZRC_NOT_AUTHORIZED,
       KZRC_NONE},
      {"a get answer that fits", get_into_four_bytes, get_answer(four), KZRC_NONE, KZRC_NONE},
      {"a get answer longer than the buffer", get_into_four_bytes, get_answer(five),
       KZRC_PROTOCOL_ERROR, KZRC_CONNECTION_BROKEN},
  };
  ::setenv("KZ_TIMEOUT_MS", "3000", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so bind does not meet the socket file of the case before.
    kztest::TempDir dir;
    const std::string path = dir.path() + "/fake.sock";
    ScriptedServer server(path, {c.answer, cmit_answer});
    ASSERT_TRUE(server.listening());
    ::setenv("KZSERVER", ("unix:" + path).c_str(), 1);
    KZLONG cc = -1, rc = -1;
    KZHCONN h = 0;
    KZCHAR name[48] = "FAKE";
    KZCONN(name, &h, &cc, &rc);
    ASSERT_EQ(rc, KZRC_NONE);
    EXPECT_EQ(c.verb(h), c.reason);
    KZCMIT(h, &cc, &rc);
    EXPECT_EQ(rc, c.then);
    // Nothing more is scripted: the server has closed, the disconnect says so.
    KZDISC(&h, &cc, &rc);
    EXPECT_EQ(rc, KZRC_CONNECTION_BROKEN);
    EXPECT_EQ(h, 0);
  }
  ::unsetenv("KZSERVER");
  ::unsetenv("KZ_TIMEOUT_MS");
}

// The token file is read only when it is a regular file of this user or
// root, and only as far as a token can reach: a FIFO must not hang KZCONN,
// /dev/zero must not be read whole. Each KZCONN that must be refused runs in
// a child with a time limit, so one that hangs fails instead of stalling;
// its server does not answer, so that no thread of ours is forked with it.
TEST(KzqmBackend, TheTokenComesOnlyFromARegularFileOfThisUserOrRoot) {
  kztest::TempDir dir;
  kztest::OddFiles odd;
  ASSERT_TRUE(odd.make(dir.path(), "t0k3n\n", 0600)) << "the tests run as root";
  struct Case {
    const char* what;
    std::string path;
    KZLONG reason;  // of KZCONN
  } cases[] = {
      {"a regular file", odd.file, KZRC_NONE},
      {"a FIFO", odd.fifo, KZRC_NOT_AUTHORIZED},
      {"an endless device", "/dev/zero", KZRC_NOT_AUTHORIZED},
      {"a huge file", odd.huge, KZRC_NOT_AUTHORIZED},
      {"a directory", dir.path(), KZRC_NOT_AUTHORIZED},
      {"a symbolic link to a regular file", odd.link, KZRC_NONE},
      {"another user's private file", odd.others, KZRC_NOT_AUTHORIZED},
  };
  ::setenv("KZ_TIMEOUT_MS", "3000", 1);
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/fake.sock";
    ::unlink(path.c_str());
    const bool connects = c.reason == KZRC_NONE;
    ScriptedServer server(path, {}, connects);
    ASSERT_TRUE(server.listening()) << c.what;
    ::setenv("KZSERVER", ("unix:" + path).c_str(), 1);
    ::setenv("KZ_TOKEN_FILE", c.path.c_str(), 1);
    const auto conn = [] {
      KZLONG cc = -1, rc = -1;
      KZHCONN h = 0;
      KZCHAR name[48] = "FAKE";
      KZCONN(name, &h, &cc, &rc);
      const KZLONG conn_rc = rc;
      if (h != 0) KZDISC(&h, &cc, &rc);
      return std::to_string(conn_rc);
    };
    const std::optional<std::string> said =
        connects ? conn() : kztest::within(std::chrono::seconds(5), conn);
    EXPECT_EQ(said.value_or("no return within 5 s"), std::to_string(c.reason)) << c.what;
  }
  for (const char* v : {"KZSERVER", "KZ_TOKEN_FILE", "KZ_TIMEOUT_MS"}) ::unsetenv(v);
}

}  // namespace
