// The server's TLS: the context made from certificate and key files (and
// its refusals), the handshake on an accepted loopback socket with its time
// limit, and the transport's reads, writes and waits, against the client's
// channel. No server or session: the event loop runs in a thread of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "wire/channel.h"
#include "kzqm/server/tls_context.h"
#include "kzqm/server/tls_transport.h"
#include "process.h"
#include "tls_certs.h"

namespace kz::kzqm::server {
namespace {

using namespace std::chrono_literals;
using kz::Status;

TEST(TlsContext, RefusesFilesThatCannotServe) {
  kztest::TempDir dir;
  kztest::TestCa ca(dir.path());
  const kztest::CertFiles good = ca.issue("good", {"127.0.0.1"});
  const kztest::CertFiles other = ca.issue("other", {"127.0.0.1"});
  const kztest::CertFiles expired = ca.issue("expired", {"127.0.0.1"}, -7200, -3600);
  const kztest::CertFiles early = ca.issue("early", {"127.0.0.1"}, 3600, 7200);
  const std::string open_key = dir.path() + "/open.key";
  std::ofstream(open_key) << kztest::read_file(good.key);
  ::chmod(open_key.c_str(), 0644);
  const std::string junk = dir.path() + "/junk.pem";
  std::ofstream(junk) << "not a certificate\n";
  struct Case {
    const char* what;
    std::string cert, key;
    const char* says;
  };
  const Case cases[] = {
      {"a good pair", good.cert, good.key, ""},
      {"no certificate file", dir.path() + "/none.pem", good.key, "cannot read TLS certificate"},
      {"no key file", good.cert, dir.path() + "/none.key", "cannot read TLS key"},
      {"not a certificate", junk, good.key, "holds no PEM certificate"},
      {"a key others may read", good.cert, open_key, "must give others no access"},
      {"another certificate's key", good.cert, other.key, "does not belong to the certificate"},
      {"an expired certificate", expired.cert, expired.key, "expired on"},
      {"a certificate not valid yet", early.cert, early.key, "is not valid before"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TlsContext> ctx;
    Status st = TlsContext::load(c.cert, c.key, ctx);
    EXPECT_EQ(st.ok(), *c.says == 0) << c.what << ": " << st.text();
    EXPECT_NE(st.text().find(c.says), std::string::npos) << c.what << ": " << st.text();
    if (st.ok()) {
      EXPECT_NE(ctx->summary().find("CN=127.0.0.1, valid until"), std::string::npos);
    }
  }
}

// One TLS listener on loopback, its event loop in a thread, and a second
// loop that a handshake may hand its transport to; the test is the client.
// Whatever touches a transport runs on the transport's loop (on_loop).
class TlsTransportTest : public ::testing::Test {
 protected:
  template <class F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(served_on_, [&task] { task(); });
    return result.get();
  }

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as kzqm does
    ca_ = std::make_unique<kztest::TestCa>(dir_.path());
    const kztest::CertFiles files = ca_->issue("server", {"127.0.0.1"});
    ASSERT_TRUE(TlsContext::load(files.cert, files.key, ctx_).ok());
    ::setenv("KZ_TLS_CA", ca_->file().c_str(), 1);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    loop_ = std::thread([this] { io_.run(); });
    other_loop_ = std::thread([this] { other_.run(); });
  }
  void TearDown() override {
    on_loop([this] { transport_.reset(); });
    for (auto* w : {&work_, &other_work_}) w->reset();
    io_.stop();
    other_.stop();
    loop_.join();
    other_loop_.join();
    ::unsetenv("KZ_TLS_CA");
  }

  // Accepts the next connection and starts TLS on it; the future gets the
  // outcome. send_buffer: a small one makes the server's writes partial.
  // elsewhere: the transport goes to the other loop.
  std::future<Status> accept(std::chrono::milliseconds limit, int send_buffer = 0,
                             bool elsewhere = false) {
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    served_on_ = elsewhere ? other_.get_executor() : io_.get_executor();
    asio::post(io_, [this, limit, send_buffer, done] {
      acceptor_.async_accept([this, limit, send_buffer, done](const asio::error_code& ec,
                                                               asio::ip::tcp::socket s) {
        if (ec) return done->set_value(Status::failed(KZRC_UNEXPECTED_ERROR, ec.message()));
        if (send_buffer) s.set_option(asio::socket_base::send_buffer_size(send_buffer));
        start_tls(*ctx_, Transport::Socket(std::move(s)), limit, served_on_,
                  [this, done](Status st, std::unique_ptr<Transport> t) {
                    transport_ = std::move(t);
                    done->set_value(st);
                  });
      });
    });
    return result;
  }

  kz::Address address() const {
    kz::Address a;
    a.kind = kz::Address::Kind::Tls;
    a.host = "127.0.0.1";
    a.port = acceptor_.local_endpoint().port();
    return a;
  }
  static kz::Deadline soon() { return kz::Clock::now() + 10s; }

  // Reads what is there (one wait, then one read) into out; on the loop.
  void read_once(size_t room, std::shared_ptr<std::promise<std::string>> out) {
    transport_->wait_readable([this, room, out](const asio::error_code& ec) {
      if (ec) return out->set_value("wait: " + ec.message());
      std::string buf(room, '\0');
      asio::error_code rec;
      const size_t n = transport_->read_some(asio::buffer(buf), rec);
      if (rec == asio::error::would_block) return read_once(room, out);
      out->set_value(rec ? "read: " + rec.message() : buf.substr(0, n));
    });
  }

  // Sends back everything it reads, with every write that would block
  // waited out and retried with the rest.
  void echo() {
    transport_->wait_readable([this](const asio::error_code& ec) {
      if (ec) return;
      asio::error_code rec;
      const size_t n = transport_->read_some(asio::buffer(echo_buf_), rec);
      if (rec == asio::error::would_block) return echo();
      if (rec) return transport_->close();
      pending_.assign(echo_buf_.data(), n);
      echo_back();
    });
  }
  void echo_back() {
    while (!pending_.empty()) {
      asio::error_code ec;
      const size_t n = transport_->write_some(asio::buffer(pending_), ec);
      if (ec == asio::error::would_block) {
        ++blocked_writes_;
        return transport_->wait_writable([this](const asio::error_code& wec) {
          if (!wec) echo_back();
        });
      }
      if (ec) return transport_->close();
      pending_.erase(0, n);
    }
    echo();
  }

  kztest::TempDir dir_;
  std::unique_ptr<kztest::TestCa> ca_;
  std::unique_ptr<TlsContext> ctx_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread loop_;
  asio::io_context other_;
  asio::executor_work_guard<asio::io_context::executor_type> other_work_ = asio::make_work_guard(other_);
  std::thread other_loop_;
  asio::any_io_executor served_on_ = io_.get_executor();
  std::unique_ptr<Transport> transport_;
  std::array<char, 16384> echo_buf_{};
  std::string pending_;
  int blocked_writes_ = 0;
};

// On the loop of its handshake, or handed to another one as kzqm does.
class TlsTransportServed : public TlsTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsTransportServed, CarriesBytesBothWaysThroughPartialWrites) {
  const bool elsewhere = GetParam();
  auto accepted = accept(10s, 4096, elsewhere);
  kz::Channel client;
  ASSERT_TRUE(client.connect(address(), soon()).ok());
  ASSERT_EQ(accepted.get().text(), "");
  EXPECT_TRUE(on_loop([this] { return transport_->executor() == served_on_; }));
  on_loop([this] { echo(); });
  std::string chunk(64 * 1024, '\0');
  for (int round = 0; round < 16; ++round) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(round * 7 + i % 251);
    ASSERT_TRUE(client.send_all(chunk.data(), chunk.size(), soon()).ok());
    std::string back;
    while (back.size() < chunk.size()) {
      char buf[8192];
      size_t got = 0;
      ASSERT_TRUE(client.recv_some(buf, sizeof buf, soon(), got).ok()) << "round " << round;
      back.append(buf, got);
    }
    ASSERT_EQ(back, chunk) << "round " << round;
  }
  EXPECT_GT(on_loop([this] { return blocked_writes_; }), 0) << "no write was ever partial";
}

INSTANTIATE_TEST_SUITE_P(Loops, TlsTransportServed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandedOver" : "Kept"; });

TEST_F(TlsTransportTest, BytesHeldInsideMakeAWaitEndAtOnce) {
  auto accepted = accept(10s);
  kz::Channel client;
  ASSERT_TRUE(client.connect(address(), soon()).ok());
  ASSERT_TRUE(accepted.get().ok());
  const std::string hello = "hello, queue manager";
  ASSERT_TRUE(client.send_all(hello.data(), hello.size(), soon()).ok());
  // One byte read: the rest of the record is decrypted and held, and the
  // socket has nothing more. The next wait must not wait for the socket.
  auto first = std::make_shared<std::promise<std::string>>();
  auto first_got = first->get_future();
  on_loop([this, first] { read_once(1, first); });
  EXPECT_EQ(first_got.get(), "h");
  auto rest = std::make_shared<std::promise<std::string>>();
  auto rest_got = rest->get_future();
  on_loop([this, rest] { read_once(100, rest); });
  ASSERT_EQ(rest_got.wait_for(2s), std::future_status::ready) << "the wait waited for the socket";
  EXPECT_EQ(rest_got.get(), hello.substr(1));
}

TEST_F(TlsTransportTest, AClientThatNeverFinishesTheHandshakeIsDropped) {
  auto accepted = accept(200ms);
  kz::Fd raw;
  kz::Address plain = address();
  plain.kind = kz::Address::Kind::Tcp;
  ASSERT_TRUE(kz::connect_address(plain, soon(), raw).ok());
  const std::string half = "\x16\x03\x01";  // the start of a handshake record, and silence
  ::send(raw.get(), half.data(), half.size(), MSG_NOSIGNAL);
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  Status st = accepted.get();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.text().find("did not finish within 200 ms"), std::string::npos) << st.text();
  char c;
  size_t got = 0;
  EXPECT_EQ(kz::recv_some(raw.get(), &c, 1, soon(), got).reason(), KZRC_CONNECTION_BROKEN)
      << "the server closed the socket";
}

}  // namespace
}  // namespace kz::kzqm::server
