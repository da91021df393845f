// Broker connections over TLS, against one real node with a TLS listener and
// its management API over HTTPS, certificates made as the test runs: the
// verbs, kzbroker init and serve over amqps://, the login by client
// certificate, the refusals the tls: tests cover, and that no password
// crosses the network in the clear (a listener beyond loopback records what
// reaches it).
#include "broker/amqp/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "broker_session.h"
#include "wire/fd.h"
#include "kzbroker_serve.h"
#include "rabbitmq_node.h"
#include "raw_exchange.h"
#include "records.h"
#include "tls_certs.h"

namespace {

using namespace std::chrono_literals;

// The authorities and certificates of the program, made before the node
// boots: the node's names its loopback address and, when the host has one,
// an address beyond loopback.
struct Pki {
  Pki() {
    ::signal(SIGPIPE, SIG_IGN);  // the test servers write to clients that left
    ca = std::make_unique<kztest::TestCa>(dir.path(), "ca");
    other = std::make_unique<kztest::TestCa>(dir.path(), "other");
    std::vector<std::string> names = {"127.0.0.1"};
    if (!outside.empty()) names.push_back(outside);
    node = ca->issue("node", names);
    expired = ca->issue("expired", {"127.0.0.1"}, -7200, -3600);
    client = ca->issue("kz", {});  // its name is the user's
  }
  kztest::TempDir dir;
  const std::string outside = kztest::non_loopback_ipv4();
  std::unique_ptr<kztest::TestCa> ca, other;
  kztest::CertFiles node, expired, client;
  const uint16_t tls_port = kztest::free_port();
  const uint16_t management_tls_port = kztest::free_port();
};
Pki& pki() {
  static Pki p;
  return p;
}

kztest::RabbitNodeOptions options() {
  const Pki& p = pki();
  kztest::RabbitNodeOptions o;
  o.management = true;
  o.plugins = {"rabbitmq_auth_mechanism_ssl"};
  for (const char* prefix : {"ssl_options", "management.ssl"}) {
    o.config.push_back(std::string(prefix) + ".cacertfile = " + p.ca->file());
    o.config.push_back(std::string(prefix) + ".certfile = " + p.node.cert);
    o.config.push_back(std::string(prefix) + ".keyfile = " + p.node.key);
  }
  for (const std::string& line :
       {"listeners.ssl.1 = 127.0.0.1:" + std::to_string(p.tls_port),
        std::string("ssl_options.verify = verify_peer"),
        std::string("ssl_options.fail_if_no_peer_cert = false"),
        std::string("auth_mechanisms.1 = PLAIN"), std::string("auth_mechanisms.2 = EXTERNAL"),
        std::string("ssl_cert_login_from = common_name"),
        "management.ssl.port = " + std::to_string(p.management_tls_port),
        std::string("management.ssl.ip = 127.0.0.1")})
    o.config.push_back(line);
  return o;
}
auto* const broker = kztest::RabbitEnvironment::add(options());
kztest::RabbitNode& node() { return kztest::RabbitEnvironment::node(); }

std::string tls_address(const std::string& host, uint16_t port) {
  return "amqps://kz@" + host + ":" + std::to_string(port) + "/" + node().vhost();
}
std::string tls_address() { return tls_address("127.0.0.1", pki().tls_port); }

// Variables set (or, given no value, unset) for one scope, as they were after.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      set(name, value);
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first.c_str(), it->second);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

kz::Fd listen_on(const std::string& host, uint16_t& port) {
  kz::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return kz::Fd();
  port = ntohs(sa.sin_port);
  return fd;
}

kz::Fd connect_loopback(uint16_t port) {
  kz::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return kz::Fd();
  return fd;
}

// A TCP listener on host that records every byte its clients send; each
// connection relayed to a loopback port when given, else never answered.
class Recorder {
 public:
  explicit Recorder(const std::string& host, uint16_t relay_to = 0)
      : listener_(listen_on(host, port_)), relay_to_(relay_to) {
    thread_ = std::thread([this] { run(); });
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listener_.valid(); }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string bytes() const {
    std::lock_guard<std::mutex> l(m_);
    return bytes_;
  }

 private:
  struct Pair {
    kz::Fd client, server;
  };
  void run() {
    std::vector<Pair> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client.get(), POLLIN, 0});
        fds.push_back({p.server.valid() ? p.server.get() : -1, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Pair p{kz::Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)), kz::Fd()};
        ++accepted_;
        if (relay_to_) p.server = connect_loopback(relay_to_);
        pairs.push_back(std::move(p));
        continue;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        char buf[16384];
        if (fds[1 + 2 * i].revents) {
          const ssize_t n = ::read(pairs[i].client.get(), buf, sizeof buf);
          if (n <= 0) {
            pairs[i] = Pair{};
            continue;
          }
          {
            std::lock_guard<std::mutex> l(m_);
            bytes_.append(buf, static_cast<size_t>(n));
          }
          if (pairs[i].server.valid() && ::write(pairs[i].server.get(), buf, n) != n)
            pairs[i] = Pair{};
        } else if (fds[2 + 2 * i].revents) {
          const ssize_t n = ::read(pairs[i].server.get(), buf, sizeof buf);
          if (n <= 0 || ::write(pairs[i].client.get(), buf, n) != n) pairs[i] = Pair{};
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return !p.client.valid(); });
    }
  }

  uint16_t port_ = 0;
  kz::Fd listener_;
  uint16_t relay_to_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex m_;
  std::string bytes_;
  std::thread thread_;
};

// A TLS server on loopback that shows the given certificate to each client
// and then closes.
class TlsGreeter {
 public:
  explicit TlsGreeter(const kztest::CertFiles& files) : listener_(listen_on("127.0.0.1", port_)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, files.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, files.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { run(); });
  }
  TlsGreeter(const TlsGreeter&) = delete;
  TlsGreeter& operator=(const TlsGreeter&) = delete;
  ~TlsGreeter() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      kz::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      timeval tv{5, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd.get());
      SSL_accept(ssl);
      SSL_free(ssl);
    }
  }

  uint16_t port_ = 0;
  kz::Fd listener_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// KZCONN to the node's queue manager with this process's settings: the reason.
KZLONG kzconn() {
  KZCHAR48 qmname;
  kztest::set_name(qmname, node().vhost());
  KZHCONN hc = -1;
  KZLONG cc = 0, rc = 0;
  KZCONN(qmname, &hc, &cc, &rc);
  KZLONG c2 = 0, r2 = 0;
  if (rc == KZRC_NONE) KZDISC(&hc, &c2, &r2);
  return rc;
}

// A message put and got back on the default local queue through the verbs.
void put_and_get(const std::string& text) {
  KZCHAR48 qmname;
  kztest::set_name(qmname, node().vhost());
  KZHCONN hc = -1;
  KZHOBJ h = -1;
  KZLONG cc = 0, rc = 0;
  KZCONN(qmname, &hc, &cc, &rc);
  ASSERT_EQ(rc, KZRC_NONE) << "KZCONN";
  KZOD od = kztest::od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  KZOPEN(hc, &od, KZOO_OUTPUT | KZOO_INPUT_SHARED, &h, &cc, &rc);
  ASSERT_EQ(rc, KZRC_NONE) << "KZOPEN";
  KZMD md = kztest::md_fresh();
  md.MsgType = KZMT_DATAGRAM;
  md.Expiry = KZEI_UNLIMITED;
  md.Priority = KZPRI_AS_Q_DEF;
  md.Persistence = KZPER_AS_Q_DEF;
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  KZPUT(hc, h, &md, &pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data()), &cc,
        &rc);
  EXPECT_EQ(rc, KZRC_NONE) << "KZPUT";
  char buf[256];
  KZLONG len = 0;
  KZMD got = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000);
  KZGET(hc, h, &got, &gmo, sizeof buf, buf, &len, &cc, &rc);
  EXPECT_EQ(rc, KZRC_NONE) << "KZGET";
  EXPECT_EQ(std::string(buf, rc == KZRC_NONE ? static_cast<size_t>(len) : 0), text);
  KZCLOSE(hc, &h, KZCO_NONE, &cc, &rc);
  KZDISC(&hc, &cc, &rc);
}

// kzbroker with args and this process's environment: exit code and output.
int kzbroker(const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {KZBROKER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  kztest::Process p(argv, kztest::Launch{.err = ""});
  if (!p.read_all(out, 60s)) return -1;
  return p.wait_exit(10s);
}

class Tls : public ::testing::Test {
 protected:
  // The queue manager made over TLS once, for every test after.
  static void SetUpTestSuite() {
    Env env{{"KZ_TLS_CA", pki().ca->file()},
            {"KZ_AMQP_PASSWORD_FILE", node().password_file()}};
    std::string out;
    ASSERT_EQ(kzbroker({"init", tls_address()}, out), 0) << out;
  }
};

TEST_F(Tls, InitServeAndTheVerbsOverAmqps) {
  Env env{{"KZ_TLS_CA", pki().ca->file()},
          {"KZ_AMQP_PASSWORD_FILE", node().password_file()},
          {"KZSERVER", tls_address()}};
  std::string out;
  ASSERT_EQ(kzbroker({"init", tls_address()}, out), 0) << out;
  EXPECT_NE(out.find("nothing changed"), std::string::npos) << out;

  put_and_get("over TLS");

  // serve over amqps://, its management calls over HTTPS.
  kztest::TempDir dir;
  kztest::BrokerTarget target;
  target.address = tls_address();
  target.management = {"https://127.0.0.1:" + std::to_string(pki().management_tls_port)};
  target.password_file = node().password_file();
  kztest::ServeProcess serve(target, dir.path() + "/serve.log");
  ASSERT_TRUE(serve.start()) << serve.log();
  kztest::ExchangeResult r = kztest::run_exchange(node().vhost(), "DISPLAY QUEUE(*)", 20000);
  EXPECT_EQ(r.failed, "") << "reason " << r.reason;
  std::string lines;
  for (const std::string& l : r.lines) lines += l + "\n";
  EXPECT_NE(lines.find("QUEUE(SYSTEM.DEFAULT.LOCAL.QUEUE)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("management API"), std::string::npos) << lines;
  EXPECT_EQ(serve.stop(), 0) << serve.log();
}

TEST_F(Tls, LogsInByClientCertificateWithoutAPassword) {
  const Pki& p = pki();
  const std::string open_key = p.dir.path() + "/open.key";
  kztest::write_file(open_key, kztest::read_file(p.client.key), 0644);
  struct Case {
    const char* what;
    std::string key;
    int32_t reason;
    const char* says;
  } cases[] = {
      {"its certificate", p.client.key, KZRC_NONE, ""},
      {"a key others may read", open_key, KZRC_NOT_AUTHORIZED, "chmod 600"},
  };
  for (const Case& c : cases) {
    Env env{{"KZ_TLS_CA", p.ca->file()},
            {"KZ_AMQP_PASSWORD_FILE", std::nullopt},
            {"KZ_AMQP_CERT_FILE", p.client.cert},
            {"KZ_AMQP_KEY_FILE", c.key},
            {"KZSERVER", tls_address()}};
    kz::broker::amqp::Secret none;
    ASSERT_TRUE(kz::broker::amqp::read_password(none).ok()) << c.what;
    kz::Status st;
    auto conn = kztest::connect_to(tls_address(), none, st);
    EXPECT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    EXPECT_NE(st.text().find(c.says), std::string::npos) << c.what << ": " << st.text();
    if (conn) {
      EXPECT_EQ(conn->user(), "kz") << c.what;
    }
    EXPECT_EQ(kzconn(), c.reason) << c.what;
    if (c.reason == KZRC_NONE) put_and_get("by certificate");
  }
}

// The cases of the tls: tests, each refused before any login is sent.
TEST_F(Tls, RefusesServersItCannotTrust) {
  const Pki& p = pki();
  TlsGreeter expired(p.expired);
  Recorder silent("127.0.0.1");
  ASSERT_TRUE(silent.listening());
  struct Case {
    const char* what;
    std::string address;
    std::optional<std::string> ca;
    int32_t reason;
    const char* says;
  } cases[] = {
      {"its certificate", tls_address(), p.ca->file(), KZRC_NONE, ""},
      {"another authority", tls_address(), p.other->file(), KZRC_NOT_AUTHORIZED,
       // The node sends its chain up to the authority, which is not ours.
       "the broker's certificate is refused: self-signed certificate in certificate chain"},
      {"another host name", tls_address("localhost", p.tls_port), p.ca->file(),
       KZRC_NOT_AUTHORIZED, "the broker's certificate is refused: hostname mismatch"},
      {"expired", tls_address("127.0.0.1", expired.port()), p.ca->file(), KZRC_NOT_AUTHORIZED,
       "the broker's certificate is refused: certificate has expired"},
      {"a plain server on the TLS port", tls_address("127.0.0.1", node().amqp_port()),
       p.ca->file(), KZRC_QMGR_NOT_AVAILABLE, "no TLS handshake"},
      {"a server that answers nothing", tls_address("127.0.0.1", silent.port()), p.ca->file(),
       KZRC_QMGR_NOT_AVAILABLE, "no answer from the broker within"},
      {"no authorities", tls_address(), std::nullopt, KZRC_NOT_AUTHORIZED,
       "KZ_TLS_CA is not set: an amqps:// broker cannot be checked without it"},
  };
  for (const Case& c : cases) {
    Env env{{"KZ_TLS_CA", c.ca},
            {"KZ_AMQP_PASSWORD_FILE", node().password_file()},
            {"KZ_TIMEOUT_MS", "2000"},
            {"KZSERVER", c.address}};
    kz::Status st;
    const auto start = std::chrono::steady_clock::now();
    auto conn = kztest::connect_to(c.address, kztest::node_password(node()), st, 2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    EXPECT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    EXPECT_NE(st.text().find(c.says), std::string::npos) << c.what << ": " << st.text();
    EXPECT_EQ(kzconn(), c.reason) << c.what;
  }
}

// What reaches a listener beyond loopback: nothing over amqp:// (nor from
// kzbroker), unless allowed; over amqps:// no password.
TEST_F(Tls, NoPasswordCrossesTheNetworkInTheClear) {
  const Pki& p = pki();
  ASSERT_FALSE(p.outside.empty()) << "this host has no address beyond loopback to test with";
  enum class How { Verbs, Init, InitAllowed, ServeManagement };
  struct Case {
    const char* what;
    How how;
    bool tls;
    bool allowed;
    int32_t result;  // KZCONN's reason, or kzbroker's exit code
    bool arrives;    // something arrives (and, over amqp://, the password)
  } cases[] = {
      {"amqp://", How::Verbs, false, false, KZRC_NOT_AUTHORIZED, false},
      {"amqp://, allowed", How::Verbs, false, true, KZRC_NONE, true},
      {"amqps://", How::Verbs, true, false, KZRC_NONE, true},
      {"kzbroker init, amqp://", How::Init, false, false, 1, false},
      {"kzbroker init, amqp://, --allow-plain", How::InitAllowed, false, false, 0, true},
      {"kzbroker serve, an http:// management API", How::ServeManagement, false, false, 1, false},
  };
  for (const Case& c : cases) {
    Recorder rec(p.outside, c.tls ? p.tls_port
                            : c.how == How::ServeManagement ? node().management_port()
                                                             : node().amqp_port());
    ASSERT_TRUE(rec.listening()) << c.what;
    const std::string outside = p.outside + ":" + std::to_string(rec.port());
    const std::string address = c.tls ? tls_address(p.outside, rec.port())
                                      : "amqp://kz@" + outside + "/" + node().vhost();
    Env env{{"KZ_TLS_CA", p.ca->file()},
            {"KZ_AMQP_PASSWORD_FILE", node().password_file()},
            {"KZ_AMQP_ALLOW_PLAIN", c.allowed ? std::optional<std::string>("1") : std::nullopt},
            {"KZ_TIMEOUT_MS", "5000"},
            {"KZSERVER", address}};
    std::string out;
    if (c.how == How::Verbs && !c.allowed) {
      kz::Status st;
      kztest::connect_to(address, kztest::node_password(node()), st);
      out = st.text();
    }
    if (c.how == How::Verbs) {
      EXPECT_EQ(kzconn(), c.result) << c.what;
    } else if (c.how == How::Init || c.how == How::InitAllowed) {
      std::vector<std::string> args = {"init", address};
      if (c.how == How::InitAllowed) args.push_back("--allow-plain");
      EXPECT_EQ(kzbroker(args, out), c.result) << c.what << ": " << out;
    } else {
      EXPECT_EQ(kzbroker({"serve", node().address(), "--management", "http://" + outside}, out),
                c.result)
          << c.what << ": " << out;
    }
    if (c.result != KZRC_NONE) {
      EXPECT_NE(out.find("beyond loopback"), std::string::npos) << c.what << ": " << out;
    }
    const std::string seen = rec.bytes();
    EXPECT_EQ(!seen.empty(), c.arrives) << c.what;
    if (!c.arrives) {
      EXPECT_EQ(rec.accepted(), 0) << c.what;
    }
    EXPECT_EQ(seen.find(node().password()) != std::string::npos, c.arrives && !c.tls) << c.what;
  }
}

}  // namespace
