// A broker that fails under the layer: a node that hangs (stopped with
// SIGSTOP: its sockets accept and say nothing), a connection cut on the way,
// a node stopped in the middle of a get. Each call ends within the timeout
// with its reason; none hangs. The tests run in order; the last one stops
// the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "broker/amqp/connection.h"
#include "broker_session.h"
#include "node.h"
#include "raw_socket.h"
#include "records.h"

namespace {

using kz::broker::amqp::Connection;
using kz::broker::amqp::Delivery;
using kz::broker::amqp::QueueDeclaration;
using namespace std::chrono_literals;

auto* const broker = kztest::RabbitEnvironment::add();
constexpr auto kTimeout = 1000ms;
// What a bounded call may take beyond the timeout on a loaded machine.
constexpr auto kSlack = 1500ms;

using Clock = std::chrono::steady_clock;

// Resumes the node however the test ends.
class Paused {
 public:
  Paused() { node().pause(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  ~Paused() { node().resume(); }
};

std::string declared(Connection& c, const std::string& name) {
  QueueDeclaration s;
  s.name = kztest::queue_name(name);
  EXPECT_TRUE(c.declare(s).ok());
  return s.name;
}

// A TCP relay to the node that a test can cut, as a failing network does:
// both sides get a reset.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = kztest::loopback_address(0);
    socklen_t len = sizeof sa;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stop_ = true;
    poke();
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  uint16_t port() const { return port_; }
  void cut() {
    cut_ = true;
    poke();
    while (cut_) std::this_thread::sleep_for(1ms);
  }

 private:
  void poke() {
    char b = 1;
    ssize_t n = ::write(wake_[1], &b, 1);
    (void)n;
  }
  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  void run() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      const size_t polled = pairs.size();  // one accepted below is polled next round
      if (fds[1].revents) {
        char buf[16];
        ssize_t n = ::read(wake_[0], buf, sizeof buf);
        (void)n;
        if (cut_) {
          for (auto [a, b] : pairs) {
            reset(a);
            reset(b);
          }
          pairs.clear();
          cut_ = false;
          continue;
        }
      }
      if (fds[0].revents) {
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = kztest::loopback_address(target_);
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
          pairs.emplace_back(client, server);
        } else {
          ::close(client);
          ::close(server);
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          if (!fds[2 + 2 * i + side].revents) continue;
          int from = side ? pairs[i].second : pairs[i].first;
          int to = side ? pairs[i].first : pairs[i].second;
          char buf[65536];
          ssize_t n = ::read(from, buf, sizeof buf);
          if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            ::close(pairs[i].first);
            ::close(pairs[i].second);
            pairs[i] = {-1, -1};
            break;
          }
        }
      }
      std::erase_if(pairs, [](auto p) { return p.first < 0; });
    }
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }

  uint16_t target_, port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

TEST(Outage, AHungNodeAtConnect) {
  Paused paused;
  kz::Status st;
  const auto start = Clock::now();
  auto c = kztest::connect_to(node().address(), kztest::node_password(node()), st, kTimeout);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(c);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NOT_AVAILABLE) << st.text();
  EXPECT_GE(took, kTimeout - 50ms);
  EXPECT_LT(took, kTimeout + kSlack);
}

// Each call meets a node that stopped answering after it connected: it
// ends with KZRC_SERVER_TIMEOUT within the timeout, and the connection is
// broken for every call after it.
TEST(Outage, AHungNodeDuringCalls) {
  KZMD md = kztest::md_fresh();
  const std::string big(32 << 20, 'x');  // more than the socket buffers: the send itself blocks
  struct Case {
    const char* what;
    std::function<kz::Status(Connection&, const std::string&)> call;
    bool in_unit = false;  // a put under syncpoint before the node hangs
  } cases[] = {
      {"put", [&](Connection& c, const std::string& q) { return c.put(q, md, "m", false); }},
      {"a put whose send blocks",
       [&](Connection& c, const std::string& q) { return c.put(q, md, big, false); }},
      {"get",
       [&](Connection& c, const std::string& q) {
         std::optional<Delivery> d;
         return c.get(q, false, d);
       }},
      {"a waiting get",
       [&](Connection& c, const std::string& q) {
         std::optional<Delivery> d;
         return c.get_wait(q, false, false, 300ms, d);
       }},
      {"inspect",
       [&](Connection& c, const std::string& q) {
         kz::broker::amqp::QueueInfo info;
         return c.inspect(q, info);
       }},
      {"commit", [&](Connection& c, const std::string&) { return c.commit(); }, true},
  };
  for (const Case& k : cases) {
    auto c = kztest::connect(node(), {}, kTimeout);
    ASSERT_TRUE(c) << k.what;
    const std::string q = declared(*c, "HUNG");
    // The channels open before the node hangs, so that each call meets it
    // in its own wait.
    ASSERT_TRUE(c->put(q, md, "before", false).ok());
    if (k.in_unit) {
      ASSERT_TRUE(c->put(q, md, "in the unit", true).ok());
    }
    Paused paused;
    const auto start = Clock::now();
    kz::Status st = k.call(*c, q);
    const auto took = Clock::now() - start;
    EXPECT_EQ(st.reason(), KZRC_SERVER_TIMEOUT) << k.what << ": " << st.text();
    EXPECT_LT(took, kTimeout + 300ms + kSlack) << k.what;
    EXPECT_TRUE(c->broken()) << k.what;
    kz::broker::amqp::QueueInfo info;
    EXPECT_EQ(c->inspect(q, info).reason(), KZRC_CONNECTION_BROKEN) << k.what;
  }
}

// Dropping a connection says goodbye to the broker, within the timeout too.
TEST(Outage, ClosingOnAHungNode) {
  auto c = kztest::connect(node(), {}, kTimeout);
  ASSERT_TRUE(c);
  Paused paused;
  const auto start = Clock::now();
  c.reset();
  EXPECT_LT(Clock::now() - start, kTimeout + kSlack);
}

TEST(Outage, ACutConnection) {
  Relay relay(node().amqp_port());
  const std::string via = "amqp://" + node().user() + "@127.0.0.1:" + std::to_string(relay.port()) +
                          "/" + node().vhost();
  kz::Status st;
  auto c = kztest::connect_to(via, kztest::node_password(node()), st, kTimeout);
  ASSERT_TRUE(c) << st.text();
  const std::string q = declared(*c, "CUT");
  relay.cut();
  kz::broker::amqp::QueueInfo info;
  auto start = Clock::now();
  EXPECT_EQ(c->inspect(q, info).reason(), KZRC_CONNECTION_BROKEN);
  EXPECT_LT(Clock::now() - start, 500ms);

  auto waiting = kztest::connect_to(via, kztest::node_password(node()), st, kTimeout);
  ASSERT_TRUE(waiting) << st.text();
  std::thread cut([&] {
    std::this_thread::sleep_for(300ms);
    relay.cut();
  });
  std::optional<Delivery> d;
  start = Clock::now();
  st = waiting->get_wait(q, false, false, 10000ms, d);
  cut.join();
  EXPECT_EQ(st.reason(), KZRC_CONNECTION_BROKEN) << st.text();
  EXPECT_LT(Clock::now() - start, 2s) << "the cut ends the wait, not its interval";
}

// Last: the node goes.
TEST(Outage, TheBrokerStoppedInTheMiddleOfAGet) {
  auto c = kztest::connect(node(), {}, kTimeout);
  ASSERT_TRUE(c);
  const std::string q = declared(*c, "STOP");
  kz::Status st;
  std::thread wait([&] {
    std::optional<Delivery> d;
    st = c->get_wait(q, false, false, 60000ms, d);
  });
  ASSERT_EQ(kztest::await_consumers(*kztest::connect(node()), q, 1), 1u);
  const auto start = Clock::now();
  node().stop();
  wait.join();
  EXPECT_EQ(st.reason(), KZRC_CONNECTION_BROKEN) << st.text();
  EXPECT_LT(Clock::now() - start, 30s) << "ended by the stop, not by its interval";
  EXPECT_TRUE(c->broken());

  // Nothing listens now.
  auto again = kztest::connect_to(node().address(), kztest::node_password(node()), st, kTimeout);
  EXPECT_FALSE(again);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NOT_AVAILABLE) << st.text();
}

}  // namespace
