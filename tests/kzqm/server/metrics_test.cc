// The metrics endpoint of a real kzqm, scraped with a plain HTTP GET over a
// socket: what the verbs and commands did shows in the figures, and clients
// that send their requests slowly do not hold a scrape up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "kzadmin.h"
#include "kzic.h"
#include "kzqm_run.h"
#include "process.h"
#include "raw_exchange.h"
#include "records.h"

namespace {

using kztest::Kzqm;

// The test defines this queue by command before a client opens it, and the same name is the label
// of the depth sample looked up later, so all three places have to agree.
constexpr const char* kQueue = "APP.METRICS";

// A TCP connection to 127.0.0.1:port whose reads give up after wait_s; -1
// when it cannot be made.
int connect_loopback(uint16_t port, time_t wait_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{wait_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

// The whole HTTP answer to GET path on 127.0.0.1:port; empty when nothing
// answers, cut short when the answer stops for wait_s.
std::string http_get(uint16_t port, const std::string& path, time_t wait_s = 10) {
  const int fd = connect_loopback(port, wait_s);
  std::string answer;
  if (fd >= 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  return answer;
}

// Every sample of a scrape by its name with labels, as written.
std::map<std::string, double> scrape(uint16_t port, std::string* raw = nullptr) {
  const std::string answer = http_get(port, "/metrics");
  if (raw) *raw = answer;
  std::map<std::string, double> out;
  const size_t body = answer.find("\r\n\r\n");
  // Without the blank line that ends the headers there are no samples; the empty map then makes
  // at() throw in the caller rather than pass as zeros.
  if (body == std::string::npos) return out;
  std::istringstream in(answer.substr(body + 4));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, since a label value may contain spaces itself. For
    // example, kzqm_commands_total{result="ok"} 3 is stored as 3 under the name with its braces. A
    // timestamp after the value would be taken for the value.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// One client connection with the test queue open for put and get.
class Client {
 public:
  explicit Client(const std::string& qm) {
    KZCHAR48 name;
    kztest::set_name(name, qm);
    KZLONG cc = 0;
    KZCONN(name, &hc_, &cc, &rc_);
    KZOD od = kztest::od_for(kQueue);
    if (rc_ == KZRC_NONE) KZOPEN(hc_, &od, KZOO_OUTPUT | KZOO_INPUT_SHARED, &h_, &cc, &rc_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  KZHCONN hconn() const { return hc_; }
  ~Client() {
    KZLONG cc = 0, rc = 0;
    KZCLOSE(hc_, &h_, KZCO_NONE, &cc, &rc);
    KZDISC(&hc_, &cc, &rc);
  }
  KZLONG opened() const { return rc_; }
  KZLONG put(KZLONG options) {
    KZMD md = kztest::md_as_queue();
    KZPMO pmo = kztest::pmo_with(options);
    char data[] = "metrics";
    KZLONG cc = 0, rc = 0;
    KZPUT(hc_, h_, &md, &pmo, sizeof data, data, &cc, &rc);
    return rc;
  }
  KZLONG get(KZLONG options) {
    KZMD md = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(options);
    char buf[64];
    KZLONG len = 0, cc = 0, rc = 0;
    KZGET(hc_, h_, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
    return rc;
  }
  KZLONG commit() {
    KZLONG cc = 0, rc = 0;
    KZCMIT(hc_, &cc, &rc);
    return rc;
  }
  KZLONG backout() {
    KZLONG cc = 0, rc = 0;
    KZBACK(hc_, &cc, &rc);
    return rc;
  }

 private:
  KZHCONN hc_ = -1;
  KZHOBJ h_ = -1;
  KZLONG rc_ = 0;
};

TEST(KzqmMetrics, AScrapeShowsWhatTheVerbsAndCommandsDid) {
  const uint16_t port = kztest::free_port();
  Kzqm qm("QMT", {"--metrics", "tcp:127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(qm.start()) << qm.log();
  EXPECT_NE(qm.log().find("metrics on tcp:127.0.0.1:" + std::to_string(port)), std::string::npos)
      << qm.log();
  ASSERT_EQ(kztest::run_exchange(qm.name(), std::string("DEFINE QUEUE(") + kQueue + ") TYPE(LOCAL)").reply_cc,
            0);

  std::string raw;
  const auto before = scrape(port, &raw);
  EXPECT_NE(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: text/plain"), std::string::npos) << raw;
  const std::string elsewhere = http_get(port, "/other");
  EXPECT_NE(elsewhere.find(" 404 Not Found\r\n"), std::string::npos) << elsewhere;
  {
    Client c(qm.name());
    ASSERT_EQ(c.opened(), KZRC_NONE);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.put(KZPMO_SYNCPOINT), KZRC_NONE);
    ASSERT_EQ(c.commit(), KZRC_NONE);
    ASSERT_EQ(c.put(KZPMO_SYNCPOINT), KZRC_NONE);
    ASSERT_EQ(c.backout(), KZRC_NONE);
    ASSERT_EQ(c.get(KZGMO_NO_SYNCPOINT), KZRC_NONE);
    // A temporary dynamic queue, as every kzsc or ADMCMDC call makes one:
    // no series of its own, or each call would add one.
    KZOD od = kztest::od_for(KZADMIN_REPLY_MODEL, KZADMIN_REPLY_PATTERN);
    KZHOBJ reply = -1;
    KZLONG cc = 0, rc = 0;
    KZOPEN(c.hconn(), &od, KZOO_INPUT_EXCLUSIVE, &reply, &cc, &rc);
    ASSERT_EQ(rc, KZRC_NONE);
    const std::string temporary(reinterpret_cast<const char*>(od.ObjectName),
                                strnlen(reinterpret_cast<const char*>(od.ObjectName), 48));
    const auto during = scrape(port, &raw);
    EXPECT_GE(during.at("kzqm_connections"), 1) << "the client is connected";
    EXPECT_EQ(raw.find(temporary), std::string::npos) << temporary << "\n" << raw;
    KZCLOSE(c.hconn(), &reply, KZCO_NONE, &cc, &rc);
  }
  const auto after = scrape(port);
  // The last is refused for the right root gave away (it keeps CHGAUTH).
  for (const char* cmd : {"DISPLAY QMGR", "DISPLAY QUEUE(NO.SUCH.QUEUE)",
                          "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('root') AUTHRMV(ALTER)",
                          "ALTER QMGR DESCR('x')"})
    kztest::run_exchange(qm.name(), cmd);
  const auto later = scrape(port);

  auto delta = [&](const std::map<std::string, double>& a, const std::map<std::string, double>& b,
                   const std::string& name) {
    return (b.count(name) ? b.at(name) : -1e9) - (a.count(name) ? a.at(name) : 0);
  };
  struct Case {
    const char* what;
    std::string sample;
    double expected;  // the change between the two scrapes
    bool verbs;       // over the verbs (else over the commands)
  };
  const std::string q = std::string("kzqm_queue_depth{queue=\"") + kQueue + "\"}";
  const Case cases[] = {
      {"three committed, one backed out, one got", q, 2, true},
      {"every put of a client", "kzqm_puts_total", 4, true},
      {"the get outside syncpoint", "kzqm_gets_total", 1, true},
      {"one commit", "kzqm_commits_total", 1, true},
      {"one backout", "kzqm_backouts_total", 1, true},
      {"the commit's latency counted once", "kzqm_commit_duration_seconds_count", 1, true},
      {"in the +Inf bucket too", "kzqm_commit_duration_seconds_bucket{le=\"+Inf\"}", 1, true},
      {"the commands that worked", "kzqm_commands_total{result=\"ok\"}", 2, false},
      {"the commands that failed", "kzqm_commands_total{result=\"failed\"}", 2, false},
      {"no commands refused", "kzqm_commands_total{result=\"refused\"}", 0, false},
      {"each command in the audit trail", "kzqm_audited_commands_total", 4, false},
      {"one refused for a right", "kzqm_not_authorized_total{on=\"command\"}", 1, false},
      {"no verb refused for a right", "kzqm_not_authorized_total{on=\"verb\"}", 0, true},
  };
  for (const Case& c : cases) {
    const double got = c.verbs ? delta(before, after, c.sample) : delta(after, later, c.sample);
    EXPECT_EQ(got, c.expected) << c.what << " (" << c.sample << ")\n" << raw;
  }
  EXPECT_GE(after.at("kzqm_connections_total"), 1);
  EXPECT_EQ(after.at("kzqm_queue_depth{queue=\"SYSTEM.ADMIN.COMMAND.QUEUE\"}"), 0);
  EXPECT_GE(after.at("kzqm_commit_duration_seconds_sum"), 0);
  ASSERT_EQ(qm.stop(), 0);
}

TEST(KzqmMetrics, ClientsTricklingTheirRequestsDoNotHoldUpAScrape) {
  const uint16_t port = kztest::free_port();
  Kzqm qm("QMT", {"--metrics", "tcp:127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(qm.start()) << qm.log();

  // Each sends a request one byte every 100 ms, a header line that never ends.
  const std::string slow_request = "GET /metrics HTTP/1.0\r\nX-Slow: " + std::string(1000, 'a');
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(connect_loopback(port, 1));
    ASSERT_GE(slow.back(), 0);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t at = 0; !done.load() && at < slow_request.size(); ++at) {
      for (int fd : slow) ::send(fd, &slow_request[at], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every one is being served

  // Generous, so as not to time the machine: a held-up scrape waits half a minute.
  const std::string answer = http_get(port, "/metrics", 3);
  done.store(true);
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << "no answer within 3 s: " << answer;
  EXPECT_NE(answer.find("kzqm_connections_total"), std::string::npos) << answer;
  ASSERT_EQ(qm.stop(), 0) << qm.log();
}

TEST(KzqmMetrics, OnlyLoopbackAddressesAreTaken) {
  kztest::TempDir dir;
  const std::string port = std::to_string(kztest::free_port());
  struct Case {
    const char* what;
    std::string address;
    const char* says;
  };
  const Case cases[] = {
      {"every address", "tcp:0.0.0.0:" + port, "loopback only"},
      {"a host name beyond loopback", "tcp:192.0.2.1:" + port, "loopback only"},
      {"IPv6 everywhere", "tcp:[::]:" + port, "loopback only"},
      {"not TCP", "unix:" + dir.path() + "/m.sock", "use tcp:127.0.0.1:PORT"},
      {"not an address", "http://127.0.0.1/", "bad metrics address"},
  };
  for (const Case& c : cases) {
    // All cases share this path, which works because a refused start must leave it absent. If one
    // case created it, the later ones would fail the last check too.
    const std::string data = dir.path() + "/data";
    auto [rc, out] = kztest::run_kzqm(
        {"start", "QMM", "--data", data, "--listen", "unix:" + dir.path() + "/run/QMM.sock",
         "--metrics", c.address},
        dir.path());
    EXPECT_EQ(rc, 1) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(::access(data.c_str(), F_OK), 0) << c.what << ": refused before the data is made";
  }
}

}  // namespace
