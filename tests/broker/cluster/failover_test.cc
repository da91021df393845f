// The verbs on a three-node cluster while a node is lost: a client with the
// node list, through libkzic.so's verbs. Killing the node that leads a
// quorum queue during confirmed puts loses no confirmed message and the
// client goes on after reconnecting; killing the node of a classic queue
// makes its puts and gets fail with the not-available reason in time, and
// its persistent messages come back with the node. The tests print what
// they measured. KZ_CLUSTER_ROUNDS (default 1) and KZ_CLUSTER_PUTS (default
// 60) make the long form that scripts/cluster-test runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzobj.h"
#include "rabbitmq_cluster.h"
#include "raw_socket.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kQmgr = "QM1";
constexpr KZLONG kPutOpts = KZPMO_NO_SYNCPOINT | KZPMO_FAIL_IF_QUIESCING;
constexpr KZLONG kGetOpts = KZGMO_NO_SYNCPOINT;
// The verbs' timeout here (KZ_TIMEOUT_MS), and what a bounded verb may take
// beyond it on a loaded machine.
constexpr int kTimeoutMs = 5000;
constexpr auto kSlack = 3s;
// How long a quorum queue may take to elect a new leader here.
constexpr auto kElection = 90s;

auto* const cluster_env = kztest::ClusterEnvironment::add();
kztest::RabbitCluster& cluster() { return kztest::ClusterEnvironment::cluster(); }

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}
int rounds() { return setting("KZ_CLUSTER_ROUNDS", 1); }
int puts_per_round() { return setting("KZ_CLUSTER_PUTS", 60); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The verbs find the cluster through KZSERVER: the node list, node first.
void point_at(size_t first) {
  ::setenv("KZSERVER", cluster().address(first).c_str(), 1);
  ::setenv("KZ_AMQP_PASSWORD_FILE", cluster().password_file().c_str(), 1);
  ::setenv("KZ_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
}

// A broker queue declared through node on alone: a quorum queue's leader
// and a classic queue's home are the declaring node.
void declare_on(size_t on, const std::string& name, kz::broker::amqp::QueueKind kind) {
  kz::Status st;
  auto c = kztest::connect_to(cluster().node(on).address(), kztest::node_password(cluster().node(on)),
                              st);
  ASSERT_TRUE(c) << st.text();
  kz::broker::amqp::QueueDeclaration d;
  d.name = name;
  d.kind = kind;
  st = c->declare(d);
  ASSERT_TRUE(st.ok()) << st.text();
}

// The node that leads a quorum queue now, as the broker lists it.
size_t leader_of(const std::string& queue, size_t ask) {
  std::string out;
  cluster().node(ask).ctl({"list_queues", "-p", cluster().vhost(), "--quiet", "--no-table-headers",
                           "name", "leader"},
                          &out);
  // A line per queue; a classic queue (the catalog's lock) may show no leader.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, leader;
    if (fields >> name >> leader && name == queue) return cluster().index_of(leader);
  }
  return cluster().size();
}

// Waits until every node runs a member of the quorum queue, as leader or
// follower: one declared just after a node came back may start that node's
// member only later, and losing the leader before leaves it without a
// majority. The broker's account when they do not within a minute.
std::string await_members(const std::string& queue, size_t ask) {
  const std::string status =
      "rabbit_quorum_queue:status(<<\"" + cluster().vhost() + "\">>, <<\"" + queue + "\">>).";
  std::string out;
  for (int i = 0; i < 120; ++i, std::this_thread::sleep_for(500ms)) {
    cluster().node(ask).ctl({"eval", status}, &out);
    size_t running = 0;
    for (const char* state : {",leader}", ",follower}"})
      for (size_t at = 0; (at = out.find(state, at)) != std::string::npos; ++at) ++running;
    if (running == cluster().size()) return {};
  }
  return out;
}

// Starts the node again however the test ends, for the tests after it.
class Revive {
 public:
  explicit Revive(size_t node) : node_(node) {}
  Revive(const Revive&) = delete;
  Revive& operator=(const Revive&) = delete;
  ~Revive() {
    if (!cluster().node(node_).running()) {
      EXPECT_TRUE(cluster().restart(node_)) << cluster().error();
    }
  }

 private:
  size_t node_;
};

KZLONG put_text(kzobj& o, const std::string& text) {
  o.pmd = kztest::md_persistent();
  KZPMO pmo = kztest::pmo_with(kPutOpts);
  return o.put(&pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data()));
}

KZLONG get_text(kzobj& o, std::string& text, KZLONG wait_ms = 0) {
  KZGMO gmo = kztest::gmo_with(wait_ms ? kGetOpts | KZGMO_WAIT : kGetOpts, wait_ms);
  char buf[256];
  KZLONG len = 0;
  const KZLONG rc = o.get(&gmo, sizeof buf, buf, &len);
  text.assign(buf, rc == 0 ? static_cast<size_t>(len) : 0);
  return rc;
}

// Every message of a queue, taken, counted by text.
std::map<std::string, int> drain(const std::string& queue) {
  std::map<std::string, int> seen;
  kzobj o;
  EXPECT_EQ(o.conn(kQmgr), 0);
  EXPECT_EQ(o.open(queue.c_str(), KZOO_INPUT_SHARED), 0);
  std::string text;
  KZLONG rc;
  while ((rc = get_text(o, text)) == 0) ++seen[text];
  EXPECT_EQ(rc, KZRC_NO_MSG_AVAILABLE);
  o.cleanup();
  return seen;
}

// Stops the node (SIGSTOP of its processes) until the end of the scope:
// it still takes TCP connections, the kernel completing the handshake, and
// answers nothing, as a node cut off from its clients' network looks.
class Stopped {
 public:
  explicit Stopped(size_t node) : node_(node) { cluster().node(node_).pause(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  ~Stopped() { cluster().node(node_).resume(); }

 private:
  size_t node_;
};

// A relay to a node that passes the login and then nothing more from the
// node: a node that takes the login and cannot serve the catalog, as one
// cut off from the other nodes does until the broker notices.
class MuteAfterLogin {
 public:
  explicit MuteAfterLogin(uint16_t target) : target_(target) {
    listen_ = kz::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = kztest::loopback_address(0);
    socklen_t len = sizeof sa;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_.get(), 8) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "cannot listen for the relay";
    port_ = ntohs(sa.sin_port);
    accepter_ = std::jthread([this] { accept_loop(); });
  }
  MuteAfterLogin(const MuteAfterLogin&) = delete;
  MuteAfterLogin& operator=(const MuteAfterLogin&) = delete;
  ~MuteAfterLogin() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    accepter_.join();
    std::lock_guard lock(m_);
    for (auto& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
    pumps_.clear();  // joined
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    for (;;) {
      kz::Fd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      kz::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = kztest::loopback_address(target_);
      if (::connect(server.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
      const int c = client.get(), n = server.get();
      std::lock_guard lock(m_);
      fds_.push_back(std::move(client));
      fds_.push_back(std::move(server));
      pumps_.emplace_back([c, n] { copy(c, n, false); });
      pumps_.emplace_back([c, n] { copy(n, c, true); });
    }
  }
  // From the node, whole frames (type, channel, size, payload, end byte)
  // until connection.open-ok (class 10, method 41), then none.
  static void copy(int from, int to, bool from_node) {
    std::string pending;
    bool mute = false;
    char buf[16384];
    for (ssize_t got; (got = ::read(from, buf, sizeof buf)) > 0;) {
      if (!from_node) {
        if (::send(to, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
        continue;
      }
      pending.append(buf, static_cast<size_t>(got));
      while (!mute && pending.size() >= 7) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
        const size_t size = size_t{p[3]} << 24 | size_t{p[4]} << 16 | size_t{p[5]} << 8 | p[6];
        if (pending.size() < size + 8) break;
        if (::send(to, pending.data(), size + 8, MSG_NOSIGNAL) != static_cast<ssize_t>(size + 8))
          return;
        mute = p[0] == 1 && size >= 4 && p[7] == 0 && p[8] == 10 && p[9] == 0 && p[10] == 41;
        pending.erase(0, size + 8);
      }
      if (mute) pending.clear();
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t target_, port_ = 0;
  kz::Fd listen_;
  std::mutex m_;
  std::vector<kz::Fd> fds_;
  std::vector<std::jthread> pumps_;
  std::jthread accepter_;
};

// The node list of the cluster's address with first before the nodes.
std::string list_from(const std::string& first) {
  std::string address = cluster().address();
  const size_t at = address.find('@') + 1;
  return address.substr(0, at) + first + "," + address.substr(at);
}

// A client whose node list starts with a node that cannot serve: its KZCONN
// gives that node its share of the timeout and is served by the next within
// KZ_TIMEOUT_MS; the process's next KZCONNs start after the node that
// failed. Runs first, on the cluster as it formed: the node stopped leads
// no queue, so the others serve.
TEST(Failover, AConnectLeavesANodeThatCannotServe) {
  const std::string queue = "FAILOVER.UNSERVED";
  declare_on(0, queue, kz::broker::amqp::QueueKind::Quorum);
  struct Case {
    const char* what;
    std::function<std::string(std::optional<Stopped>&, std::optional<MuteAfterLogin>&)> first;
  } cases[] = {
      {"a node that answers nothing",
       [](auto& stopped, auto&) {
         stopped.emplace(cluster().size() - 1);
         return cluster().address(cluster().size() - 1);
       }},
      {"a node that logs in and then answers nothing",
       [](auto&, auto& relay) {
         relay.emplace(cluster().node(0).amqp_port());
         return list_from(relay->address());
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::optional<Stopped> stopped;
    std::optional<MuteAfterLogin> relay;
    point_at(0);
    ::setenv("KZSERVER", k.first(stopped, relay).c_str(), 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE("connect " + std::to_string(attempt));
      kzobj o;
      const auto t0 = Clock::now();
      const KZLONG rc = o.conn(kQmgr);
      const auto took = Clock::now() - t0;
      std::printf("%s first in the list, connect %d: %d in %.2f s\n", k.what, attempt,
                  static_cast<int>(rc), seconds(took));
      ASSERT_EQ(rc, 0);
      EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs));
      // Only the first pays the node's share.
      if (attempt > 0) {
        EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs / 3));
      }
      ASSERT_EQ(o.open(queue.c_str(), KZOO_OUTPUT | KZOO_INPUT_SHARED), 0);
      const std::string text = "served " + std::to_string(attempt);
      EXPECT_EQ(put_text(o, text), 0);
      std::string got;
      EXPECT_EQ(get_text(o, got, 1000), 0);
      EXPECT_EQ(got, text);
      o.cleanup();
    }
  }
}

// Kill -9 of the leader during a loop of confirmed persistent puts, one round
// per victim in turn: the client sees connection-broken, reconnects through
// the node list and goes on; afterwards every confirmed message is there
// exactly once, and nothing else but unconfirmed ones.
TEST(Failover, KillingTheLeaderOfAQuorumQueueLosesNoConfirmedPut) {
  const int n = puts_per_round();
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t victim = static_cast<size_t>(round) % cluster().size();
    const std::string queue = "FAILOVER.QUORUM." + std::to_string(round);
    Revive revive(victim);
    declare_on(victim, queue, kz::broker::amqp::QueueKind::Quorum);
    ASSERT_EQ(leader_of(queue, (victim + 1) % cluster().size()), victim);
    const std::string missing = await_members(queue, (victim + 1) % cluster().size());
    ASSERT_EQ(missing, "") << "not every node runs a member of " << queue;
    point_at(victim);

    kzobj o;
    ASSERT_EQ(o.conn(kQmgr), 0);
    ASSERT_EQ(o.open(queue.c_str(), KZOO_OUTPUT), 0);
    std::set<std::string> confirmed, unconfirmed;
    std::atomic<bool> killed{false};
    Clock::time_point kill_at{};
    std::thread killer;
    int next = 0;
    KZLONG broken_rc = 0;
    for (; next < 4 * n + 10000; ++next) {
      if (next == n / 2) {
        killer = std::thread([&] {
          kill_at = Clock::now();
          cluster().kill9(victim);
          killed = true;
        });
      }
      const std::string text = "r" + std::to_string(round) + "." + std::to_string(next);
      const KZLONG rc = put_text(o, text);
      if (rc == 0) {
        confirmed.insert(text);
        continue;
      }
      unconfirmed.insert(text);
      broken_rc = rc;
      break;
    }
    if (killer.joinable()) killer.join();
    ASSERT_TRUE(killed) << "the puts failed before the kill: " << broken_rc;
    const auto broken_at = Clock::now();
    EXPECT_EQ(broken_rc, KZRC_CONNECTION_BROKEN);
    EXPECT_LT(broken_at - kill_at, std::chrono::milliseconds(kTimeoutMs) + kSlack);
    EXPECT_EQ(o.disc(), KZRC_CONNECTION_BROKEN);

    // Through the list: the dead node refuses at once, the next one serves.
    const auto t0 = Clock::now();
    ASSERT_EQ(o.conn(kQmgr), 0);
    const auto reconnected = Clock::now();
    ASSERT_EQ(o.open(queue.c_str(), KZOO_OUTPUT), 0);
    // A put the queue refuses for a whole timeout while it elects its new
    // leader gives the not-available reason, and the client tries again: on
    // a loaded machine (two processors) the election has taken half a minute.
    Clock::time_point first_put = reconnected;
    int after = 0, refused = 0;
    for (++next; after < n && Clock::now() - reconnected < kElection; ++next) {
      const std::string text = "r" + std::to_string(round) + "." + std::to_string(next);
      const KZLONG rc = put_text(o, text);
      if (rc == 0) {
        if (after++ == 0) first_put = Clock::now();
        confirmed.insert(text);
        continue;
      }
      unconfirmed.insert(text);
      ++refused;
      ASSERT_EQ(rc, KZRC_QMGR_NOT_AVAILABLE) << "put after reconnecting";
      if (refused == 1)
        std::printf("round %d: refused; the broker lists the leader as node %zu\n", round,
                    leader_of(queue, (victim + 1) % cluster().size()) + 1);
    }
    o.cleanup();
    EXPECT_EQ(after, n);

    ASSERT_TRUE(cluster().restart(victim)) << cluster().error();
    const std::map<std::string, int> seen = drain(queue);
    int lost = 0, doubled = 0, strange = 0, unconfirmed_there = 0;
    for (const std::string& t : confirmed) {
      auto it = seen.find(t);
      if (it == seen.end()) ++lost;
      else if (it->second != 1) ++doubled;
    }
    for (const auto& [t, count] : seen) {
      if (unconfirmed.count(t)) unconfirmed_there += count;
      else if (!confirmed.count(t)) ++strange;
    }
    EXPECT_EQ(lost, 0) << "confirmed messages missing";
    EXPECT_EQ(doubled, 0) << "confirmed messages there more than once";
    EXPECT_EQ(strange, 0) << "messages never put";
    std::printf(
        "quorum round %d: node %zu killed; %zu confirmed, %zu unconfirmed (%d of them kept); "
        "connection-broken after %.2f s, reconnected in %.2f s, first put after it %.2f s "
        "(%d refused while the queue elected its leader)\n",
        round, victim + 1, confirmed.size(), unconfirmed.size(), unconfirmed_there,
        seconds(broken_at - kill_at), seconds(reconnected - t0), seconds(first_put - reconnected),
        refused);
  }
}

// The node of a classic queue lost: its puts and gets give the
// not-available reason within the timeout, the connection (on another node)
// goes on serving, and the queue's persistent messages are back when the
// node is.
TEST(Failover, ALostClassicQueueIsNotAvailableUntilItsNodeReturns) {
  const int n = 10;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t victim = static_cast<size_t>(round + 1) % cluster().size();
    const size_t home = (victim + 1) % cluster().size();
    const std::string queue = "FAILOVER.CLASSIC." + std::to_string(round);
    const std::string other = "FAILOVER.OTHER." + std::to_string(round);
    Revive revive(victim);
    declare_on(victim, queue, kz::broker::amqp::QueueKind::Classic);
    declare_on(home, other, kz::broker::amqp::QueueKind::Quorum);
    point_at(home);

    kzobj o;
    ASSERT_EQ(o.conn(kQmgr), 0);
    ASSERT_EQ(o.open(queue.c_str(), KZOO_OUTPUT | KZOO_INPUT_SHARED), 0);
    kzobj elsewhere(o.qmh);
    ASSERT_EQ(elsewhere.open(other.c_str(), KZOO_OUTPUT), 0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(put_text(o, "c" + std::to_string(i)), 0);

    cluster().kill9(victim);
    struct Case {
      const char* what;
      std::function<KZLONG()> run;
    };
    const Case cases[] = {
        {"a put", [&] { return put_text(o, "while down"); }},
        {"a get", [&] { std::string t; return get_text(o, t); }},
        {"a get that waits", [&] { std::string t; return get_text(o, t, 1000); }},
    };
    for (const Case& k : cases) {
      const auto t0 = Clock::now();
      const KZLONG rc = k.run();
      const auto took = Clock::now() - t0;
      EXPECT_EQ(rc, KZRC_QMGR_NOT_AVAILABLE) << k.what;
      EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs) + kSlack) << k.what;
      std::printf("classic round %d, node %zu down: %s gave %d in %.2f s\n", round, victim + 1,
                  k.what, static_cast<int>(rc), seconds(took));
      EXPECT_EQ(put_text(elsewhere, "still serving"), 0) << "after " << k.what;
    }

    ASSERT_TRUE(cluster().restart(victim)) << cluster().error();
    std::string got, order;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(get_text(o, got), 0) << "message " << i;
      order += got + ",";
    }
    EXPECT_EQ(order, "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9,");
    EXPECT_EQ(get_text(o, got), KZRC_NO_MSG_AVAILABLE) << got;
    elsewhere.qmh = 0;  // o's connection
    o.cleanup();
  }
}

}  // namespace
