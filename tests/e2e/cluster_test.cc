// The table of cases (table.cc) on a three-node broker cluster answered by
// two kzbroker serve instances on its command queue (a quorum queue with a
// single active consumer), and kill -9 of the instance the broker has as
// the active consumer: the command it held and the next ADMCMDC, REXX
// programs through regina, are answered by the other. One cluster for the
// program; each test gets its virtual host anew. KZ_CLUSTER_ROUNDS (default 1) rounds of the kill;
// the test prints what it measured (docs/cluster.md).
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "kzadmin.h"
#include "programs.h"
#include "rabbitmq_cluster.h"
#include "raw_exchange.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

kztest::RabbitClusterOptions cluster_options() {
  kztest::RabbitClusterOptions o;
  o.vhost = kQm;
  o.management = true;
  return o;
}
auto* const cluster_env = kztest::ClusterEnvironment::add(cluster_options());
kztest::RabbitCluster& cluster() { return kztest::ClusterEnvironment::cluster(); }

// The cluster's virtual host kQm anew, answered by two instances.
class ClusterTarget final : public ServedBroker {
 public:
  ClusterTarget() : ServedBroker(2) {}
  ~ClusterTarget() override { stop_serve(); }

 protected:
  bool boot(kztest::BrokerTarget& out, std::string& why) override {
    if (!cluster().renew_vhost()) {
      why = cluster().error();
      return false;
    }
    out.address = cluster().address();
    out.management = cluster().management_urls();
    out.password_file = cluster().password_file();
    return true;
  }
};

}  // namespace

std::unique_ptr<Target> make_target(const std::string&) {
  return std::make_unique<ClusterTarget>();
}

INSTANTIATE_TEST_SUITE_P(Targets, E2EOn, ::testing::Values("cluster"),
                         [](const auto& info) { return info.param; });

namespace {

int rounds() {
  const char* v = std::getenv("KZ_CLUSTER_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 1;
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The local TCP ports of process pid's sockets.
std::set<unsigned> tcp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char link[64] = {};
      if (::readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 &&
          std::string(link).rfind("socket:[", 0) == 0)
        inodes.insert(std::string(link).substr(8, std::string(link).size() - 9));
    }
    ::closedir(d);
  }
  std::set<unsigned> ports;
  std::istringstream table(kztest::read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (inodes.count(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

class ServeLost : public OnTarget {
 protected:
  void SetUp() override { use(std::make_unique<ClusterTarget>()); }
  ServedBroker& served() { return static_cast<ServedBroker&>(*target); }
  // One ADMCMDC PING through the example runner; its time.
  Clock::duration ping() {
    const auto t0 = Clock::now();
    std::string out;
    EXPECT_EQ(rexx(EXAMPLES_DIR "/runcmd.rexx", {"-m", kQm, "PING QMGR"}, out), 0) << out;
    EXPECT_EQ(out, std::string("KZS0001I Queue manager ") + kQm + " is running\n0 0 0 ADMCMDC OK\n");
    return Clock::now() - t0;
  }
  // Whether instance i's connection holds the command queue's active place,
  // as the broker lists the queue's consumers and the channels they are on
  // (a channel's name starts with its connection's peer, 127.0.0.1:PORT).
  bool holds_active_place(size_t i, std::string& why) {
    std::string consumers, channels;
    kztest::RabbitNode& n = cluster().node(0);
    if (n.ctl({"list_consumers", "-p", kQm, "--quiet", "--no-table-headers", "queue_name",
               "channel_pid", "active"},
              &consumers) != 0 ||
        n.ctl({"list_channels", "-p", kQm, "--quiet", "--no-table-headers", "pid", "name"},
              &channels) != 0) {
      why = consumers + channels;
      return false;
    }
    std::set<std::string> active;
    std::istringstream c(consumers);
    for (std::string queue, channel, flag; c >> queue >> channel >> flag;)
      if (queue == KZADMIN_COMMAND_QUEUE && flag == "true") active.insert(channel);
    const std::set<unsigned> ports = tcp_ports_of(served().serve(i).pid());
    std::istringstream ch(channels);
    for (std::string line; std::getline(ch, line);) {
      const size_t tab = line.find('\t'), colon = line.find(':', tab);
      if (tab == std::string::npos || colon == std::string::npos) continue;
      if (active.count(line.substr(0, tab)) && ports.count(std::stoul(line.substr(colon + 1))))
        return true;
    }
    why = "consumers:\n" + consumers + "channels:\n" + channels;
    return false;
  }
};

// An instance holds the active place only while it waits (half a second at
// a time), so the place moves between the two. To kill the one holding it,
// the test stops one (SIGSTOP): waiting, it keeps its place in line, gets
// the active place when the other's wait ends, and keeps it; the broker's
// listing then says so, and the kill -9 takes the active instance, with a
// command given to it meanwhile: the other answers that one, then the next.
TEST_F(ServeLost, TheOtherInstanceAnswersTheNextCommand) {
  std::vector<double> normal, takeover, given_back;
  for (int i = 0; i < 3; ++i) normal.push_back(seconds(ping()));
  for (int round = 0; round < rounds(); ++round) {
    const size_t killed = round % 2, other = 1 - killed;
    const pid_t pid = served().serve(killed).pid();
    std::string why;
    bool holds = false;
    for (int attempt = 0; attempt < 10 && !holds; ++attempt) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      std::this_thread::sleep_for(1500ms);  // the other's wait has ended
      holds = holds_active_place(killed, why);
      if (!holds) {
        // Stopped between two waits: not in line at all. Again.
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(200ms);
      }
    }
    ASSERT_TRUE(holds) << "round " << round << ": instance " << killed + 1
                       << " never held the active place:\n" << why;
    const size_t answered_before = served().serve(other).answered();
    // A command sent now goes to the stopped instance, which cannot answer
    // it; it has not taken it off the queue either, so the kill gives it back.
    kztest::Process held({REGINA_BIN, EXAMPLES_DIR "/runcmd.rexx", "-m", kQm, "PING QMGR"},
                         {.env = {std::string("LD_LIBRARY_PATH=") + LIB_DIR}, .err = ""});
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    served().serve(killed).kill9();
    std::string out;
    ASSERT_TRUE(held.read_all(out, 30s));
    EXPECT_EQ(held.wait_exit(5s), 0) << out;
    EXPECT_EQ(out, std::string("KZS0001I Queue manager ") + kQm + " is running\n0 0 0 ADMCMDC OK\n");
    given_back.push_back(seconds(Clock::now() - t0));
    const auto t1 = Clock::now();
    ping();
    takeover.push_back(seconds(Clock::now() - t1) + given_back.back());
    for (int i = 0; i < 100 && served().serve(other).answered() < answered_before + 2; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(served().serve(other).answered(), answered_before + 2)
        << "round " << round << ": the commands were not answered by the other instance\n"
        << served().serve(other).log();
    // Back to two for the next round.
    ASSERT_TRUE(served().serve(killed).start()) << served().serve(killed).log();
  }
  const auto [lo, hi] = std::minmax_element(normal.begin(), normal.end());
  const auto [tlo, thi] = std::minmax_element(takeover.begin(), takeover.end());
  const auto [glo, ghi] = std::minmax_element(given_back.begin(), given_back.end());
  std::printf("ADMCMDC PING through regina, two instances running: %.2f to %.2f s\n", *lo, *hi);
  std::printf("kill -9 of the active instance, %zu rounds, until the PING it held is answered by "
              "the other: %.2f to %.2f s; until the next PING is: %.2f to %.2f s\n",
              takeover.size(), *glo, *ghi, *tlo, *thi);
  // Well inside the documented bound.
  EXPECT_LT(*thi, 5.0);
}

// A local queue defined on the cluster without QTYPE is a quorum queue:
// kill -9 of the node that leads it loses none of the messages put before,
// got from the other two.
class NodeLost : public OnTarget {
 protected:
  void SetUp() override { use(std::make_unique<ClusterTarget>()); }
};

TEST_F(NodeLost, AQueueDefinedWithoutQtypeOutlivesTheNodeThatLedIt) {
  const std::string out = commands({"DEFINE QUEUE(KEPT) TYPE(LOCAL)", "DIS QUEUE(KEPT) QTYPE"});
  ASSERT_NE(out.find("KZS0020I Queue KEPT defined\n"), std::string::npos) << out;
  EXPECT_NE(out.find("QUEUE(KEPT) TYPE(LOCAL) QTYPE(QUORUM)\n"), std::string::npos) << out;
  const int n = 5;
  ASSERT_TRUE(kztest::put_messages(kQm, "KEPT", n));
  std::string listed;
  cluster().node(0).ctl({"list_queues", "-p", kQm, "--quiet", "--no-table-headers", "name", "type",
                         "leader"},
                        &listed);
  size_t leader = cluster().size();
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type, led;
    if (fields >> name >> type && name == "KEPT") {
      EXPECT_EQ(type, "quorum");
      if (fields >> led) leader = cluster().index_of(led);
    }
  }
  ASSERT_LT(leader, cluster().size()) << listed;
  struct Restart {
    size_t node;
    ~Restart() { EXPECT_TRUE(cluster().restart(node)) << cluster().error(); }
  } restart{leader};
  cluster().kill9(leader);

  // Got through the node list while the other two elect a new leader: a
  // verb that fails meanwhile is tried again on a new connection.
  int got = 0;
  const auto t0 = Clock::now();
  while (got < n && Clock::now() - t0 < 90s) {
    KZCHAR48 qm;
    kztest::set_name(qm, kQm);
    KZHCONN hc = -1;
    KZHOBJ h = -1;
    KZLONG cc = 0, rc = 0;
    KZCONN(qm, &hc, &cc, &rc);
    KZOD od = kztest::od_for("KEPT");
    if (rc == 0) KZOPEN(hc, &od, KZOO_INPUT_SHARED, &h, &cc, &rc);
    while (rc == 0 && got < n) {
      KZMD md = kztest::md_fresh();
      KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT | KZGMO_WAIT, 2000);
      char buf[16];
      KZLONG len = 0;
      KZGET(hc, h, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
      if (rc == 0) ++got;
    }
    KZLONG c2, r2;
    if (h != -1) KZCLOSE(hc, &h, KZCO_NONE, &c2, &r2);
    if (hc != -1) KZDISC(&hc, &c2, &r2);
    if (got < n) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(got, n) << "messages got after the kill of node " << leader + 1;
  std::printf("queue defined without QTYPE: node %zu, its leader, killed; %d of %d messages got "
              "after %.2f s\n",
              leader + 1, got, n, seconds(Clock::now() - t0));
}

}  // namespace
}  // namespace e2e
