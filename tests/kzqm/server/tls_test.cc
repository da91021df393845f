// TLS end to end: a real kzqm with tls: listeners and the client library,
// certificates made as the test runs. Whom the client accepts, the token
// only over TLS or to loopback, the listeners refused at start, handshakes
// that stall on either side, the turns handshakes wait for, and the thread
// they run on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "wire/socket.h"
#include "wire/tls_client.h"
#include "kzic.h"
#include "kzqm_run.h"
#include "process.h"
#include "raw_exchange.h"
#include "records.h"
#include "tls_certs.h"

namespace {

using namespace std::chrono_literals;
using kztest::Kzqm;
using kztest::free_port;
using kztest::run_kzqm;

// KZCONN to whatever KZSERVER names; its reason code.
KZLONG connect_reason(KZHCONN& h) {
  KZCHAR48 name{};
  KZLONG cc = 0, rc = 0;
  KZCONN(name, &h, &cc, &rc);
  return rc;
}

// A connection, one message of size bytes put and got back; its reason code.
KZLONG round_trip(size_t size) {
  KZHCONN h = 0;
  // A failed connect returns before the disconnect below, as there is no connection to end.
  if (KZLONG rc = connect_reason(h); rc != KZRC_NONE) return rc;
  KZLONG cc = 0, rc = 0;
  KZOD od = kztest::od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  KZHOBJ q = 0;
  KZOPEN(h, &od, KZOO_INPUT_SHARED | KZOO_OUTPUT, &q, &cc, &rc);
  std::string out(size, 'x');
  // The pattern repeats every 253 bytes, which divides no power of two, so a block lost or doubled
  // in transit shows. Byte 4096, for example, holds 48 where byte 0 holds 0.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 253);
  KZMD md = kztest::md_fresh();
  md.Expiry = KZEI_UNLIMITED;
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  // Each verb runs only if the one before it succeeded, so rc keeps the first failure up to the
  // return.
  if (rc == KZRC_NONE) KZPUT(h, q, &md, &pmo, static_cast<KZLONG>(size), out.data(), &cc, &rc);
  std::string in(size, '\0');
  KZMD got = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
  KZLONG len = 0;
  if (rc == KZRC_NONE) KZGET(h, q, &got, &gmo, static_cast<KZLONG>(size), in.data(), &len, &cc, &rc);
  // Changed data becomes a reason code too, so that callers need to compare only one value.
  if (rc == KZRC_NONE && in != out) rc = KZRC_UNEXPECTED_ERROR;
  // The disconnect gets its own codes; with cc and rc it would overwrite the result of the round
  // trip.
  KZLONG dcc = 0, drc = 0;
  KZDISC(&h, &dcc, &drc);
  return rc;
}

// A connection, one message put and got back: the reason code, and the
// UserIdentifier the message came back with.
std::pair<KZLONG, std::string> put_user() {
  KZHCONN h = 0;
  if (KZLONG rc = connect_reason(h); rc != KZRC_NONE) return {rc, ""};
  KZLONG cc = 0, rc = 0;
  KZOD od = kztest::od_for("SYSTEM.DEFAULT.LOCAL.QUEUE");
  KZHOBJ q = 0;
  KZOPEN(h, &od, KZOO_INPUT_SHARED | KZOO_OUTPUT, &q, &cc, &rc);
  KZMD md = kztest::md_fresh();
  md.Expiry = KZEI_UNLIMITED;
  // What a client would claim: the server takes no notice of it.
  std::memcpy(md.UserIdentifier, "mallory     ", sizeof md.UserIdentifier);
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  char data[] = "x";
  if (rc == KZRC_NONE) KZPUT(h, q, &md, &pmo, 1, data, &cc, &rc);
  KZMD got = kztest::md_fresh();
  KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
  KZLONG len = 0;
  if (rc == KZRC_NONE) KZGET(h, q, &got, &gmo, 1, data, &len, &cc, &rc);
  KZLONG dcc = 0, drc = 0;
  KZDISC(&h, &dcc, &drc);
  std::string user(reinterpret_cast<const char*>(got.UserIdentifier), sizeof got.UserIdentifier);
  user.resize(std::min(user.find('\0'), user.size()));  // the field is padded with NULs
  return {rc, rc == KZRC_NONE ? user : ""};
}

// A TCP connection to 127.0.0.1:port from another loopback address (from,
// 127.0.0.N), which the server counts apart.
kz::Fd connect_from(const std::string& from, uint16_t port) {
  kz::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

// The first flight of a TLS client: its ClientHello, made by OpenSSL into memory.
std::string client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_connect(ssl.get());  // wants the server's answer, which never comes
  char* p = nullptr;
  const long n = BIO_get_mem_data(out, &p);
  return std::string(p, static_cast<size_t>(std::max(n, 0L)));
}

// A client that sends its ClientHello and then nothing more: the server's
// handshake stops half way, waiting for it.
class HalfHandshake {
 public:
  HalfHandshake(const std::string& from, uint16_t port) : fd_(connect_from(from, port)) {
    static const std::string hello = client_hello();
    sent_ = fd_.valid() && ::send(fd_.get(), hello.data(), hello.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(hello.size());
  }
  bool sent() const { return sent_; }
  // Whether the server's answer (its ServerHello) arrives within limit.
  bool answered(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           ::recv(fd_.get(), &c, 1, MSG_PEEK) == 1;
  }
  void close() { fd_.reset(); }

 private:
  kz::Fd fd_;
  bool sent_ = false;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls the log of qm for what, up to 5 s.
bool logged(const Kzqm& qm, const std::string& what) {
  for (int i = 0; i < 500; ++i) {
    if (qm.log().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The processor time a thread of pid has used so far, in clock ticks.
long thread_ticks(pid_t pid, const std::string& tid) {
  const std::string stat =
      kztest::read_file("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return ticks;
}

// The ids of the threads of pid whose name is name.
std::vector<std::string> threads_named(pid_t pid, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (kztest::read_file(t.path().string() + "/comm") == name + "\n")
      found.push_back(t.path().filename().string());
  return found;
}

// The tests steer the client through environment variables, which belong to the whole process.
// TearDown removes them so that no test inherits the address, authority, token or timeout of the
// one before.
class KzqmTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<kztest::TestCa>(dir_.path(), "ca");
    other_ca_ = std::make_unique<kztest::TestCa>(dir_.path(), "other");
    std::vector<std::string> names = {"qm.example", "127.0.0.1"};
    if (!outside_.empty()) names.push_back(outside_);
    server_ = ca_->issue("server", names);
    token_ = dir_.path() + "/token";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a server or client reads it.
    std::ofstream(token_) << secret_ << "\n";
    ::chmod(token_.c_str(), 0600);
  }
  void TearDown() override {
    for (const char* v : {"KZSERVER", "KZ_TLS_CA", "KZ_TOKEN_FILE", "KZ_TIMEOUT_MS"}) ::unsetenv(v);
  }
  std::vector<std::string> tls_args() const {
    return {"--tls-cert", server_.cert, "--tls-key", server_.key};
  }

  const std::string outside_ = kztest::non_loopback_ipv4();
  const std::string secret_ = "tls-token-value-1234";
  // Declared before the authorities, so it is destroyed after them and their directory outlasts
  // them.
  kztest::TempDir dir_;
  std::unique_ptr<kztest::TestCa> ca_, other_ca_;
  kztest::CertFiles server_;
  std::string token_;
};

TEST_F(KzqmTls, ClientsCheckTheServerTheyReach) {
  const std::string port = std::to_string(free_port());
  std::vector<std::string> args = {"--listen", "tls:127.0.0.1:" + port};
  for (const std::string& a : tls_args()) args.push_back(a);
  Kzqm qm("QMT", args);
  ASSERT_TRUE(qm.start()) << qm.log();
  EXPECT_NE(qm.log().find("TLS certificate CN=qm.example, valid until"), std::string::npos);
  struct Case {
    const char* what;
    std::string host;
    std::string ca;
    KZLONG reason;
    const char* status_says;  // what kzqm status reports
  };
  // Each refused case changes just one thing from the first, either the host or the authority, so
  // its refusal has a single cause.
  const Case cases[] = {
      {"its authority, by IP address", "127.0.0.1", ca_->file(), KZRC_NONE, "QMT running"},
      {"another authority", "127.0.0.1", other_ca_->file(), KZRC_NOT_AUTHORIZED,
       "the server's certificate is refused: unable to get local issuer certificate"},
      {"a name the certificate does not hold", "localhost", ca_->file(), KZRC_NOT_AUTHORIZED,
       "the server's certificate is refused: hostname mismatch"},
      {"no authority at all", "127.0.0.1", "", KZRC_NOT_AUTHORIZED, "KZ_TLS_CA is not set"},
  };
  for (const Case& c : cases) {
    ::setenv("KZSERVER", ("tls:" + c.host + ":" + port).c_str(), 1);
    // An empty authority removes the variable, or the file set by the case before would still be
    // in force.
    if (c.ca.empty()) ::unsetenv("KZ_TLS_CA"); else ::setenv("KZ_TLS_CA", c.ca.c_str(), 1);
    // Twice: the second connect goes on the connection the first kept.
    EXPECT_EQ(round_trip(300000), c.reason) << c.what;
    // The 300000 bytes above need at least 19 TLS records, as one holds at most 16384 bytes; these
    // 100 fit in a single record.
    EXPECT_EQ(round_trip(100), c.reason) << c.what << ", again";
    // The three refusals share one reason code, so only the text from kzqm status tells them
    // apart.
    auto [rc, out] = run_kzqm({"status", "QMT"}, dir_.path());
    EXPECT_EQ(rc == 0, c.reason == KZRC_NONE) << c.what << ": " << out;
    EXPECT_NE(out.find(c.status_says), std::string::npos) << c.what << ": " << out;
  }
}

TEST_F(KzqmTls, TheTokenGoesOnlyOverTlsOrToLoopback) {
  const std::string tls_port = std::to_string(free_port());
  const std::string tcp_port = std::to_string(free_port());
  // Both listeners take every address, so one server can be reached over loopback and from beyond
  // it. The plain one needs --allow-plain-tcp, without which the start is refused, as
  // ListenersAreCheckedAtStart shows.
  std::vector<std::string> args = {"--listen", "tls:0.0.0.0:" + tls_port, "--listen",
                                   "tcp:0.0.0.0:" + tcp_port, "--allow-plain-tcp",
                                   "--token-file", token_};
  for (const std::string& a : tls_args()) args.push_back(a);
  Kzqm qm("QMT", args);
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::string wrong = dir_.path() + "/wrong";
  std::ofstream(wrong) << "not-the-token\n";
  ::setenv("KZ_TLS_CA", ca_->file().c_str(), 1);
  struct Case {
    const char* what;
    std::string address;
    std::string token;
    KZLONG reason;
  };
  std::vector<Case> cases = {
      {"TLS, the token", "tls:127.0.0.1:" + tls_port, token_, KZRC_NONE},
      {"TLS, a wrong token", "tls:127.0.0.1:" + tls_port, wrong, KZRC_NOT_AUTHORIZED},
      {"TLS, no token", "tls:127.0.0.1:" + tls_port, "", KZRC_NOT_AUTHORIZED},
      {"plain TCP to loopback, the token", "tcp:127.0.0.1:" + tcp_port, token_, KZRC_NONE},
  };
  if (!outside_.empty()) {
    cases.push_back({"TLS beyond loopback, the token", "tls:" + outside_ + ":" + tls_port, token_,
                     KZRC_NONE});
    // Same host and token as the case just above, which is accepted; only the missing TLS makes
    // the difference.
    cases.push_back({"plain TCP beyond loopback, the token", "tcp:" + outside_ + ":" + tcp_port,
                     token_, KZRC_NOT_AUTHORIZED});
  }
  for (const Case& c : cases) {
    ::setenv("KZSERVER", c.address.c_str(), 1);
    if (c.token.empty()) ::unsetenv("KZ_TOKEN_FILE"); else ::setenv("KZ_TOKEN_FILE", c.token.c_str(), 1);
    const std::string before = qm.log();
    EXPECT_EQ(round_trip(1000), c.reason) << c.what;
    // The case is picked by the start of its text, so the two must be changed together, or the log
    // comparison is silently left out.
    if (std::string(c.what).find("plain TCP beyond") == 0) {
      // Refused by the client before a byte went: the server saw no handshake.
      EXPECT_EQ(qm.log(), before);
    }
  }
  // Checked after all the cases, so the log covers accepted and refused tokens alike.
  EXPECT_EQ(qm.log().find(secret_), std::string::npos) << "the token is never logged";
  // Has to stay last, because GTEST_SKIP returns from the test; here the loopback cases have
  // already been checked.
  if (outside_.empty()) GTEST_SKIP() << "this host has no address beyond loopback";
}

// Whom the server takes a client for, by how it connects: a client
// certificate verified against the client CA names it on a listener that
// requires one, the token file's user line names a token client, a Unix
// socket's peer is its user. UserIdentifier is that, whatever the put says.
TEST_F(KzqmTls, ClientsAreWhomTheServerKnows) {
  kztest::TestCa clients(dir_.path(), "clients");
  const kztest::CertFiles alice = clients.issue("alice", {});
  const kztest::CertFiles bob = clients.issue("bob", {});
  const kztest::CertFiles spaced = clients.issue("spaced", {"Alice Smith"});
  const kztest::CertFiles stranger = other_ca_->issue("stranger", {});
  const std::string named_token = dir_.path() + "/named-token";
  std::ofstream(named_token) << secret_ << "\nuser app.batch\n";
  ::chmod(named_token.c_str(), 0600);
  const std::string tls = "tls:127.0.0.1:" + std::to_string(free_port());
  const std::string tcp = "tcp:127.0.0.1:" + std::to_string(free_port());
  const std::string unix_path = dir_.path() + "/run/QMT.sock";
  std::vector<std::string> args = {"--listen", tls, "--listen", tcp, "--listen", "unix:" + unix_path,
                                   "--token-file", named_token, "--tls-client-ca", clients.file(),
                                   "--tls-require-cert"};
  for (const std::string& a : tls_args()) args.push_back(a);
  Kzqm qm("QMT", args);
  ASSERT_TRUE(qm.start()) << qm.log();
  // The identities a certificate or a token names have the rights their
  // records give, none by default: this queue manager's user grants them.
  ::setenv("KZSERVER", ("unix:" + unix_path).c_str(), 1);
  for (const char* user : {"alice", "bob", "app.batch"}) {
    for (const std::string& grant :
         {"SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('" + std::string(user) + "') AUTHADD(CONNECT)",
          "SET AUTHREC PROFILE('SYSTEM.DEFAULT.LOCAL.QUEUE') OBJTYPE(QUEUE) PRINCIPAL('" +
              std::string(user) + "') AUTHADD(PUT,GET)"})
      ASSERT_EQ(kztest::run_exchange(qm.name(), grant).reply_cc, 0) << grant;
  }
  ::setenv("KZ_TLS_CA", ca_->file().c_str(), 1);
  ::setenv("KZ_TOKEN_FILE", named_token.c_str(), 1);
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  struct Case {
    const char* what;
    std::string address;
    const kztest::CertFiles* cert;
    KZLONG reason;
    std::string user;  // in UserIdentifier
  };
  const Case cases[] = {
      {"a certificate for alice", tls, &alice, KZRC_NONE, "alice"},
      {"a certificate for bob", tls, &bob, KZRC_NONE, "bob"},
      {"no certificate where one is required", tls, nullptr, KZRC_NOT_AUTHORIZED, ""},
      {"another authority's certificate", tls, &stranger, KZRC_NOT_AUTHORIZED, ""},
      {"a certificate whose CN names no user", tls, &spaced, KZRC_NOT_AUTHORIZED, ""},
      {"the token over tcp:", tcp, nullptr, KZRC_NONE, "app.batch"},
      {"a Unix socket", "unix:" + unix_path, nullptr, KZRC_NONE, me->pw_name},
  };
  for (const Case& c : cases) {
    ::setenv("KZSERVER", c.address.c_str(), 1);
    if (c.cert) {
      ::setenv("KZ_TLS_CERT_FILE", c.cert->cert.c_str(), 1);
      ::setenv("KZ_TLS_KEY_FILE", c.cert->key.c_str(), 1);
    } else {
      ::unsetenv("KZ_TLS_CERT_FILE");
      ::unsetenv("KZ_TLS_KEY_FILE");
    }
    const size_t dropped = occurrences(qm.log(), "TLS handshake failed");
    EXPECT_EQ(put_user(), std::make_pair(c.reason, c.user)) << c.what;
    if (c.reason != KZRC_NONE) {
      // Refused in the TLS handshake, before the queue manager's own.
      bool more = false;
      for (int i = 0; i < 500 && !more; ++i, std::this_thread::sleep_for(10ms))
        more = occurrences(qm.log(), "TLS handshake failed") > dropped;
      EXPECT_TRUE(more) << c.what << "\n" << qm.log();
    }
  }
  ::unsetenv("KZ_TLS_CERT_FILE");
  ::unsetenv("KZ_TLS_KEY_FILE");
}

TEST_F(KzqmTls, ListenersAreCheckedAtStart) {
  const kztest::CertFiles expired = ca_->issue("expired", {"127.0.0.1"}, -7200, -3600);
  const kztest::CertFiles other = ca_->issue("other", {"127.0.0.1"});
  const std::string d = dir_.path();
  const std::string tls = "tls:127.0.0.1:" + std::to_string(free_port());
  const std::string open_tcp = "tcp:0.0.0.0:" + std::to_string(free_port());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"plain TCP beyond loopback", {"--listen", open_tcp, "--token-file", token_},
       "would carry the access token in the clear"},
      {"TLS beyond loopback without a token",
       {"--listen", "tls:0.0.0.0:" + std::to_string(free_port()), "--tls-cert", server_.cert, "--tls-key", server_.key},
       "needs --token-file"},
      {"tls: without a certificate", {"--listen", tls}, "needs --tls-cert and --tls-key"},
      {"tls: without a key", {"--listen", tls, "--tls-cert", server_.cert},
       "needs --tls-cert and --tls-key"},
      {"a certificate without tls:", {"--tls-cert", server_.cert, "--tls-key", server_.key},
       "none is given"},
      {"an expired certificate", {"--listen", tls, "--tls-cert", expired.cert, "--tls-key", expired.key},
       "expired on"},
      {"another certificate's key", {"--listen", tls, "--tls-cert", server_.cert, "--tls-key", other.key},
       "does not belong to the certificate"},
      {"no handshake time", {"--listen", tls, "--tls-handshake-timeout", "0"},
       "--tls-handshake-timeout"},
      {"a client certificate required, no client CA",
       {"--listen", tls, "--tls-cert", server_.cert, "--tls-key", server_.key, "--tls-require-cert"},
       "needs --tls-client-ca"},
      {"a user field no subject has",
       {"--listen", tls, "--tls-cert", server_.cert, "--tls-key", server_.key, "--tls-client-ca",
        ca_->file(), "--tls-user-field", "nosuchfield"},
       "is no field of a certificate's subject"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"start", "QMT", "--data", d + "/data" + std::to_string(n++)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto [rc, out] = run_kzqm(args, d);
    EXPECT_NE(rc, 0) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    size_t lines = 0;
    for (size_t at = out.find("kzqm: "); at != std::string::npos; at = out.find("kzqm: ", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << c.what << ": one line of error\n" << out;
  }
}

TEST_F(KzqmTls, StalledHandshakesEndOnBothSides) {
  const std::string port = std::to_string(free_port());
  std::vector<std::string> args = {"--listen", "tls:127.0.0.1:" + port, "--tls-handshake-timeout",
                                   "1", "--max-tls-handshakes", "1"};
  for (const std::string& a : tls_args()) args.push_back(a);
  Kzqm qm("QMT", args);
  ASSERT_TRUE(qm.start()) << qm.log();

  // A client that connects and says nothing is dropped after a second, and
  // so is one that waits meanwhile for its turn behind it: its time runs
  // from connecting.
  kz::Address a;
  a.kind = kz::Address::Kind::Tcp;
  a.host = "127.0.0.1";
  a.port = static_cast<uint16_t>(std::stoi(port));
  kz::Fd silent, waiting;
  ASSERT_TRUE(kz::connect_address(a, kz::Clock::now() + 5s, silent).ok());
  ASSERT_TRUE(kz::connect_address(a, kz::Clock::now() + 5s, waiting).ok());
  const auto begun = kz::Clock::now();
  for (kz::Fd* fd : {&silent, &waiting}) {
    char c;
    size_t got = 0;
    EXPECT_EQ(kz::recv_some(fd->get(), &c, 1, kz::Clock::now() + 10s, got).reason(),
              KZRC_CONNECTION_BROKEN);
  }
  EXPECT_LT(kz::Clock::now() - begun, 5s);
  // The server may close before its log line is written.
  const std::string dropped = "the TLS handshake did not finish within 1000 ms";
  for (int i = 0; i < 200 && occurrences(qm.log(), dropped) < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(occurrences(qm.log(), dropped), 2u) << qm.log();
  // Meanwhile and afterwards the server serves others.
  ::setenv("KZSERVER", ("tls:127.0.0.1:" + port).c_str(), 1);
  ::setenv("KZ_TLS_CA", ca_->file().c_str(), 1);
  EXPECT_EQ(round_trip(10), KZRC_NONE);

  // A server that accepts and never answers the handshake: the client's
  // timeout ends the connect.
  uint16_t stalled_port = 0;
  kz::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  stalled_port = ntohs(sa.sin_port);
  ::setenv("KZSERVER", ("tls:127.0.0.1:" + std::to_string(stalled_port)).c_str(), 1);
  ::setenv("KZ_TIMEOUT_MS", "500", 1);
  KZHCONN h = 0;
  const auto asked = kz::Clock::now();
  EXPECT_EQ(connect_reason(h), KZRC_SERVER_TIMEOUT);
  EXPECT_LT(kz::Clock::now() - asked, 5s);
}

// Handshakes have turns: a few at a time from one address and in all
// (options here, 8 and 64 by default). One over either waits, unanswered,
// and gets its turn, oldest first, when one before it ends; an address at
// its limit does not hold up another.
TEST_F(KzqmTls, HandshakesWaitTheirTurnPerAddressAndInAll) {
  const uint16_t port = free_port();
  std::vector<std::string> args = {"--listen", "tls:127.0.0.1:" + std::to_string(port),
                                   "--max-tls-handshakes", "3",
                                   "--max-tls-handshakes-per-address", "2"};
  for (const std::string& a : tls_args()) args.push_back(a);
  Kzqm qm("QMT", args);
  ASSERT_TRUE(qm.start()) << qm.log();
  constexpr auto kAnswer = 5s;    // the server answers a hello whose turn it is at once
  constexpr auto kSilent = 300ms;  // what one that waits hears meanwhile: nothing

  HalfHandshake a1("127.0.0.1", port), a2("127.0.0.1", port);
  ASSERT_TRUE(a1.sent() && a2.sent());
  EXPECT_TRUE(a1.answered(kAnswer));
  EXPECT_TRUE(a2.answered(kAnswer));
  HalfHandshake a3("127.0.0.1", port);
  ASSERT_TRUE(a3.sent());
  ASSERT_TRUE(logged(qm, "TLS handshake limit of 2 for tcp 127.0.0.1 reached")) << qm.log();
  EXPECT_FALSE(a3.answered(kSilent)) << "a third from the same address waits";

  // Another address: a whole handshake, and one that stops half way.
  {
    kz::Fd b(connect_from("127.0.0.2", port));
    std::unique_ptr<kz::TlsClient> tls;
    EXPECT_EQ(kz::TlsClient::start(b.get(), kztest::read_file(ca_->file()), ca_->file(), "127.0.0.1",
                                   kz::Clock::now() + kAnswer, tls)
                  .text(),
              "")
        << "another address has turns of its own";
  }
  HalfHandshake b2("127.0.0.2", port);
  ASSERT_TRUE(b2.sent());
  EXPECT_TRUE(b2.answered(kAnswer)) << "the third in all";
  HalfHandshake c1("127.0.0.3", port);
  ASSERT_TRUE(c1.sent());
  ASSERT_TRUE(logged(qm, "TLS handshake limit of 3 reached")) << qm.log();
  EXPECT_FALSE(c1.answered(kSilent)) << "a fourth in all waits";

  a1.close();
  EXPECT_TRUE(a3.answered(kAnswer)) << "the oldest waiting gets the turn";
  EXPECT_FALSE(c1.answered(kSilent)) << "three in all again";
  b2.close();
  EXPECT_TRUE(c1.answered(kAnswer));
  const std::string log = qm.log();
  EXPECT_NE(log.find("tcp 127.0.0.1 is under its TLS handshake limit again; 1 handshake waited"),
            std::string::npos)
      << log;
  EXPECT_EQ(qm.stop(), 0);
}

// The handshakes' work, signing for each client, is done by a thread of its
// own, not by the main thread, which completes every commit.
TEST_F(KzqmTls, HandshakesRunOffTheThreadThatCompletesCommits) {
  const kztest::CertFiles rsa = ca_->issue("rsa", {"127.0.0.1"}, -3600, 86400, 2048);
  const uint16_t port = free_port();
  Kzqm qm("QMT", {"--listen", "tls:127.0.0.1:" + std::to_string(port), "--tls-cert", rsa.cert,
                  "--tls-key", rsa.key});
  ASSERT_TRUE(qm.start()) << qm.log();
  const std::vector<std::string> tls_threads = threads_named(qm.pid(), "kzqm-tls");
  ASSERT_EQ(tls_threads.size(), 1u) << "one thread for the handshakes";
  const std::string main_thread = std::to_string(qm.pid());
  const long main0 = thread_ticks(qm.pid(), main_thread);
  const long tls0 = thread_ticks(qm.pid(), tls_threads[0]);
  kz::Address a;
  a.kind = kz::Address::Kind::Tcp;
  a.host = "127.0.0.1";
  a.port = port;
  const std::string ca_pem = kztest::read_file(ca_->file());
  // Handshakes until the server has spent a fifth of a second of processor
  // time on them, however fast the machine makes them.
  const auto until = kz::Clock::now() + 30s;
  long tls_used = 0;
  for (int i = 0; tls_used < 20 && kz::Clock::now() < until; ++i) {
    kz::Fd fd;
    std::unique_ptr<kz::TlsClient> tls;
    const kz::Deadline deadline = kz::Clock::now() + 5s;
    ASSERT_TRUE(kz::connect_address(a, deadline, fd).ok());
    ASSERT_TRUE(kz::TlsClient::start(fd.get(), ca_pem, ca_->file(), "127.0.0.1", deadline, tls).ok()) << i;
    if (i % 20 == 19) tls_used = thread_ticks(qm.pid(), tls_threads[0]) - tls0;
  }
  const long main_used = thread_ticks(qm.pid(), main_thread) - main0;
  EXPECT_GE(tls_used, 20) << "clock ticks of the handshake thread";
  EXPECT_LT(main_used * 2, tls_used) << "clock ticks of the main thread";
  EXPECT_EQ(qm.stop(), 0);
}

}  // namespace
