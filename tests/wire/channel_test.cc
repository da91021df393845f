// A client's channel: TLS to a real TLS server on a loopback socket (the
// server's certificate checked against the CA file and the host asked for),
// time limits on a server that stalls, and which channels may carry a secret.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "wire/channel.h"
#include "odd_files.h"
#include "process.h"
#include "tls_certs.h"

namespace kz {
namespace {

using namespace std::chrono_literals;

// A listening socket on host (an IPv4 address), any free port.
Fd listen_on(const std::string& host, uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free one; getsockname below reads back which, in network byte
  // order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 8) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return Fd();
  port = ntohs(sa.sin_port);
  return fd;
}

// A finished connection waits in the listener's queue and makes it readable; a timeout after 100
// ms counts as none.
bool something_to_accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 100) == 1;
}

// A TLS echo server for one connection, in a thread: shakes hands with the
// given certificate and sends back what it reads until the client ends.
class TlsEcho {
 public:
  // listen_on writes port_ while listener_ is being initialised. This works because port_ is
  // declared first: declared after listener_, its own initialiser would set it back to 0.
  explicit TlsEcho(const kztest::CertFiles& files) : listener_(listen_on("127.0.0.1", port_)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, files.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, files.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a serve() that still polls for a client, so the join need not
  // wait out its 10 seconds. ctx_ is freed after the join because the thread uses it.
  ~TlsEcho() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return;
    // Bounds the reads, the handshake's too, so a client that goes silent does not hold up the
    // destructor's join forever.
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd.get());
    // A failed handshake is not reported here: the refusing cases expect it and check the client's
    // Status.
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(16384);
      size_t n = 0, w = 0;
      // SSL_read_ex gives at most one record, up to 16384 bytes of data, so the buffer holds any.
      // The end of the connection, an error or the timeout ends the loop.
      while (SSL_read_ex(ssl, buf.data(), buf.size(), &n) == 1 &&
             SSL_write_ex(ssl, buf.data(), n, &w) == 1) {
      }
    }
    SSL_free(ssl);
  }

  uint16_t port_ = 0;
  Fd listener_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the echo server writes to clients that left
    // Both authorities write into the same directory, so their names must differ. KZ_TLS_CA names
    // the first alone, which makes the other one unknown to the client.
    ca_ = std::make_unique<kztest::TestCa>(dir_.path(), "ca");
    other_ca_ = std::make_unique<kztest::TestCa>(dir_.path(), "other");
    ::setenv("KZ_TLS_CA", ca_->file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KZ_TLS_CA"); }

  static Address at(Address::Kind kind, const std::string& host, uint16_t port) {
    Address a;
    a.kind = kind;
    a.host = host;
    a.port = port;
    return a;
  }
  // Counted from the moment of the call, so each send and receive has 5 seconds of its own.
  static Deadline soon() { return Clock::now() + 5s; }

  // Sends bytes and reads as many back through c.
  static void echoes(Channel& c, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c.send_all(out.data(), out.size(), soon()).ok());
    std::string in;
    // One recv_some may bring fewer bytes than asked for. A failed ASSERT leaves this function,
    // not the test that called it.
    while (in.size() < size) {
      char buf[8192];
      size_t got = 0;
      Status st = c.recv_some(buf, sizeof buf, soon(), got);
      ASSERT_TRUE(st.ok()) << st.text();
      in.append(buf, got);
    }
    EXPECT_EQ(in, out);
  }

  kztest::TempDir dir_;
  std::unique_ptr<kztest::TestCa> ca_, other_ca_;
};

TEST_F(ChannelTest, TlsChecksTheServersCertificate) {
  struct Case {
    const char* what;
    bool other_authority;
    std::vector<std::string> names;
    long from_s, until_s;
    const char* host;
    int32_t reason;
    const char* says;
  };
  const Case cases[] = {
      {"its IP address", false, {"127.0.0.1"}, -60, 3600, "127.0.0.1", KZRC_NONE, ""},
      {"its host name", false, {"qm.example", "localhost"}, -60, 3600, "localhost", KZRC_NONE, ""},
      {"another authority", true, {"127.0.0.1"}, -60, 3600, "127.0.0.1", KZRC_NOT_AUTHORIZED,
       "unable to get local issuer certificate"},
      {"another host name", false, {"qm.example"}, -60, 3600, "localhost", KZRC_NOT_AUTHORIZED,
       "hostname mismatch"},
      {"a host name, asked by IP", false, {"localhost"}, -60, 3600, "127.0.0.1", KZRC_NOT_AUTHORIZED,
       "IP address mismatch"},
      {"expired", false, {"127.0.0.1"}, -7200, -3600, "127.0.0.1", KZRC_NOT_AUTHORIZED,
       "certificate has expired"},
      {"not valid yet", false, {"127.0.0.1"}, 3600, 7200, "127.0.0.1", KZRC_NOT_AUTHORIZED,
       "certificate is not yet valid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const kztest::TestCa& signer = c.other_authority ? *other_ca_ : *ca_;
    // A new server for each row, as TlsEcho takes one connection; the count keeps the files apart,
    // server0 to server6.
    TlsEcho server(signer.issue("server" + std::to_string(n++), c.names, c.from_s, c.until_s));
    Channel ch;
    Status st = ch.connect(at(Address::Kind::Tls, c.host, server.port()), soon());
    EXPECT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    EXPECT_NE(st.text().find(c.says), std::string::npos) << c.what << ": " << st.text();
    if (!st.ok()) continue;
    EXPECT_TRUE(ch.private_to_server()) << c.what;
    // Small and big sends: a big one fills TLS's room many times over.
    for (size_t size : {size_t(1), size_t(20000), size_t(300000)}) echoes(ch, size);
  }
}

TEST_F(ChannelTest, TlsIsRefusedWithoutAnAuthorityToCheckWith) {
  uint16_t port = 0;
  // A port that takes connections, so that an attempt to connect would leave a trace in the queue.
  Fd listener = listen_on("127.0.0.1", port);
  struct Case {
    const char* what;
    const char* ca;
    const char* says;
  };
  const Case cases[] = {{"KZ_TLS_CA unset", nullptr, "KZ_TLS_CA is not set"},
                        {"KZ_TLS_CA missing", "/nonexistent/ca.pem", "cannot read KZ_TLS_CA"}};
  for (const Case& c : cases) {
    if (c.ca) ::setenv("KZ_TLS_CA", c.ca, 1); else ::unsetenv("KZ_TLS_CA");
    Channel ch;
    Status st = ch.connect(at(Address::Kind::Tls, "127.0.0.1", port), soon());
    EXPECT_EQ(st.reason(), KZRC_NOT_AUTHORIZED) << c.what;
    EXPECT_NE(st.text().find(c.says), std::string::npos) << c.what << ": " << st.text();
  }
  // One look after both cases is enough: a finished connection stays in the queue until accepted,
  // even when the client has left.
  EXPECT_FALSE(something_to_accept(listener.get())) << "refused before connecting";
}

// The authorities are read only from a regular file of a bounded size: a
// FIFO must not hang the connect, nor /dev/zero or a huge file be read whole.
// Each refusal runs in a child with a time limit, so one that hangs fails
// instead of stalling. The file is no secret: whose it is does not matter.
TEST_F(ChannelTest, TheAuthoritiesComeOnlyFromARegularFileOfBoundedSize) {
  kztest::OddFiles odd;
  ASSERT_TRUE(odd.make(dir_.path(), kztest::read_file(ca_->file()), 0644)) << "the tests run as root";
  const std::string both = dir_.path() + "/both.pem";
  ASSERT_TRUE(kztest::write_file(
      both, kztest::read_file(other_ca_->file()) + kztest::read_file(ca_->file()), 0644));
  struct Case {
    const char* what;
    std::string path;
    const char* why;  // the refusal's reason; none: the connect succeeds
  };
  const Case cases[] = {
      {"a FIFO", odd.fifo, "not a regular file"},
      {"an endless device", "/dev/zero", "not a regular file"},
      {"a directory", dir_.path(), "not a regular file"},
      {"a huge file", odd.huge, "longer than 1048576 bytes"},
      {"a symbolic link to the authority", odd.link, nullptr},
      {"the authority in another user's file", odd.others, nullptr},
      {"the authority after another one", both, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    ::setenv("KZ_TLS_CA", c.path.c_str(), 1);
    uint16_t port = 0;
    Fd listener;
    std::unique_ptr<TlsEcho> server;
    if (c.why) {
      listener = listen_on("127.0.0.1", port);
    } else {
      server = std::make_unique<TlsEcho>(ca_->issue("ca-case" + std::to_string(n++), {"127.0.0.1"}));
      port = server->port();
    }
    const auto connect = [&] {
      Channel ch;
      Status st = ch.connect(at(Address::Kind::Tls, "127.0.0.1", port), soon());
      return st.ok() ? std::string("connected") : std::to_string(st.reason()) + " " + st.text();
    };
    // Forked only without the echo server's thread: a child would inherit
    // whatever lock that thread holds at the fork.
    const std::optional<std::string> said = c.why ? kztest::within(5s, connect) : connect();
    const std::string want =
        c.why ? std::to_string(KZRC_NOT_AUTHORIZED) + " cannot read KZ_TLS_CA file " + c.path + ": " + c.why
              : "connected";
    EXPECT_EQ(said.value_or("no return within 5 s"), want) << c.what;
    if (c.why) {
      EXPECT_FALSE(something_to_accept(listener.get())) << c.what << ": refused before connecting";
    }
  }
}

TEST_F(ChannelTest, AStalledTlsServerTimesOut) {
  // Listening but never accepting: the connect is done by the kernel, the
  // handshake is answered by nobody.
  uint16_t port = 0;
  Fd listener = listen_on("127.0.0.1", port);
  Channel ch;
  const auto begun = Clock::now();
  Status st = ch.connect(at(Address::Kind::Tls, "127.0.0.1", port), Clock::now() + 300ms);
  EXPECT_EQ(st.reason(), KZRC_SERVER_TIMEOUT) << st.text();
  EXPECT_LT(Clock::now() - begun, 5s);
}

TEST_F(ChannelTest, AServerWithoutTlsIsNotTakenForOne) {
  struct Case {
    const char* what;
    std::string answer;  // sent at once, then the server closes
    int32_t reason;
  };
  // 'K' is 75, which is not a TLS record type, so the first bytes already show that the answer is
  // not TLS. A server that leaves without answering gets another reason.
  const Case cases[] = {
      {"plain bytes", std::string(64, 'K'), KZRC_PROTOCOL_ERROR},
      {"closed at once", "", KZRC_QMGR_NOT_AVAILABLE},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    Fd listener = listen_on("127.0.0.1", port);
    std::thread server([&] {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ::send(fd.get(), c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
    });
    Channel ch;
    Status st = ch.connect(at(Address::Kind::Tls, "127.0.0.1", port), soon());
    // EXPECT and not ASSERT: returning before the join would destroy a joinable thread, which ends
    // the whole process.
    EXPECT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    server.join();
  }
}

TEST_F(ChannelTest, OnlyPrivateChannelsCarrySecrets) {
  const std::string outside = kztest::non_loopback_ipv4();
  struct Case {
    const char* what;
    std::string host;
    bool is_private;
  };
  const Case cases[] = {{"plain TCP to loopback", "127.0.0.1", true},
                        {"plain TCP beyond loopback", outside, false}};
  // The skip waits until the end, so the loopback and Unix socket parts still run.
  bool skipped = false;
  for (const Case& c : cases) {
    if (c.host.empty()) {
      skipped = true;  // a host without a network: nothing beyond loopback to try
      continue;
    }
    uint16_t port = 0;
    // Bound to the address itself, so the client sees a peer beyond loopback though both ends are
    // on this host. Nobody accepts: the kernel completes the connection from the backlog.
    Fd listener = listen_on(c.host, port);
    ASSERT_TRUE(listener.valid()) << c.what;
    Channel ch;
    ASSERT_TRUE(ch.connect(at(Address::Kind::Tcp, c.host, port), soon()).ok()) << c.what;
    EXPECT_EQ(ch.private_to_server(), c.is_private) << c.what;
  }
  // A Unix socket of this user: its server was checked when connecting.
  const std::string path = dir_.path() + "/s.sock";
  Fd unix_listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(unix_listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(unix_listener.get(), 1), 0);
  // The kind is left as Address starts out, which must stand for a Unix socket here.
  Address a;
  a.path = path;
  Channel ch;
  ASSERT_TRUE(ch.connect(a, soon()).ok());
  EXPECT_TRUE(ch.private_to_server());
  if (skipped) GTEST_SKIP() << "this host has no address beyond loopback";
}

}  // namespace
}  // namespace kz
