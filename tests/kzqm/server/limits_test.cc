// What kzqm holds for a connection, and for how long: its memory (clients
// that never read, oversized headers, the memory budget), its timeouts
// (half handshakes, half frames, silence), its connection limits, and what
// it does when it runs out of descriptors. Against a real kzqm.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "wire/wire.h"
#include "kzobj.h"
#include "process.h"
#include "raw_exchange.h"
#include "raw_socket.h"
#include "records.h"

namespace {

using kztest::Kzqm;
using kztest::RawSocket;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace w = kz::wire;

constexpr uint16_t kError = static_cast<uint16_t>(w::Verb::Error);
constexpr const char* kQueue = "SYSTEM.DEFAULT.LOCAL.QUEUE";
// How much kzqm may grow while hostile clients hold their connections, as
// docs/kzqm.md says; measured from where it was, so that a build with
// sanitizers, bigger from the start, is held to the same figure.
constexpr long kGrowthKib = 8 * 1024;

// The resident size of a process in KiB, VmRSS of /proc/PID/status; -1
// when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The highest resident size seen over a while.
long peak_resident_kib(pid_t pid, milliseconds over) {
  long peak = -1;
  for (auto until = std::chrono::steady_clock::now() + over;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(20)))
    peak = std::max(peak, resident_kib(pid));
  return peak;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Puts one message of n bytes on kQueue outside syncpoint.
void put_message(const std::string& qm, size_t n) {
  kzobj o;
  ASSERT_EQ(o.conn(qm.c_str()), 0);
  ASSERT_EQ(o.open(kQueue, KZOO_OUTPUT), 0);
  KZMD md = kztest::md_as_queue();
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  std::string data(n, 'm');
  ASSERT_EQ(o.put(&md, &pmo, static_cast<KZLONG>(n), data.data()), 0);
  o.cleanup();
}

// A whole command exchange: the server serves others.
void expect_served(const std::string& qm) {
  kztest::ExchangeResult r = kztest::run_exchange(qm, "PING QMGR");
  EXPECT_EQ(r.failed, "") << r.cc << " " << r.reason;
  EXPECT_FALSE(r.lines.empty());
}

// Opens kQueue on a raw connection that has shaken hands; its handle.
KZHOBJ open_raw(RawSocket& s, KZLONG options) {
  w::OpenAnswer a;
  EXPECT_TRUE(s.call(w::OpenRequest{options, kztest::od_for(kQueue)}, a));
  EXPECT_TRUE(a.status.ok()) << a.status.text();
  return a.hobj;
}

// Browses a big message over and over without reading a single answer:
// before the server bounded what it queues per connection, every answer
// stayed in its memory.
TEST(KzqmMemory, AClientThatNeverReadsIsNotReadAndOthersAreServed) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  constexpr size_t kMessage = 1 << 20;
  put_message(qm.name(), kMessage);
  long before = 0, peak = 0;
  size_t sent = 0;
  {
    RawSocket hog("unix:" + qm.socket());
    ASSERT_TRUE(hog.hello(qm.name()));
    const KZHOBJ h = open_raw(hog, KZOO_BROWSE);
    before = resident_kib(qm.pid());
    const w::Frame browse = w::frame(w::GetRequest{h, kztest::md_fresh(),
                                                   kztest::gmo_with(KZGMO_BROWSE_FIRST),
                                                   static_cast<int32_t>(kMessage)});
    for (int i = 0; i < 300; ++i) sent += hog.send_now(browse.bytes) == browse.bytes.size();
    peak = peak_resident_kib(qm.pid(), milliseconds(1500));
    expect_served(qm.name());
  }

  // Their answers would be 200 MiB and more; a few are queued at most.
  EXPECT_LT(peak - before, kGrowthKib) << "KiB more than " << before << " KiB, " << sent
                                       << " browses sent";
  EXPECT_EQ(qm.stop(), 0);
}

// Headers that announce more than the peer ever sends: refused before the
// handshake, and afterwards held without memory for what has not come.
TEST(KzqmMemory, OversizedHeadersHoldNoMemoryBeforeOrAfterTheHandshake) {
  const uint16_t port = kztest::unused_tcp_port();
  Kzqm qm("QMT", {"--listen", "tcp:127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::string address = "tcp:127.0.0.1:" + std::to_string(port);
  ::setenv("KZSERVER", address.c_str(), 1);

  RawSocket early(address);
  ASSERT_TRUE(early.send(kztest::frame_header(w::Verb::Hello, 100u << 20)));
  RawSocket::Answer refused = early.receive();
  EXPECT_EQ(refused.verb, kError);
  EXPECT_EQ(refused.reason, KZRC_PROTOCOL_ERROR);
  EXPECT_TRUE(early.ends_within(seconds(2))) << "before the handshake";

  const long before = resident_kib(qm.pid());
  std::vector<RawSocket> big;
  for (int i = 0; i < 10; ++i) {
    big.emplace_back(address);
    ASSERT_TRUE(big.back().hello(qm.name())) << i;
    ASSERT_TRUE(big.back().send(kztest::frame_header(w::Verb::Put, w::kMaxPayload))) << i;
    big.back().send(std::vector<uint8_t>(4096));
  }
  const long peak = peak_resident_kib(qm.pid(), milliseconds(500));
  expect_served(qm.name());
  EXPECT_LT(peak - before, kGrowthKib) << "KiB more than " << before
                                       << " KiB, for 10 headers of 100 MiB";
  for (RawSocket& s : big) EXPECT_FALSE(s.ends_within(milliseconds(10))) << "they wait, unrefused";
  ::unsetenv("KZSERVER");
  EXPECT_EQ(qm.stop(), 0);
}

// A frame bigger than the room the budget has left waits, unread, until a
// frame holding the budget completes; a frame bigger than the whole budget
// is refused.
TEST(KzqmMemory, BigFramesWaitForTheMemoryBudget) {
  Kzqm qm("QMT", {"--memory-budget", "16"});
  ASSERT_TRUE(qm.start()) << qm.log();
  constexpr uint32_t kFrame = 12u << 20;
  const std::string address = "unix:" + qm.socket();
  const std::vector<uint8_t> body(kFrame);

  RawSocket first(address), second(address), huge(address);
  ASSERT_TRUE(first.hello(qm.name()));
  ASSERT_TRUE(second.hello(qm.name()));
  ASSERT_TRUE(huge.hello(qm.name()));
  ASSERT_TRUE(first.send(kztest::frame_header(w::Verb::Put, kFrame)));
  ASSERT_TRUE(first.send(std::span(body).first(1 << 20)));
  std::this_thread::sleep_for(milliseconds(200));
  // The second sends all of its frame, as far as the server lets it.
  std::thread sender([&] {
    second.send(kztest::frame_header(w::Verb::Put, kFrame));
    second.send(body);
  });
  RawSocket::Answer waiting = second.receive(milliseconds(500));
  EXPECT_EQ(waiting.verb, 0) << "answered while the budget was held";
  EXPECT_FALSE(waiting.ended);

  // A put of zeros is no put: each is answered with an Error frame, and the
  // connection goes on.
  ASSERT_TRUE(first.send(std::span(body).subspan(1 << 20)));
  RawSocket::Answer a = first.receive();
  EXPECT_EQ(a.verb, kError);
  EXPECT_EQ(a.reason, KZRC_PROTOCOL_ERROR);
  RawSocket::Answer b = second.receive();
  EXPECT_EQ(b.verb, kError) << "the waiting frame is read once the budget has room";
  EXPECT_EQ(b.reason, KZRC_PROTOCOL_ERROR);
  sender.join();

  ASSERT_TRUE(huge.send(kztest::frame_header(w::Verb::Put, 20u << 20)));
  RawSocket::Answer c = huge.receive();
  EXPECT_EQ(c.verb, kError);
  EXPECT_EQ(c.reason, KZRC_RESOURCE_PROBLEM);
  EXPECT_TRUE(huge.ends_within(seconds(2)));
  EXPECT_NE(qm.log().find("more than the memory budget"), std::string::npos) << qm.log();
  expect_served(qm.name());
  EXPECT_EQ(qm.stop(), 0);
}

// A private directory with the token file and a Unix socket of a kzqm
// that also listens on loopback TCP with that token.
struct Listeners {
  kztest::TempDir dir;
  uint16_t port = kztest::unused_tcp_port();
  std::string unix_address = "unix:" + dir.path() + "/qm.sock";
  std::string tcp_address = "tcp:127.0.0.1:" + std::to_string(port);
  std::string token = dir.path() + "/token";

  std::vector<std::string> args(std::vector<std::string> more) {
    std::ofstream(token) << "limits-token\n";
    ::chmod(token.c_str(), 0600);
    more.insert(more.end(), {"--listen", unix_address, "--listen", tcp_address, "--token-file",
                             token});
    return more;
  }
};

TEST(KzqmTimeouts, HalfHandshakesHalfFramesSilenceAndUntakenAnswersAreClosed) {
  Listeners at;
  Kzqm qm("QMT", at.args({"--handshake-timeout", "1", "--idle-timeout", "1"}));
  ASSERT_TRUE(qm.start()) << qm.log();
  ::setenv("KZSERVER", at.unix_address.c_str(), 1);
  put_message(qm.name(), 1 << 20);

  w::Hello hello;
  hello.qmgr = qm.name();
  std::vector<uint8_t> half_hello = w::encode_hello(hello);
  half_hello.resize(w::kHeaderSize + 10);
  std::vector<uint8_t> half_frame = kztest::frame_header(w::Verb::Cmit, 100);
  half_frame.resize(half_frame.size() + 5);
  struct Case {
    const char* what;
    std::string address;
    bool shake;
    std::vector<uint8_t> bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"silence before the handshake on the token listener", at.tcp_address, false, {},
       "no handshake within 1 s"},
      {"half a handshake", at.unix_address, false, half_hello, "no handshake within 1 s"},
      {"half a frame after the handshake", at.unix_address, true, half_frame,
       "a frame begun and not continued for 1 s"},
  };
  std::vector<RawSocket> sockets;
  for (const Case& c : cases) {
    sockets.emplace_back(c.address);
    if (c.shake) {
      ASSERT_TRUE(sockets.back().hello(qm.name())) << c.what;
    }
    ASSERT_TRUE(sockets.back().send(c.bytes)) << c.what;
  }
  // Answers never taken: browses of a big message, none of them read.
  RawSocket hog(at.unix_address);
  ASSERT_TRUE(hog.hello(qm.name()));
  const w::Frame browse = w::frame(w::GetRequest{open_raw(hog, KZOO_BROWSE), kztest::md_fresh(),
                                                 kztest::gmo_with(KZGMO_BROWSE_FIRST), 1 << 20});
  for (int i = 0; i < 8; ++i) hog.send_now(browse.bytes);

  // What is merely idle stays: a connection between requests, one kept
  // after KZDISC for the next KZCONN, and a get that waits.
  RawSocket between(at.unix_address), parked(at.unix_address);
  ASSERT_TRUE(between.hello(qm.name()));
  ASSERT_TRUE(parked.hello(qm.name(), w::kHelloKeep));
  w::DiscAnswer disc;
  ASSERT_TRUE(parked.call(w::DiscRequest{}, disc));
  kzobj waiter;
  ASSERT_EQ(waiter.conn(qm.name().c_str()), 0);
  KZOD od = kztest::od_for("SYSTEM.DEFAULT.MODEL.QUEUE", "WAIT.*");
  ASSERT_EQ(waiter.open(&od, KZOO_INPUT_EXCLUSIVE), 0);
  KZMD md = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 3000);
  char buf[16];
  KZLONG len = 0;
  EXPECT_EQ(waiter.get(&md, &gmo, sizeof buf, buf, &len), KZRC_NO_MSG_AVAILABLE)
      << "a wait of 3 s, over every timeout";

  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < sockets.size(); ++i)
    EXPECT_TRUE(sockets[i].ends_within(seconds(4))) << cases[i].what;
  EXPECT_TRUE(hog.ends_within(seconds(4))) << "answers never taken";
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  w::CmitAnswer commit;
  EXPECT_TRUE(between.call(w::CmitRequest{}, commit)) << "idle between requests";
  EXPECT_TRUE(parked.hello(qm.name())) << "kept after KZDISC";
  const std::string log = qm.log();
  for (const Case& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.what;
  EXPECT_NE(log.find("answers were not taken for 1 s"), std::string::npos) << log;
  waiter.cleanup();
  ::unsetenv("KZSERVER");
  EXPECT_EQ(qm.stop(), 0);
}

TEST(KzqmLimits, ConnectionsPerUserAndInAll) {
  Listeners at;
  Kzqm qm("QMT", at.args({"--max-connections", "4", "--max-connections-per-user", "2"}));
  ASSERT_TRUE(qm.start()) << qm.log();
  ::setenv("KZ_TOKEN_FILE", at.token.c_str(), 1);
  auto refused = [](RawSocket& s) {
    RawSocket::Answer a = s.receive();
    return a.verb == kError && a.reason == KZRC_RESOURCE_PROBLEM && s.ends_within(seconds(2));
  };
  std::vector<RawSocket> held;
  struct Case {
    const char* what;
    std::string address;
    bool admitted;
  };
  const Case cases[] = {
      {"first of this user", at.unix_address, true},
      {"second of this user", at.unix_address, true},
      {"third of this user", at.unix_address, false},
      {"first from 127.0.0.1", at.tcp_address, true},
      {"second from 127.0.0.1", at.tcp_address, true},
      {"fifth in all", at.tcp_address, false},
  };
  for (const Case& c : cases) {
    RawSocket s(c.address);
    ASSERT_TRUE(s.valid()) << c.what;
    if (!c.admitted) {
      EXPECT_TRUE(refused(s)) << c.what;
      continue;
    }
    // A token for the TCP listener, none needed on the Unix socket.
    kz::wire::Hello hello;
    hello.qmgr = qm.name();
    hello.token = "limits-token";
    ASSERT_TRUE(s.send(kz::wire::encode_hello(hello))) << c.what;
    EXPECT_EQ(s.receive().reason, 0) << c.what;
    held.push_back(std::move(s));
  }
  ::setenv("KZSERVER", at.unix_address.c_str(), 1);
  kzobj o;
  EXPECT_EQ(o.conn(qm.name().c_str()), KZRC_RESOURCE_PROBLEM) << "the client library says why";

  held.erase(held.begin());  // one of this user's ends
  std::this_thread::sleep_for(milliseconds(200));
  RawSocket again(at.unix_address);
  EXPECT_TRUE(again.hello(qm.name())) << "room again";
  const std::string log = qm.log();
  EXPECT_EQ(occurrences(log, "connection limit of 2 for uid"), 1u) << log;
  EXPECT_EQ(occurrences(log, "connection limit of 4 reached"), 1u) << log;
  EXPECT_NE(log.find("under the connection limit again; 2 connections were refused"),
            std::string::npos)
      << log;
  ::unsetenv("KZSERVER");
  ::unsetenv("KZ_TOKEN_FILE");
  EXPECT_EQ(qm.stop(), 0);
}

// With its descriptors used up, kzqm refuses new connections at once (with
// the one it keeps spare for that), says so once, and accepts again when
// some close.
TEST(KzqmLimits, OutOfDescriptorsNewClientsAreRefusedAtOnceAndItIsLoggedOnce) {
  Kzqm qm;
  ASSERT_TRUE(qm.start()) << qm.log();
  size_t open_fds = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(qm.pid()) + "/fd"))
    ++open_fds;
  const rlimit few{open_fds + 3, open_fds + 3};
  ASSERT_EQ(::prlimit(qm.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

  const std::string address = "unix:" + qm.socket();
  std::vector<RawSocket> held;
  for (int i = 0; i < 8 && held.size() == static_cast<size_t>(i); ++i) {
    RawSocket s(address);
    ASSERT_TRUE(s.valid());
    if (s.hello(qm.name())) held.push_back(std::move(s));
  }
  ASSERT_GE(held.size(), 1u);
  ASSERT_LT(held.size(), 8u) << "the limit was never reached";
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawSocket s(address);
    RawSocket::Answer a = s.receive(seconds(1));
    EXPECT_EQ(a.verb, kError) << i;
    EXPECT_EQ(a.reason, KZRC_RESOURCE_PROBLEM) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << i;
    std::this_thread::sleep_for(milliseconds(50));
  }
  held.clear();
  std::this_thread::sleep_for(milliseconds(200));
  RawSocket after(address);
  EXPECT_TRUE(after.hello(qm.name())) << "served again once some closed";
  const std::string log = qm.log();
  EXPECT_EQ(occurrences(log, "accept failed"), 1u) << log;
  EXPECT_NE(log.find("accepting again;"), std::string::npos) << log;
  EXPECT_EQ(qm.stop(), 0);
}

}  // namespace
