// The table of cases (table.cc) on a three-node broker cluster answered by
// two kzbroker serve instances on its command queue (a quorum queue with a
// single active consumer), and kill -9 of the instance the broker has as
// the active consumer: the next ADMCMDC, a REXX program through regina, is
// answered by the other. One cluster for the program; each test gets its
// virtual host anew. KZ_CLUSTER_ROUNDS (default 1) rounds of the kill;
// the test prints what it measured (docs/cluster.md).
#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "programs.h"
#include "rabbitmq_cluster.h"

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

size_t on_body(char* data, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(data, size * n);
  return size * n;
}

// The broker's consumers of the virtual host, from the first node's
// management API: the local port of the connection of each active one.
std::set<unsigned> active_consumer_ports(std::string& why) {
  std::set<unsigned> ports;
  const std::string password = kztest::read_file(cluster().password_file());
  const std::string user = cluster().node(0).user() + ":" + password.substr(0, password.find('\n'));
  const std::string url = cluster().management_urls()[0] + "/api/consumers/" + kQm;
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERPWD, user.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) {
    why = url + ": " + curl_easy_strerror(rc) + ", status " + std::to_string(status);
    return ports;
  }
  const auto list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) {
    why = "not a list: " + body;
    return ports;
  }
  for (const auto& c : list)
    if (c.value("active", false) && c.value("queue", nlohmann::json::object()).value("name", "") ==
                                        KZADMIN_COMMAND_QUEUE)
      ports.insert(c["channel_details"].value("peer_port", 0u));
  if (ports.empty()) why = "no active consumer of the command queue: " + body;
  return ports;
}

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
  // The instance whose connection holds the command queue's active place.
  size_t active(std::string& why) {
    const std::set<unsigned> ports = active_consumer_ports(why);
    for (size_t i = 0; i < served().instances(); ++i)
      for (unsigned p : tcp_ports_of(served().serve(i).pid()))
        if (ports.count(p)) return i;
    if (why.empty()) why = "no instance holds the active consumer's connection";
    return served().instances();
  }
};

TEST_F(ServeLost, TheOtherInstanceAnswersTheNextCommand) {
  std::vector<double> normal, takeover;
  for (int i = 0; i < 3; ++i) normal.push_back(seconds(ping()));
  for (int round = 0; round < rounds(); ++round) {
    std::string why;
    size_t killed = served().instances();
    // The active place moves between the two as each waits in turn.
    for (int i = 0; i < 100 && killed == served().instances(); ++i) {
      why.clear();
      killed = active(why);
      if (killed == served().instances()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_LT(killed, served().instances()) << why;
    const size_t other = 1 - killed;
    const size_t answered_before = served().serve(other).answered();
    const auto t0 = Clock::now();
    served().serve(killed).kill9();
    ping();
    takeover.push_back(seconds(Clock::now() - t0));
    for (int i = 0; i < 100 && served().serve(other).answered() == answered_before; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(served().serve(other).answered(), answered_before + 1)
        << "round " << round << ": the command was not answered by the other instance\n"
        << served().serve(other).log();
    // Back to two for the next round.
    ASSERT_TRUE(served().serve(killed).start()) << served().serve(killed).log();
  }
  const auto [lo, hi] = std::minmax_element(normal.begin(), normal.end());
  const auto [tlo, thi] = std::minmax_element(takeover.begin(), takeover.end());
  std::printf("ADMCMDC PING through regina, two instances running: %.2f to %.2f s\n", *lo, *hi);
  std::printf("kill -9 of the active instance until the next ADMCMDC PING is answered by the "
              "other, %zu rounds: %.2f to %.2f s\n",
              takeover.size(), *tlo, *thi);
  // Well inside the documented bound.
  EXPECT_LT(*thi, 5.0);
}

}  // namespace
}  // namespace e2e
