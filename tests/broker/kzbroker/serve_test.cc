// kzbroker serve against a real broker node: KZSC commands answered through
// the broker's administration model, what it refuses, two instances on one
// command queue, and a clean stop.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "broker/admin/authority_entry.h"
#include "broker/admin/broker_model.h"
#include "broker/admin/management.h"
#include "broker/amqp/catalog.h"
#include "broker/amqp/properties.h"
#include "broker_session.h"
#include "broker_user.h"
#include "kzbroker_serve.h"
#include "rabbitmq_node.h"
#include "raw_exchange.h"
#include "wire/socket.h"

namespace {

using namespace std::chrono_literals;

kztest::RabbitNodeOptions options() {
  kztest::RabbitNodeOptions o;
  o.management = true;
  o.cluster_name = "SERVECLUSTER";
  o.vhosts = {"SERVE", "TWO", "AGAIN", "MGMT", "PACE", "FULL", "KILLED",
              "STALL", "JUNK", "UNDO", "PAUSE", "SLOW", "LEFT", "TIDY", "WHO",
              "ESCALATE", "AUTHREC", "OLDINIT"};
  return o;
}
auto* const broker = kztest::RabbitEnvironment::add(options());
kztest::RabbitNode& node() { return kztest::RabbitEnvironment::node(); }

// A client that puts requests on the command queue naming one reply queue,
// and reads that queue.
class Requester {
 public:
  Requester(const std::string& qm, const std::string& reply_queue) : reply_(reply_queue) {
    KZCHAR48 qmname;
    kztest::set_name(qmname, qm);
    KZCONN(qmname, &hc_, &cc_, &rc_);
    if (rc_ != KZRC_NONE) return;
    KZOD od = kztest::od_for(KZADMIN_COMMAND_QUEUE);
    KZOPEN(hc_, &od, KZOO_OUTPUT, &cq_, &cc_, &rc_);
  }
  ~Requester() {
    if (rq_ >= 0) KZCLOSE(hc_, &rq_, KZCO_NONE, &cc_, &rc_);
    if (cq_ >= 0) KZCLOSE(hc_, &cq_, KZCO_NONE, &cc_, &rc_);
    if (hc_ >= 0) KZDISC(&hc_, &cc_, &rc_);
  }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // The reason of the connect and the command queue's open.
  KZLONG opened() const { return rc_; }
  // expiry: the request's Expiry, in tenths of a second (kzsc's is its wait).
  KZLONG send(const std::string& command, KZLONG expiry = KZEI_UNLIMITED) {
    KZCHAR48 reply;
    kztest::set_name(reply, reply_);
    KZMD md = kztest::admin_request_md(
        std::string_view(reinterpret_cast<const char*>(reply), sizeof reply));
    md.Expiry = expiry;
    const std::string req = admin_bytes::request_body(command);
    KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
    KZPUT(hc_, cq_, &md, &pmo, static_cast<KZLONG>(req.size()), const_cast<char*>(req.data()),
          &cc_, &rc_);
    return rc_;
  }
  // The next message of the reply queue, within 10 s; the reason.
  KZLONG next(std::string& message) {
    if (rq_ < 0) {
      KZOD rod = kztest::od_for(reply_);
      KZOPEN(hc_, &rod, KZOO_INPUT_EXCLUSIVE, &rq_, &cc_, &rc_);
      if (rc_ != KZRC_NONE) return rc_;
    }
    static char buf[10000];
    KZMD m = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 10000);
    KZLONG len = 0;
    KZGET(hc_, rq_, &m, &gmo, sizeof buf, buf, &len, &cc_, &rc_);
    message.assign(buf, rc_ == KZRC_NONE ? static_cast<size_t>(len) : 0);
    return rc_;
  }

 private:
  std::string reply_;
  KZHCONN hc_ = -1;
  KZHOBJ cq_ = -1, rq_ = -1;
  KZLONG cc_ = 0, rc_ = 0;
};

// A plain AMQP client (rabbitmq-c, no broker backend), for requests the
// verbs never send: without a user_id, or with another user's. Every call
// bounded by a 10 s RPC timeout.
class RawClient {
 public:
  RawClient(const std::string& vhost, const std::string& user, const std::string& password)
      : state_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    timeval tv{10, 0};
    amqp_set_rpc_timeout(state_, &tv);
    if (!socket || amqp_socket_open_noblock(socket, "127.0.0.1", node().amqp_port(), &tv) != 0) {
      error_ = "cannot connect";
      return;
    }
    open_ = true;
    if (amqp_login(state_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                   password.c_str())
            .reply_type != AMQP_RESPONSE_NORMAL) {
      error_ = "login refused";
      return;
    }
    amqp_channel_open(state_, 1);
    error_ = answer();
  }
  ~RawClient() {
    if (open_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Empty while it can go on; else what the broker said.
  const std::string& error() const { return error_; }

  bool declare(const std::string& queue) {
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 1, 1, amqp_empty_table);
    return (error_ = answer()).empty();
  }

  // Puts a KZSC request for replies on reply_queue with msgid, with user_id
  // as given (none when null), then makes a round trip on the channel so
  // that a refusal of the put is seen: empty, or the broker's answer.
  std::string request(const std::string& command, const std::string& reply_queue,
                      const std::string& msgid, const char* user_id) {
    KZMD md = kztest::admin_request_md(reply_queue);
    std::memcpy(md.MsgId, msgid.data(), std::min(msgid.size(), sizeof md.MsgId));
    kz::broker::amqp::EncodedProperties props;
    kz::broker::amqp::encode_md(md, user_id ? user_id : "", props);
    const std::string body = admin_bytes::request_body(command);
    amqp_basic_publish(state_, 1, amqp_cstring_bytes(""), amqp_cstring_bytes(KZADMIN_COMMAND_QUEUE),
                       0, 0, &props.get(), amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(reply_queue.c_str()), 1, 0, 0, 0,
                       amqp_empty_table);
    return error_ = answer();
  }

  // Every line of the next response on queue, up to its last reply.
  std::vector<std::string> reply_lines(const std::string& queue) {
    std::vector<std::string> out;
    bool last = false;
    while (!last) {
      out.push_back(reply_line(queue, &last));
      if (out.back().empty()) break;
    }
    return out;
  }

  // Publishes body to queue through the default exchange, as anyone who
  // may put can, with user_id as given (none when null); then a round trip
  // on sync, a queue it may use: empty, or the broker's answer.
  std::string publish(const std::string& queue, const std::string& body, const char* user_id,
                      const std::string& sync) {
    amqp_basic_properties_t props{};
    if (user_id) {
      props._flags = AMQP_BASIC_USER_ID_FLAG;
      props.user_id = amqp_cstring_bytes(user_id);
    }
    amqp_basic_publish(state_, 1, amqp_cstring_bytes(""), amqp_cstring_bytes(queue.c_str()), 0, 0,
                       &props, amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(sync.c_str()), 1, 0, 0, 0, amqp_empty_table);
    return error_ = answer();
  }

  // The line of the next reply on queue, within 10 s; empty for none. last:
  // whether it ends its response.
  std::string reply_line(const std::string& queue, bool* last = nullptr) {
    for (int i = 0; i < 200 && error_.empty(); ++i) {
      amqp_rpc_reply_t r = amqp_basic_get(state_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        error_ = "basic.get failed";
        break;
      }
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        amqp_message_t m;
        if (amqp_read_message(state_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
        const std::string body(static_cast<const char*>(m.body.bytes), m.body.len);
        amqp_destroy_message(&m);
        admin_bytes::Reply reply;
        std::string why;
        if (!admin_bytes::read_reply(body, reply, why)) return "not a reply: " + why;
        reply.line.erase(reply.line.find_last_not_of(' ') + 1);
        if (last) *last = reply.control == KZCFC_LAST;
        return reply.line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

 private:
  // The last call's answer: empty, or the broker's reply code and text.
  std::string answer() {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return "no answer";
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto* c = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
      return std::to_string(c->reply_code) + " " +
             std::string(static_cast<const char*>(c->reply_text.bytes), c->reply_text.len);
    }
    return "the connection was closed";
  }

  amqp_connection_state_t state_;
  bool open_ = false;
  std::string error_;
};

// A management API that has stalled: it takes each connection, answers
// nothing, and closes it after hold.
class StalledApi {
 public:
  explicit StalledApi(std::chrono::milliseconds hold)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this, hold](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        kz::Fd held(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const auto until = std::chrono::steady_clock::now() + hold;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_ != 0; }

 private:
  kz::Fd fd_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

class Serve : public ::testing::Test {
 protected:
  // The queue manager of vhost made, this process's verbs pointed at it.
  void make(const std::string& vhost) {
    target.address = node().address(vhost);
    target.management = {"http://127.0.0.1:" + std::to_string(node().management_port())};
    target.password_file = node().password_file();
    setenv("KZSERVER", target.address.c_str(), 1);
    setenv("KZ_AMQP_PASSWORD_FILE", target.password_file.c_str(), 1);
    std::string out;
    ASSERT_EQ(kztest::kzbroker_init(target, out), 0) << out;
    qm = vhost;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    dir.keep();
    std::cerr << "kept " << dir.path() << " for a look\n";
  }
  std::string log_path(const std::string& name) { return dir.path() + "/" + name + ".log"; }
  std::vector<std::string> run(const std::string& cmd) {
    kztest::ExchangeResult r = kztest::run_exchange(qm, cmd, 20000);
    EXPECT_EQ(r.failed, "") << cmd << ": reason " << r.reason;
    EXPECT_TRUE(r.well_formed) << cmd;
    for (std::string& l : r.lines) l.erase(l.find_last_not_of(' ') + 1);
    return r.lines;
  }

  kztest::TempDir dir;
  kztest::BrokerTarget target;
  std::string qm;
};

// How often what appears in text.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines)
    if (l == want) return true;
  return false;
}

TEST_F(Serve, AnswersThroughTheBrokersModel) {
  make("SERVE");
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  struct Case {
    const char* what;
    const char* queue;  // puts this many messages on queue first
    int puts;
    const char* cmd;
    const char* want;   // one of the response lines
  } cases[] = {
      {"the queue manager answers", "", 0, "PING QMGR", "KZS0001I Queue manager SERVE is running"},
      {"a classic queue by default", "", 0, "DEF QUEUE(S.C) TYPE(LOCAL) MAXDEPTH(2)",
       "KZS0020I Queue S.C defined"},
      {"a replicated queue", "", 0, "DEF QUEUE(S.Q) TYPE(LOCAL) QTYPE(QUORUM) DESCR('q')",
       "KZS0020I Queue S.Q defined"},
      {"the queue type shown for replicated queues", "", 0, "DIS QUEUE(S.*) QTYPE DESCR",
       "QUEUE(S.Q) TYPE(LOCAL) DESCR('q') QTYPE(QUORUM)"},
      {"... and not for classic ones", "", 0, "DIS QUEUE(S.C) QTYPE", "QUEUE(S.C) TYPE(LOCAL)"},
      {"live depth", "S.Q", 1, "DIS QUEUE(S.Q) DEPTH IPPROCS", "QUEUE(S.Q) TYPE(LOCAL) DEPTH(1) IPPROCS(0)"},
      {"NOPURGE on a non-empty quorum queue", "", 0, "DELETE QUEUE(S.Q)",
       "KZS7005E Queue S.Q holds 1 message; use PURGE to delete it"},
      {"... leaves the server's connection working", "", 0, "PING QMGR",
       "KZS0001I Queue manager SERVE is running"},
      {"an argument change of a used queue", "", 0, "ALTER QUEUE(S.Q) MAXDEPTH(10)",
       "KZS7004E Queue S.Q is in use by an application"},
      {"the catalog's attributes change at once", "", 0, "ALTER QUEUE(S.Q) DESCR('busy')",
       "KZS0022I Queue S.Q altered"},
      {"clear purges", "", 0, "CLEAR QUEUE(S.Q)", "KZS0024I Queue S.Q cleared, 1 message removed"},
      {"an argument change of an empty unused queue recreates it", "", 0,
       "ALTER QUEUE(S.Q) MAXDEPTH(10) QTYPE(CLASSIC)", "KZS0022I Queue S.Q altered"},
      {"... as asked", "", 0, "DIS QUEUE(S.Q) MAXDEPTH QTYPE DESCR",
       "QUEUE(S.Q) TYPE(LOCAL) DESCR('busy') MAXDEPTH(10)"},
      {"a full queue", "S.C", 2, "DIS QUEUE(S.C) DEPTH", "QUEUE(S.C) TYPE(LOCAL) DEPTH(2)"},
      {"a model in the catalog", "", 0, "DEF QUEUE(S.M) TYPE(MODEL) MAXDEPTH(7)",
       "KZS0020I Queue S.M defined"},
      {"a define over it says so", "", 0, "DEF QUEUE(S.M) TYPE(MODEL) MAXDEPTH(7) REPLACE",
       "KZS0021I Queue S.M replaced"},
      {"an alias in the catalog", "", 0, "DEF QUEUE(S.A) TYPE(ALIAS) TARGET(S.C)",
       "KZS0020I Queue S.A defined"},
      {"delete with purge", "", 0, "DELETE QUEUE(S.C) PURGE", "KZS0023I Queue S.C deleted"},
      {"the cluster's queue manager", "", 0, "DIS QMGR QMNAME CMDQ",
       "QMNAME(SERVE) CMDQ(SYSTEM.ADMIN.COMMAND.QUEUE)"},
      {"the cluster's nodes", "", 0, "DIS QMGR CLUSTER NODES",
       "QMNAME(SERVE) CLUSTER(SERVECLUSTER) NODES(kz1@localhost:RUNNING)"},
  };
  for (const Case& c : cases) {
    if (c.puts) {
      ASSERT_TRUE(kztest::put_messages(qm, c.queue, c.puts)) << c.what;
    }
    std::vector<std::string> lines = run(c.cmd);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_TRUE(has_line(lines, c.want)) << c.what << ": " << c.cmd << "\n" << all;
  }

  // On the broker: the recreated queue is classic with its new length,
  // the deleted one gone, the alias and model nowhere but the catalog.
  auto c = kztest::connect(node(), "SERVE");
  ASSERT_TRUE(c);
  kz::kzqm::admin::QueueDef d;
  d.name = "S.Q";
  d.maxdepth = 10;
  EXPECT_TRUE(c->declare(kz::broker::admin::declaration_of(d)).ok()) << "S.Q is not as defined";
  kz::broker::amqp::QueueInfo info;
  for (const char* gone : {"S.C", "S.M", "S.A"})
    EXPECT_EQ(c->inspect(gone, info).reason(), KZRC_UNKNOWN_OBJECT_NAME) << gone;

  // The connections to the virtual host: this exchange's and the server's,
  // once the broker's statistics have them (it samples every few seconds).
  std::string conns;
  for (int i = 0; i < 60; ++i) {
    conns = run("DIS QMGR CONNS").at(1);
    ASSERT_EQ(conns.rfind("QMNAME(SERVE) CONNS(", 0), 0u) << conns;
    if (std::stoi(conns.substr(20)) >= 2) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(std::stoi(conns.substr(20)), 2) << conns;

  // A full queue refuses puts, as on kzqm.
  ASSERT_EQ(run("DEF QUEUE(S.FULL) TYPE(LOCAL) MAXDEPTH(1)").at(0), "KZS0020I Queue S.FULL defined");
  EXPECT_TRUE(kztest::put_messages(qm, "S.FULL", 1));
  EXPECT_FALSE(kztest::put_messages(qm, "S.FULL", 1));

  EXPECT_EQ(serve.stop(), 0);
  const std::string log = serve.log();
  EXPECT_NE(log.find("ran PING QMGR: KZS0001I cc 0 reason 0, 1 of 1 replies to "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kzbroker serve: stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find(node().password()), std::string::npos) << "the log holds the password";
}

// A display longer than the window waits for its reader with at most a
// window in the reply queue, other commands answered meanwhile, and gives
// every line once the reader drains the queue.
TEST_F(Serve, ALongDisplayWaitsForItsReader) {
  make("PACE");
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  ASSERT_TRUE(has_line(run("DEF QUEUE(PACE.REPLY) TYPE(LOCAL) MAXDEPTH(100000)"),
                       "KZS0020I Queue PACE.REPLY defined"));
  // Queues the catalog does not name show too: declared directly, quickly.
  constexpr int kQueues = 1100;
  auto c = kztest::connect(node(), "PACE");
  ASSERT_TRUE(c);
  for (int i = 0; i < kQueues; ++i) {
    kz::broker::amqp::QueueDeclaration d;
    char name[32];
    std::snprintf(name, sizeof name, "PACE.Q.%04d", i);
    d.name = name;
    ASSERT_TRUE(c->declare(d).ok()) << name;
  }
  Requester client(qm, "PACE.REPLY");
  ASSERT_EQ(client.opened(), KZRC_NONE);
  ASSERT_EQ(client.send("DISPLAY QUEUE(PACE.Q.*)"), KZRC_NONE);

  EXPECT_EQ(kztest::await_depth(*c, "PACE.REPLY", 1024), 1024u);
  // A one-line response to the same reply queue waits behind the display.
  ASSERT_EQ(client.send("PING QMGR"), KZRC_NONE);
  EXPECT_TRUE(has_line(run("PING QMGR"), "KZS0001I Queue manager PACE is running"))
      << "answered while the display waits";
  kz::broker::amqp::QueueInfo info;
  ASSERT_TRUE(c->inspect("PACE.REPLY", info).ok());
  EXPECT_EQ(info.depth, 1024u) << "a window at most";

  KZLONG n = 0, ping_after = -1;
  while (n < kQueues + 2 || ping_after < 0) {
    std::string message;
    ASSERT_EQ(client.next(message), KZRC_NONE) << "after " << n << " replies";
    admin_bytes::Reply r;
    std::string why;
    ASSERT_TRUE(admin_bytes::read_reply(message, r, why)) << why;
    if (r.line.rfind("KZS0001I ", 0) == 0) {
      EXPECT_EQ(ping_after, -1) << "one reply to the PING";
      EXPECT_EQ(r.control, KZCFC_LAST);
      ping_after = n;
      continue;
    }
    ASSERT_EQ(r.seq, ++n);
    if (r.control == KZCFC_LAST) {
      EXPECT_EQ(n, kQueues + 2);
    }
  }
  EXPECT_GE(ping_after, 1024) << "the PING's reply came after the window it waited behind";
}

// A one-line response to a reply queue too full for it waits for the reader
// to make room, in order with the next one, and none is lost.
TEST_F(Serve, AOneLineReplyWaitsForRoomInAFullReplyQueue) {
  make("FULL");
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  ASSERT_TRUE(has_line(run("DEF QUEUE(FULL.REPLY) TYPE(LOCAL) MAXDEPTH(1)"),
                       "KZS0020I Queue FULL.REPLY defined"));
  ASSERT_TRUE(kztest::put_messages(qm, "FULL.REPLY", 1));
  Requester client(qm, "FULL.REPLY");
  ASSERT_EQ(client.opened(), KZRC_NONE);
  for (const char* text : {"PING QMGR", "DEF QUEUE(FULL.MORE) TYPE(LOCAL)"})
    ASSERT_EQ(client.send(text), KZRC_NONE) << text;
  // Answered after both: they have been run and wait.
  EXPECT_TRUE(has_line(run("PING QMGR"), "KZS0001I Queue manager FULL is running"));
  auto c = kztest::connect(node(), "FULL");
  ASSERT_TRUE(c);
  kz::broker::amqp::QueueInfo info;
  ASSERT_TRUE(c->inspect("FULL.REPLY", info).ok());
  EXPECT_EQ(info.depth, 1u);

  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::string message;
    ASSERT_EQ(client.next(message), KZRC_NONE) << "message " << i;
    if (i == 0) continue;  // what filled the queue
    admin_bytes::Reply r;
    std::string why;
    ASSERT_TRUE(admin_bytes::read_reply(message, r, why)) << why;
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(r.control, KZCFC_LAST);
    got.push_back(r.line.substr(0, r.line.find_last_not_of(' ') + 1));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"KZS0001I Queue manager FULL is running",
                                           "KZS0020I Queue FULL.MORE defined"}));
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_EQ(serve.log().find("not delivered"), std::string::npos) << serve.log();
}

TEST_F(Serve, TwoInstancesAnswerEachCommandOnce) {
  make("TWO");
  kztest::ServeProcess a(target, log_path("a")), b(target, log_path("b"));
  ASSERT_TRUE(a.start()) << a.log();
  ASSERT_TRUE(b.start()) << b.log();
  constexpr size_t kCommands = 12;
  for (size_t i = 0; i < kCommands; ++i) {
    std::vector<std::string> lines = run("PING QMGR");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "KZS0001I Queue manager TWO is running");
  }
  // Each answered command is logged once, by the instance that answered it.
  auto answered = [&] { return a.answered() + b.answered(); };
  for (int i = 0; i < 100 && answered() < kCommands; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answered(), kCommands) << a.log() << b.log();

  // With one stopped, the other answers.
  EXPECT_EQ(a.stop(), 0);
  const size_t before = b.answered();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run("PING QMGR").at(0), "KZS0001I Queue manager TWO is running");
  for (int i = 0; i < 100 && b.answered() < before + 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.answered(), before + 3) << b.log();
}

// An instance killed while it holds a request, before it has taken it off
// the command queue: the next instance runs it, or finds it run, and the
// sender gets the answer the first run would have given, once.
TEST_F(Serve, ARequestHeldByAKilledInstanceIsAnsweredByTheNext) {
  make("KILLED");
  {
    kztest::ServeProcess serve(target, log_path("first"));
    ASSERT_TRUE(serve.start()) << serve.log();
    ASSERT_TRUE(has_line(run("DEF QUEUE(KILLED.REPLY) TYPE(LOCAL)"),
                         "KZS0020I Queue KILLED.REPLY defined"));
  }
  Requester client(qm, "KILLED.REPLY");
  ASSERT_EQ(client.opened(), KZRC_NONE);
  auto c = kztest::connect(node(), "KILLED");
  ASSERT_TRUE(c);
  int instances = 0;
  // Sends cmd (unless empty) and kills the instance it is given where hold says.
  auto kill_holding = [&](const std::string& hold, const std::string& cmd) {
    kztest::BrokerTarget holding = target;
    holding.env.push_back("KZBROKER_TEST_HOLD=" + hold);
    kztest::ServeProcess held(holding, log_path("held" + std::to_string(++instances)));
    ASSERT_TRUE(held.start()) << held.log();
    if (!cmd.empty()) {
      ASSERT_EQ(client.send(cmd), KZRC_NONE);
    }
    ASSERT_TRUE(held.logs("holding (test): " + hold, 10s)) << held.log();
    held.kill9();
  };

  struct Case {
    const char* what;
    const char* hold;  // where the killed instance stops
    bool declared;     // the queue made on the broker first, its catalog entry not written
    const char* queue;
    const char* cmd;
    const char* want;   // the one reply
    const char* shown;  // what a display of the queue shows then
  } cases[] = {
      {"killed before the run", "took", false, "K.TOOK",
       "DEF QUEUE(K.TOOK) TYPE(LOCAL) DESCR('t')", "KZS0020I Queue K.TOOK defined",
       "QUEUE(K.TOOK) TYPE(LOCAL) DESCR('t')"},
      {"killed after the run, before the reply", "ran", false, "K.RAN",
       "DEF QUEUE(K.RAN) TYPE(LOCAL) DESCR('r')", "KZS0020I Queue K.RAN defined",
       "QUEUE(K.RAN) TYPE(LOCAL) DESCR('r')"},
      {"... of a REPLACE that made the queue", "ran", false, "K.NEW",
       "DEF QUEUE(K.NEW) TYPE(LOCAL) DESCR('n') REPLACE", "KZS0020I Queue K.NEW defined",
       "QUEUE(K.NEW) TYPE(LOCAL) DESCR('n')"},
      {"... of an alias, in the catalog only", "ran", false, "K.ALIAS",
       "DEF QUEUE(K.ALIAS) TYPE(ALIAS) TARGET(K.RAN)", "KZS0020I Queue K.ALIAS defined",
       "QUEUE(K.ALIAS) TYPE(ALIAS) DESCR('') TARGET(K.RAN)"},
      {"killed between the declare and the catalog entry", "took", true, "K.DECL",
       "DEF QUEUE(K.DECL) TYPE(LOCAL) DESCR('d')", "KZS0020I Queue K.DECL defined",
       "QUEUE(K.DECL) TYPE(LOCAL) DESCR('d')"},
      {"a queue that is not what the define makes still exists", "took", false, "K.RAN",
       "DEF QUEUE(K.RAN) TYPE(LOCAL) DESCR('other')",
       "KZS7002E Queue K.RAN already exists; use REPLACE to replace it",
       "QUEUE(K.RAN) TYPE(LOCAL) DESCR('r')"},
  };
  for (const Case& k : cases) {
    if (k.declared) {
      kz::kzqm::admin::QueueDef d;
      d.name = k.queue;
      ASSERT_TRUE(c->declare(kz::broker::admin::declaration_of(d)).ok()) << k.what;
    }
    kill_holding(k.hold, k.cmd);
    if (HasFatalFailure()) return;
    kztest::ServeProcess next(target, log_path("next" + std::to_string(instances)));
    ASSERT_TRUE(next.start()) << k.what << "\n" << next.log();

    std::string message;
    ASSERT_EQ(client.next(message), KZRC_NONE) << k.what << ": no reply\n" << next.log();
    admin_bytes::Reply r;
    std::string why;
    ASSERT_TRUE(admin_bytes::read_reply(message, r, why)) << k.what << ": " << why;
    EXPECT_EQ(r.line.substr(0, r.line.find_last_not_of(' ') + 1), k.want) << k.what;
    EXPECT_EQ(r.seq, 1) << k.what;
    EXPECT_EQ(r.control, KZCFC_LAST) << k.what;
    const std::vector<std::string> shown =
        run(std::string("DIS QUEUE(") + k.queue + ") DESCR TARGET");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), std::string(k.shown)), 1)
        << k.what << "\n" << testing::PrintToString(shown);
    kz::broker::amqp::QueueInfo info;
    ASSERT_TRUE(c->inspect("KILLED.REPLY", info).ok());
    EXPECT_EQ(info.depth, 0u) << k.what << ": a reply more than the one";
    EXPECT_EQ(next.stop(), 0) << k.what;
  }

  // A request every instance given it ends on (a command that crashes
  // them, say) is dropped after the fifth, and the rest are answered.
  kill_holding("took", "DEF QUEUE(K.NEVER) TYPE(LOCAL)");
  for (int i = 0; i < 4 && !HasFatalFailure(); ++i) kill_holding("took", "");
  ASSERT_FALSE(HasFatalFailure());
  kztest::ServeProcess last(target, log_path("last"));
  ASSERT_TRUE(last.start()) << last.log();
  EXPECT_TRUE(last.logs("not run again", 10s)) << last.log();
  EXPECT_EQ(run("PING QMGR").at(0), "KZS0001I Queue manager KILLED is running");
  kz::broker::amqp::QueueInfo info;
  EXPECT_EQ(c->inspect("K.NEVER", info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
}

// The active instance stopped (SIGSTOP) while requests come whose senders
// give up on them: its heartbeats stop, the broker ends its connection
// within three intervals and gives the command queue to the standby, which
// answers new commands and runs none of the requests whose senders gave up
// (the package's, whose reply queue went with its wait, and one whose
// Expiry passed, its reply queue still there). Let go on (SIGCONT), the
// stopped one runs none of them either, not the one its socket still held,
// and waits in line again.
TEST_F(Serve, AStoppedInstanceLosesItsPlaceAndNothingItsSendersGaveUpOnRuns) {
  make("PAUSE");
  constexpr int kHeartbeat = 2;  // seconds
  target.serve_args = {"--heartbeat", std::to_string(kHeartbeat)};
  kztest::ServeProcess a(target, log_path("a")), b(target, log_path("b"));
  ASSERT_TRUE(a.start()) << a.log();
  ASSERT_TRUE(
      has_line(run("DEF QUEUE(PAUSE.REPLY) TYPE(LOCAL)"), "KZS0020I Queue PAUSE.REPLY defined"));
  ASSERT_EQ(a.answered(), 1u) << "the first instance holds the active place";
  ASSERT_TRUE(b.start()) << b.log();
  Requester waiting(qm, "PAUSE.REPLY");
  ASSERT_EQ(waiting.opened(), KZRC_NONE);

  a.signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  // Each sender waits a second and gives up, long before the broker can
  // tell the stopped instance from a live one.
  // The first request goes to the stopped instance at once and waits in
  // its socket; the others wait on the queue.
  std::vector<std::future<kztest::ExchangeResult>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::async(std::launch::async, [&, i] {
      return kztest::run_exchange(qm, "DEF QUEUE(PAUSE.GONE." + std::to_string(i) + ") TYPE(LOCAL)",
                                  1000);
    }));
    if (i == 0) std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(waiting.send("DEF QUEUE(PAUSE.LATE) TYPE(LOCAL)", 10), KZRC_NONE);
  for (auto& s : senders) {
    const kztest::ExchangeResult r = s.get();
    EXPECT_EQ(r.failed, "KZGET");
    EXPECT_EQ(r.reason, KZRC_NO_MSG_AVAILABLE);
  }
  ASSERT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2 * kHeartbeat))
      << "the senders gave up only after the broker could have moved the place";

  // The standby answers within three heartbeat intervals of the stop.
  EXPECT_TRUE(has_line(run("PING QMGR"), "KZS0001I Queue manager PAUSE is running"));
  const std::chrono::duration<double> answered = std::chrono::steady_clock::now() - stopped;
  std::printf("a stopped instance, --heartbeat %d: the standby answered %.1f s after the stop\n",
              kHeartbeat, answered.count());
  EXPECT_LT(answered, std::chrono::seconds(3 * kHeartbeat + 2));
  EXPECT_EQ(b.answered(), 1u) << b.log();

  a.signal(SIGCONT);
  auto connects = [&] { return occurrences(a.log(), "connected to"); };
  for (int i = 0; i < 500 && connects() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connects(), 2u) << a.log();
  // In line behind the standby now: the next command is the standby's too.
  EXPECT_TRUE(has_line(run("PING QMGR"), "KZS0001I Queue manager PAUSE is running"));
  EXPECT_EQ(b.answered(), 2u) << b.log();
  EXPECT_EQ(a.answered(), 1u) << a.log();

  auto c = kztest::connect(node(), "PAUSE");
  ASSERT_TRUE(c);
  kz::broker::amqp::QueueInfo info;
  for (const char* q : {"PAUSE.GONE.0", "PAUSE.GONE.1", "PAUSE.GONE.2", "PAUSE.LATE"})
    EXPECT_EQ(c->inspect(q, info).reason(), KZRC_UNKNOWN_OBJECT_NAME) << q << " was made";
  ASSERT_TRUE(c->inspect("PAUSE.REPLY", info).ok());
  EXPECT_EQ(info.depth, 0u) << "an answer to the request whose Expiry passed";
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A live instance busy longer than three heartbeat intervals outside the
// broker's client (here a management API that stalls) keeps its
// connection: the display is answered, from the catalog, by the one
// connection it had.
TEST_F(Serve, ALiveInstanceBusyElsewhereKeepsItsConnection) {
  make("SLOW");
  StalledApi stalled(4000ms);
  ASSERT_TRUE(stalled.listening());
  target.management = {stalled.url()};
  target.serve_args = {"--heartbeat", "1"};
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  EXPECT_TRUE(has_line(run("DIS QUEUE(SYSTEM.DEFAULT.*)"),
                       "QUEUE(SYSTEM.DEFAULT.LOCAL.QUEUE) TYPE(LOCAL)"));
  EXPECT_TRUE(serve.logs("the catalog's alone shown", 1s)) << serve.log();
  EXPECT_EQ(serve.stop(), 0);
  const std::string log = serve.log();
  EXPECT_EQ(occurrences(log, "connected to"), 1u) << "connected again:\n" << log;
}

TEST_F(Serve, ConnectsAgainWhenTheBrokerClosesItsConnection) {
  make("AGAIN");
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  EXPECT_EQ(run("PING QMGR").at(0), "KZS0001I Queue manager AGAIN is running");
  std::string out;
  ASSERT_EQ(node().ctl({"close_all_connections", "-p", "AGAIN", "closed by the test"}, &out), 0)
      << out;
  auto connects = [&] { return occurrences(serve.log(), "connected to"); };
  for (int i = 0; i < 500 && connects() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(connects(), 2u) << serve.log();
  EXPECT_EQ(run("PING QMGR").at(0), "KZS0001I Queue manager AGAIN is running");
  EXPECT_EQ(serve.stop(), 0);
}

// A holder of the catalog's lock that stopped (its connection left alone,
// which the broker cannot tell from a stopped process's) keeps a command
// server out for its lease only. A DEFINE that waits less is refused with
// the lock and its holder named; tried again, one is done once the lease
// ran out; and the holder's own write then is refused.
TEST_F(Serve, AStalledHolderOfTheCatalogsLockKeepsDefinesOutForItsLeaseOnly) {
  make("STALL");
  target.env = {"KZ_TIMEOUT_MS=1000"};
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  ::setenv("KZ_CATALOG_LEASE_MS", "3000", 1);
  auto holder = kztest::connect(node(), "STALL");
  ASSERT_TRUE(holder);
  kz::broker::amqp::Catalog held;
  kz::broker::amqp::CatalogWriter stalled(*holder, held);
  ASSERT_TRUE(stalled.begin().ok());
  ::unsetenv("KZ_CATALOG_LEASE_MS");

  const auto start = std::chrono::steady_clock::now();
  const std::string first = run("DEF QUEUE(STALL.A) TYPE(LOCAL)").at(0);
  EXPECT_EQ(first.rfind("KZS7008E Change to STALL.A could not be stored: the catalog's lock "
                        "SYSTEM.KZ.CATALOG.LOCK stays held by "
                        "AStalledHolderOfTheCatalogsLockKeepsDefinesOutForItsLeaseOnly (pid " +
                            std::to_string(::getpid()) + " on ",
                        0),
            0u)
      << first;
  std::string defined;
  while (defined.empty() && std::chrono::steady_clock::now() - start < 10s) {
    const std::string line = run("DEF QUEUE(STALL.A) TYPE(LOCAL)").at(0);
    if (line.rfind("KZS7008E", 0) != 0) defined = line;
  }
  EXPECT_EQ(defined, "KZS0020I Queue STALL.A defined");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s + 2s);

  kz::Status st = stalled.write([](kz::broker::amqp::Catalog& c, bool& changed) {
    c.queues.erase("STALL.A");
    changed = true;
    return kz::Status{};
  });
  EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE) << st.text();
  EXPECT_EQ(run("DIS QUEUE(STALL.A)").at(1), "QUEUE(STALL.A) TYPE(LOCAL)");
  EXPECT_EQ(serve.stop(), 0);
}

// A DEFINE whose catalog entry cannot be written (its lease on the catalog's
// lock ran out before the write: here at once) leaves no broker queue
// behind: the queue is defined whole or not at all, and the same DEFINE
// run again later makes it.
TEST_F(Serve, ADefineWhoseCatalogEntryFailsLeavesNoQueue) {
  make("UNDO");
  auto c = kztest::connect(node(), "UNDO");
  ASSERT_TRUE(c);
  const std::string define = "DEF QUEUE(UNDO.A) TYPE(LOCAL) DESCR('undone')";
  {
    target.env = {"KZ_CATALOG_LEASE_MS=1"};
    kztest::ServeProcess serve(target, log_path("lost"));
    ASSERT_TRUE(serve.start()) << serve.log();
    const std::string refused = run(define).at(0);
    EXPECT_EQ(refused.rfind("KZS7008E Change to UNDO.A could not be stored: the catalog's lock "
                            "SYSTEM.KZ.CATALOG.LOCK was lost before this write",
                            0),
              0u)
        << refused;
    kz::broker::amqp::QueueInfo info;
    EXPECT_EQ(c->inspect("UNDO.A", info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
    EXPECT_EQ(run("DIS QUEUE(UNDO.A)").at(0), "KZS7001E Queue UNDO.A not found");
    EXPECT_EQ(serve.stop(), 0);
  }
  target.env.clear();
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  EXPECT_EQ(run(define).at(0), "KZS0020I Queue UNDO.A defined");
  EXPECT_EQ(run("DIS QUEUE(UNDO.A) DESCR").at(1), "QUEUE(UNDO.A) TYPE(LOCAL) DESCR('undone')");
  EXPECT_EQ(serve.stop(), 0);
}

// A DEFINE whose catalog entry and then its undo both fail (a broker cut
// off between them) leaves a broker queue the catalog does not name; the
// same DEFINE tried again takes that queue for its own and answers as a
// first run, and a display shows one whole queue. A queue of that name made
// otherwise (not by a DEFINE) is still refused.
TEST_F(Serve, ADefineRetriedAfterItsCatalogEntryAndUndoFailedCompletesIt) {
  make("LEFT");
  auto c = kztest::connect(node(), "LEFT");
  ASSERT_TRUE(c);
  kz::broker::amqp::QueueDeclaration other;
  other.name = "LEFT.OTHER";
  ASSERT_TRUE(c->declare(other).ok());
  struct Case {
    const char* what;
    const char* queue;
    const char* cmd;
    bool left_by_define;  // the failed DEFINE made it first
    const char* want;
  } cases[] = {
      {"a leftover of the same DEFINE", "LEFT.A", "DEF QUEUE(LEFT.A) TYPE(LOCAL) DESCR('a')", true,
       "KZS0020I Queue LEFT.A defined"},
      {"... with REPLACE", "LEFT.R", "DEF QUEUE(LEFT.R) TYPE(LOCAL) DESCR('r') REPLACE", true,
       "KZS0020I Queue LEFT.R defined"},
      {"a queue made otherwise", "LEFT.OTHER", "DEF QUEUE(LEFT.OTHER) TYPE(LOCAL) DESCR('o')",
       false, "KZS7002E Queue LEFT.OTHER already exists; use REPLACE to replace it"},
  };
  {
    target.env = {"KZ_CATALOG_LEASE_MS=1", "KZBROKER_TEST_FAIL=undo"};
    kztest::ServeProcess cut(target, log_path("cut"));
    ASSERT_TRUE(cut.start()) << cut.log();
    for (const Case& k : cases) {
      if (!k.left_by_define) continue;
      EXPECT_EQ(run(k.cmd).at(0).rfind("KZS7008E Change to " + std::string(k.queue), 0), 0u)
          << k.what;
      kz::broker::amqp::QueueInfo info;
      EXPECT_TRUE(c->inspect(k.queue, info).ok()) << k.what << ": no queue left";
      EXPECT_EQ(run(std::string("DIS QUEUE(") + k.queue + ") CREATED").at(1),
                std::string("QUEUE(") + k.queue + ") TYPE(LOCAL) CREATED()")
          << k.what << ": half made";
    }
    EXPECT_EQ(cut.stop(), 0);
  }
  target.env.clear();
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  for (const Case& k : cases) {
    EXPECT_EQ(run(k.cmd).at(0), k.want) << k.what;
    const std::vector<std::string> shown =
        run(std::string("DIS QUEUE(") + k.queue + ") DESCR CREATED");
    ASSERT_EQ(shown.size(), 3u) << k.what << "\n" << testing::PrintToString(shown);
    if (!k.left_by_define) continue;
    const std::string whole = std::string("QUEUE(") + k.queue + ") TYPE(LOCAL) DESCR('";
    EXPECT_EQ(shown[1].rfind(whole, 0), 0u) << k.what << ": " << shown[1];
    EXPECT_EQ(shown[1].find("CREATED()"), std::string::npos) << k.what << ": " << shown[1];
  }
  EXPECT_EQ(serve.stop(), 0);
}

// The same DEFINE not retried: the instance removes the queue its failed
// undo left once the broker lets it, so that no half-made queue stays.
TEST_F(Serve, AQueueLeftByAFailedDefineIsRemovedWhenTheBrokerLetsIt) {
  make("TIDY");
  auto c = kztest::connect(node(), "TIDY");
  ASSERT_TRUE(c);
  target.env = {"KZ_CATALOG_LEASE_MS=1", "KZBROKER_TEST_FAIL=undo-once"};
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  EXPECT_EQ(run("DEF QUEUE(TIDY.A) TYPE(LOCAL)").at(0).rfind("KZS7008E Change to TIDY.A", 0), 0u);
  kz::broker::amqp::QueueInfo info;
  kz::Status st;
  for (int i = 0; i < 50; ++i) {
    st = c->inspect("TIDY.A", info);
    if (st.reason() == KZRC_UNKNOWN_OBJECT_NAME) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(st.reason(), KZRC_UNKNOWN_OBJECT_NAME) << "the leftover stays: " << st.text();
  EXPECT_EQ(run("DIS QUEUE(TIDY.A)").at(0).rfind("KZS", 0), 0u);
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_EQ(occurrences(serve.log(), "removed queue TIDY.A"), 1u) << serve.log();
}

// Records that are no catalog's, appended by anyone who may put: commands
// go on with the catalog as it was, and the log says so once for each.
TEST_F(Serve, UnreadableCatalogRecordsAreLoggedOnce) {
  make("JUNK");
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  auto c = kztest::connect(node(), "JUNK");
  ASSERT_TRUE(c);
  for (const char* junk : {"not a catalog!", R"({"queues":{}})"})
    ASSERT_TRUE(c->append(kz::broker::amqp::kCatalogStream, junk).ok());
  EXPECT_EQ(run("DEF QUEUE(JUNK.A) TYPE(LOCAL)").at(0), "KZS0020I Queue JUNK.A defined");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(has_line(run("DIS QUEUE(*)"), "QUEUE(SYSTEM.DEFAULT.LOCAL.QUEUE) TYPE(LOCAL)"));
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_EQ(occurrences(serve.log(), "unreadable record"), 2u) << serve.log();
}

// The management API's client: its addresses in order, its refusals.
TEST_F(Serve, ManagementApiTriesItsAddressesInOrder) {
  make("MGMT");
  const std::string api = "http://127.0.0.1:" + std::to_string(node().management_port());
  const std::string dead = "http://127.0.0.1:" + std::to_string(kztest::free_port());
  const std::string wrong_file = dir.path() + "/wrong";
  ASSERT_TRUE(kztest::write_file(wrong_file, "not the password\n"));
  kz::broker::amqp::Secret right = kztest::node_password(node()), wrong;
  ASSERT_TRUE(kz::broker::amqp::read_password_file(wrong_file, wrong).ok());
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    const kz::broker::amqp::Secret* password;
    KZLONG reason;
  } cases[] = {
      {"the one address", {api}, &right, KZRC_NONE},
      {"the next address when one does not answer", {dead, api}, &right, KZRC_NONE},
      {"no address answers", {dead}, &right, KZRC_QMGR_NOT_AVAILABLE},
      {"a wrong password", {api}, &wrong, KZRC_NOT_AUTHORIZED},
  };
  for (const Case& c : cases) {
    kz::broker::admin::Management m(c.urls, node().user(), *c.password, 5s);
    std::vector<kz::broker::admin::BrokerQueue> queues;
    kz::Status st = m.queues("MGMT", queues);
    ASSERT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    EXPECT_EQ(st.text().find(node().password()), std::string::npos) << c.what;
    if (!st.ok()) continue;
    auto cmdq = std::find_if(queues.begin(), queues.end(), [](const kz::broker::admin::BrokerQueue& q) {
      return q.name == KZADMIN_COMMAND_QUEUE;
    });
    ASSERT_NE(cmdq, queues.end()) << c.what;
    EXPECT_EQ(cmdq->kind, "quorum") << c.what;
    EXPECT_EQ(cmdq->max_length, 100000) << c.what;
    std::optional<kz::broker::admin::BrokerQueue> none;
    EXPECT_TRUE(m.queue("MGMT", "NO.SUCH.QUEUE", none).ok()) << c.what;
    EXPECT_FALSE(none) << c.what;
  }
}

// What keeps it from serving ends it at once, with the reason in its log.
TEST_F(Serve, RefusesWhatItCannotServe) {
  const std::string wrong_file = dir.path() + "/wrong";
  ASSERT_TRUE(kztest::write_file(wrong_file, "not the password\n"));
  struct Case {
    const char* what;
    std::string address;
    std::string password_file;  // empty: KZ_AMQP_PASSWORD_FILE unset
    int exit_code;
    const char* says;
  } cases[] = {
      {"a virtual host never made a queue manager", node().address("KZQM"),
       node().password_file(), 1, "is not a queue manager"},
      {"a wrong password", node().address("KZQM"), wrong_file, 1, "refused"},
      {"no password file", node().address("KZQM"), "", 1, "KZ_AMQP_PASSWORD_FILE"},
      {"no virtual host", node().address(""), node().password_file(), 1, "virtual host"},
      {"a password in the address", "amqp://kz:secret@127.0.0.1:1/KZQM", node().password_file(), 2,
       "password"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = {"KZ_AMQP_PASSWORD_FILE=" + c.password_file};
    if (c.password_file.empty()) env = {"KZ_AMQP_PASSWORD_FILE="};
    kztest::Process p({KZBROKER_BINARY, "serve", c.address}, {.env = env, .err = ""});
    std::string out;
    ASSERT_TRUE(p.read_all(out, 60s)) << c.what;
    EXPECT_EQ(p.wait_exit(5s), c.exit_code) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(out.find(node().password()), std::string::npos) << c.what;
  }
}

}  // namespace

// The requester is the request's AMQP user_id, which the broker checks
// against the publisher's login: a second broker user, allowed only to write
// the command queue and read its own reply queue, reaches the command server
// as itself; a request without a user_id, or with one UserIdentifier cannot
// hold, is answered with the reason and nothing of it runs; one with another
// user's is refused by the broker. Each request leaves one audit line.
TEST_F(Serve, TakesTheRequesterFromTheBrokersUserId) {
  make("WHO");
  auto admin = kztest::connect(node(), "WHO");
  ASSERT_TRUE(admin);
  for (const char* user : {"mon", "monitoring-team"}) {
    std::string out;
    ASSERT_EQ(node().ctl({"add_user", user, "secret-of-mon"}, &out), 0) << out;
    ASSERT_EQ(node().ctl({"set_permissions", "-p", "WHO", user, "^MON\\..*",
                          "^(amq\\.default|SYSTEM\\.ADMIN\\.COMMAND\\.QUEUE)$", "^MON\\..*"},
                         &out),
              0)
        << out;
  }
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();

  // The broker backend's put: the login's user.
  EXPECT_EQ(run("PING QMGR").at(0), "KZS0001I Queue manager WHO is running");
  EXPECT_TRUE(serve.logs("audit time=", 5s)) << serve.log();
  EXPECT_NE(serve.log().find(" identity=kz peer=- verb=PING object=QMGR outcome=ok reason=0 msgid="),
            std::string::npos)
      << serve.log();

  RawClient mon("WHO", "mon", "secret-of-mon");
  RawClient longer("WHO", "monitoring-team", "secret-of-mon");
  ASSERT_EQ(mon.error(), "");
  ASSERT_EQ(longer.error(), "");
  ASSERT_TRUE(mon.declare("MON.REPLY")) << mon.error();
  ASSERT_TRUE(longer.declare("MON.LONGER")) << longer.error();
  const std::string no_id =
      "KZS8901E Request not understood: it names no requester: it has no AMQP user_id, which the "
      "broker checks against the publisher's login (the broker backend sets it on every put)";
  const std::string too_long =
      "KZS8901E Request not understood: its user_id of 15 characters is longer than 12, the most "
      "UserIdentifier holds";
  struct Case {
    const char* what;
    RawClient& from;
    const char* reply_queue;
    const char* user_id;  // null: none
    const char* cmd;
    const char* msgid;    // 24 bytes; hex in the audit line
    std::string reply;    // empty: the answer of the command, whatever the requester may do
    const char* audit;    // what the audit line says after its time
    const char* not_made; // a queue the command would define, if it ran
  } cases[] = {
      {"its own user", mon, "MON.REPLY", "mon", "PING QMGR", "MON-OWN-0000000000000001", "",
       "identity=mon peer=- verb=PING object=QMGR outcome=", nullptr},
      {"no user_id", mon, "MON.REPLY", nullptr, "DEF QUEUE(WHO.NOID) TYPE(LOCAL)",
       "MON-NOID-000000000000002", no_id,
       "identity=- peer=- verb=DEFINE object=QUEUE(WHO.NOID) outcome=refused reason=8901",
       "WHO.NOID"},
      {"a user longer than UserIdentifier", longer, "MON.LONGER", "monitoring-team",
       "DEF QUEUE(WHO.LONG) TYPE(LOCAL)", "MON-LONG-000000000000003", too_long,
       "identity=monitoring-team peer=- verb=DEFINE object=QUEUE(WHO.LONG) outcome=refused "
       "reason=8901", "WHO.LONG"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(k.from.request(k.cmd, k.reply_queue, k.msgid, k.user_id), "");
    const std::string line = k.from.reply_line(k.reply_queue);
    if (k.reply.empty()) EXPECT_EQ(line.rfind("KZS", 0), 0u) << line;
    else EXPECT_EQ(line, k.reply);
    std::string hex;
    for (unsigned char c : std::string(k.msgid)) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    if (k.not_made) {
      kz::broker::amqp::QueueInfo info;
      EXPECT_EQ(admin->inspect(k.not_made, info).reason(), KZRC_UNKNOWN_OBJECT_NAME) << "it ran";
    }
    EXPECT_TRUE(serve.logs(" msgid=" + hex, 5s)) << serve.log();
    const std::string log = serve.log();
    const size_t end = log.find(" msgid=" + hex);
    const size_t start = log.rfind("audit time=", end);
    if (end == std::string::npos || start == std::string::npos) continue;
    EXPECT_NE(log.substr(start, end - start).find(k.audit), std::string::npos)
        << log.substr(start, end - start);
    EXPECT_EQ(occurrences(log, " msgid=" + hex), 1u) << log;
  }
  kz::broker::amqp::QueueInfo info;

  // Another user's name: the broker closes the publisher's channel, and the
  // request never reaches the command queue.
  {
    RawClient forger("WHO", "mon", "secret-of-mon");
    ASSERT_TRUE(forger.declare("MON.FORGED")) << forger.error();
    EXPECT_EQ(forger.request("DEF QUEUE(WHO.FORGED) TYPE(LOCAL)", "MON.FORGED",
                             "MON-FORGED-0000000000004", "kz"),
              "406 PRECONDITION_FAILED - user_id property set to 'kz' but authenticated user was "
              "'mon'");
  }
  // A request after it is answered: the forged one would have come first.
  ASSERT_EQ(mon.request("PING QMGR", "MON.REPLY", "MON-AFTER-00000000000005", "mon"), "");
  EXPECT_EQ(mon.reply_line("MON.REPLY").rfind("KZS", 0), 0u);
  EXPECT_EQ(admin->inspect("WHO.FORGED", info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(serve.log().find("WHO.FORGED"), std::string::npos) << serve.log();
  EXPECT_EQ(serve.stop(), 0);
}

// A broker user who may only write the command queue (and make and read its
// reply queues) once had every command run for it with the command server's
// own login. Now the authority records decide: it may do nothing until a
// record gives it something, and then only that; the login that ran
// kzbroker init and an administrator-tagged user still do everything.
TEST_F(Serve, AWriterOfTheCommandQueueGetsOnlyWhatItsRecordsGive) {
  make("ESCALATE");
  auto admin = kztest::connect(node(), "ESCALATE");
  ASSERT_TRUE(admin);
  kztest::BrokerUser boss = kztest::command_writer("esc-boss", "ESCALATE", "BOSS\\.");
  boss.tags = {"administrator"};
  std::string out;
  for (const kztest::BrokerUser& u : {kztest::command_writer("esc-mon", "ESCALATE", "MON\\."), boss})
    ASSERT_TRUE(kztest::make_broker_user(node(), u, out)) << out;
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  RawClient mon("ESCALATE", "esc-mon", "secret-of-esc-mon");
  RawClient chief("ESCALATE", "esc-boss", "secret-of-esc-boss");
  ASSERT_TRUE(mon.declare("MON.REPLY")) << mon.error();
  ASSERT_TRUE(chief.declare("BOSS.REPLY")) << chief.error();
  int n = 0;
  auto ask = [&](RawClient& from, const char* user, const char* reply, const std::string& cmd) {
    char msgid[25];
    std::snprintf(msgid, sizeof msgid, "ESC-%020d", ++n);
    EXPECT_EQ(from.request(cmd, reply, msgid, user), "") << cmd;
    return from.reply_lines(reply);
  };
  auto queues_shown = [](const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const std::string& l : lines)
      if (l.rfind("QUEUE(", 0) == 0) names.push_back(l.substr(6, l.find(')') - 6));
    return names;
  };
  const std::string lacks = "KZS7011E User esc-mon lacks ";
  struct Case {
    const char* what;
    const char* cmd;
    const char* says;  // the first line's start
  } refused[] = {
      {"define", "DEFINE QUEUE(ESC.NEW) TYPE(LOCAL)", "DEFINE authority on queue ESC.NEW"},
      {"delete", "DELETE QUEUE(SYSTEM.DEFAULT.LOCAL.QUEUE)",
       "DELETE authority on queue SYSTEM.DEFAULT.LOCAL.QUEUE"},
      {"clear", "CLEAR QUEUE(SYSTEM.DEFAULT.LOCAL.QUEUE)",
       "CLEAR authority on queue SYSTEM.DEFAULT.LOCAL.QUEUE"},
      {"change its own records", "SET AUTHREC OBJTYPE(QMGR) PRINCIPAL('esc-mon') AUTHADD(ALL)",
       "CHGAUTH authority on"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.what);
    const std::vector<std::string> lines = ask(mon, "esc-mon", "MON.REPLY", k.cmd);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(lacks + k.says, 0), 0u) << lines[0];
  }
  kz::broker::amqp::QueueInfo info;
  EXPECT_EQ(admin->inspect("ESC.NEW", info).reason(), KZRC_UNKNOWN_OBJECT_NAME) << "it ran";
  EXPECT_TRUE(admin->inspect("SYSTEM.DEFAULT.LOCAL.QUEUE", info).ok());
  EXPECT_EQ(queues_shown(ask(mon, "esc-mon", "MON.REPLY", "DISPLAY QUEUE(*)")),
            std::vector<std::string>{});
  EXPECT_NE(serve.log().find("identity=esc-mon peer=- verb=DEFINE object=QUEUE(ESC.NEW) "
                             "outcome=failed reason=7011"),
            std::string::npos)
      << serve.log();

  // A catalog record it appends itself, giving it every right, is not the
  // command server's: it changes nothing.
  {
    kz::broker::amqp::Catalog cat = kz::broker::admin::queue_catalog();
    ASSERT_TRUE(kz::broker::amqp::read_catalog(*admin, cat).ok());
    ++cat.version;
    for (auto type : {kz::kzqm::admin::AuthObject::Qmgr, kz::kzqm::admin::AuthObject::Queue}) {
      const kz::kzqm::admin::AuthRecord all{kz::kzqm::admin::PrincipalKind::User, "esc-mon", type,
                                            type == kz::kzqm::admin::AuthObject::Queue ? "*" : "",
                                            kz::kzqm::admin::Rights::all()};
      cat.authorities[kz::broker::admin::authority_key(all)] = kz::broker::admin::encode_authority(all);
    }
    ASSERT_EQ(mon.publish(kz::broker::amqp::kCatalogStream, kz::broker::amqp::encode_catalog(cat),
                          "esc-mon", "MON.REPLY"),
              "");
    const std::vector<std::string> lines =
        ask(mon, "esc-mon", "MON.REPLY", "DEFINE QUEUE(ESC.FORGED) TYPE(LOCAL)");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], lacks + "DEFINE authority on queue ESC.FORGED");
    EXPECT_EQ(admin->inspect("ESC.FORGED", info).reason(), KZRC_UNKNOWN_OBJECT_NAME) << "it ran";
  }

  // Display on one profile: that, and nothing else, is what it gets.
  EXPECT_EQ(run("SET AUTHREC PROFILE('SYSTEM.DEFAULT.*') OBJTYPE(QUEUE) PRINCIPAL('esc-mon') "
                "AUTHADD(DISPLAY)").at(0),
            "KZS0026I Authority record for user esc-mon on queue profile SYSTEM.DEFAULT.* now "
            "gives DISPLAY");
  EXPECT_EQ(queues_shown(ask(mon, "esc-mon", "MON.REPLY", "DISPLAY QUEUE(*)")),
            (std::vector<std::string>{"SYSTEM.DEFAULT.LOCAL.QUEUE", "SYSTEM.DEFAULT.MODEL.QUEUE"}));
  EXPECT_EQ(ask(mon, "esc-mon", "MON.REPLY", "DEFINE QUEUE(SYSTEM.DEFAULT.X) TYPE(LOCAL)").at(0).rfind(lacks, 0),
            0u);

  // The same through the verbs (kzsc, ADMCMDC), with the least a monitoring
  // login needs: configure and read on its reply queues (the reply model's
  // ADMCMD.*), read on the catalog, write on the default exchange; without
  // any one of them the exchange stops at the verb named.
  ASSERT_EQ(run("SET AUTHREC PROFILE('*') OBJTYPE(QUEUE) PRINCIPAL('esc-view') AUTHADD(DISPLAY)")
                .at(0).rfind("KZS0026I", 0), 0u);
  const std::string replies = "^ADMCMD\\.", reads = "^(ADMCMD\\..*|SYSTEM\\.KZ\\.CATALOG)$",
                    puts = "^amq\\.default$";
  struct Least {
    const char* what;
    std::string configure, write, read;
    const char* failed;  // the verb the exchange stops at; empty: it runs
  } least[] = {
      {"all it needs", replies, puts, reads, ""},
      {"no read on the catalog", replies, puts, "^ADMCMD\\..*", "KZCONN"},
      {"no write on the default exchange", replies, "^$", reads, "KZPUT"},
      {"no configure on its reply queues", "^$", puts, reads, "KZOPEN reply queue"},
  };
  const kztest::BrokerUser viewer{"esc-view", "secret-of-esc-view", "ESCALATE", "", "", "", {}};
  const std::string file = kztest::password_file_of(viewer, dir.path());
  for (const Least& k : least) {
    SCOPED_TRACE(k.what);
    kztest::BrokerUser u = viewer;
    u.configure = k.configure;
    u.write = k.write;
    u.read = k.read;
    ASSERT_TRUE(kztest::make_broker_user(node(), u, out)) << out;
    setenv("KZSERVER", kztest::address_of(node(), u).c_str(), 1);
    setenv("KZ_AMQP_PASSWORD_FILE", file.c_str(), 1);
    const kztest::ExchangeResult shown = kztest::run_exchange(qm, "DISPLAY QUEUE(*)", 20000);
    const kztest::ExchangeResult define =
        kztest::run_exchange(qm, "DEFINE QUEUE(ESC.VIEW) TYPE(LOCAL)", 20000);
    setenv("KZSERVER", target.address.c_str(), 1);
    setenv("KZ_AMQP_PASSWORD_FILE", target.password_file.c_str(), 1);
    EXPECT_EQ(shown.failed, k.failed) << shown.reason;
    if (*k.failed) continue;
    std::vector<std::string> lines = shown.lines;
    for (std::string& l : lines) l.erase(l.find_last_not_of(' ') + 1);
    const std::vector<std::string> names = queues_shown(lines);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "SYSTEM.ADMIN.COMMAND.QUEUE") != names.end())
        << names.size();
    ASSERT_FALSE(define.lines.empty());
    EXPECT_EQ(define.lines[0].rfind("KZS7011E User esc-view lacks DEFINE authority on queue ESC.VIEW", 0),
              0u) << define.lines[0];
  }

  // The administrators, by their tag, and the init login.
  EXPECT_EQ(ask(chief, "esc-boss", "BOSS.REPLY", "DEFINE QUEUE(ESC.BOSS) TYPE(LOCAL)").at(0).rfind("KZS0", 0),
            0u);
  EXPECT_TRUE(admin->inspect("ESC.BOSS", info).ok());
  EXPECT_EQ(run("DELETE QUEUE(ESC.BOSS)").at(0).rfind("KZS0", 0), 0u);
  EXPECT_EQ(admin->inspect("ESC.BOSS", info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(serve.stop(), 0);
}

// SET, DISPLAY and DELETE AUTHREC through kzbroker serve, kept in the
// catalog as on kzqm; nobody can take the last CHGAUTH away.
TEST_F(Serve, AuthorityRecordsAreKeptInTheCatalog) {
  make("AUTHREC");
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  struct Step {
    const char* cmd;
    std::vector<std::string> lines;  // the first lines, in order
  } steps[] = {
      {"DISPLAY AUTHREC OBJTYPE(QMGR)",
       {"KZS0012I Display of authority records",
        "OBJTYPE(QMGR) PRINCIPAL(kz) AUTHLIST(CONNECT,INQUIRE,SET,DISPLAY,ALTER,CHGAUTH)",
        "OBJTYPE(QMGR) GROUP(administrator) AUTHLIST(CONNECT,INQUIRE,SET,DISPLAY,ALTER,CHGAUTH)"}},
      {"SET AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) GROUP('apps') AUTHADD(PUT,GET)",
       {"KZS0026I Authority record for group apps on queue profile APP.* now gives PUT,GET"}},
      {"DISPLAY AUTHREC GROUP('apps')",
       {"KZS0012I Display of authority records",
        "OBJTYPE(QUEUE) PROFILE(APP.*) GROUP(apps) AUTHLIST(PUT,GET)"}},
      {"DELETE AUTHREC PROFILE('APP.*') OBJTYPE(QUEUE) GROUP('apps')", {}},
      {"DISPLAY AUTHREC GROUP('apps')", {"KZS5002W"}},
      {"DELETE AUTHREC OBJTYPE(QMGR) GROUP('administrator')", {}},
      {"DELETE AUTHREC OBJTYPE(QMGR) PRINCIPAL('kz')",
       {"KZS7013E Change would leave no principal with CHGAUTH authority on queue manager "
        "AUTHREC"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cmd);
    const std::vector<std::string> lines = run(s.cmd);
    ASSERT_GE(lines.size(), s.lines.size());
    if (s.lines.empty()) {
      EXPECT_EQ(lines.at(0).rfind("KZS0", 0), 0u) << lines.at(0);
    }
    for (size_t i = 0; i < s.lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, s.lines[i].size()), s.lines[i]) << i;
  }
  // Read back from the catalog by another reader.
  auto c = kztest::connect(node(), "AUTHREC");
  ASSERT_TRUE(c);
  kz::broker::amqp::Catalog cat;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*c, cat).ok());
  EXPECT_TRUE(cat.authorities.count("user kz qmgr"));
  EXPECT_FALSE(cat.authorities.count("group administrator qmgr"));
  EXPECT_EQ(serve.stop(), 0);
}

// A catalog an earlier kzbroker init made holds no records: it reads as
// the defaults, with the login kzbroker serve runs as for the unknown init
// login, and a writer of the command queue still gets nothing.
TEST_F(Serve, ACatalogWithoutRecordsReadsAsTheDefaults) {
  make("OLDINIT");
  auto admin = kztest::connect(node(), "OLDINIT");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*admin, [](kz::broker::amqp::Catalog& c, bool& changed) {
                c.authorities.clear();
                changed = true;
                return kz::Status{};
              }).ok());
  std::string out;
  ASSERT_TRUE(kztest::make_broker_user(node(), kztest::command_writer("old-mon", "OLDINIT", "MON\\."),
                                       out))
      << out;
  kztest::ServeProcess serve(target, log_path("serve"));
  ASSERT_TRUE(serve.start()) << serve.log();
  const std::vector<std::string> lines = run("DISPLAY AUTHREC");
  EXPECT_TRUE(has_line(lines, "OBJTYPE(QUEUE) PROFILE(*) PRINCIPAL(kz) AUTHLIST(INQUIRE,SET,PUT,"
                              "GET,BROWSE,DISPLAY,DEFINE,ALTER,DELETE,CLEAR)"))
      << lines.size();
  EXPECT_TRUE(has_line(lines, "OBJTYPE(QMGR) GROUP(administrator) AUTHLIST(CONNECT,INQUIRE,SET,"
                              "DISPLAY,ALTER,CHGAUTH)"));
  RawClient mon("OLDINIT", "old-mon", "secret-of-old-mon");
  ASSERT_TRUE(mon.declare("MON.REPLY")) << mon.error();
  ASSERT_EQ(mon.request("DEFINE QUEUE(OLD.NEW) TYPE(LOCAL)", "MON.REPLY", "OLD-000000000000000000001", "old-mon"),
            "");
  EXPECT_EQ(mon.reply_line("MON.REPLY").rfind("KZS7011E User old-mon lacks DEFINE", 0), 0u);
  EXPECT_EQ(serve.stop(), 0);
}

