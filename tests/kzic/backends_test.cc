// The client verbs against both backends: one table of cases run on a real
// kzqm and on a real broker node (made a queue manager as kzbroker init
// does), the differences marked per backend; then what only the broker
// gives: its bad inputs, each with its documented reason and in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "broker/kzbroker/init.h"
#include "broker_session.h"
#include "kzobj.h"
#include "process.h"
#include "rabbitmq_node.h"
#include "records.h"

namespace {

using kztest::gmo_with;
using kztest::pmo_with;
using Clock = std::chrono::steady_clock;

constexpr const char* kQmgr = "QMT";
constexpr KZLONG kPutOpts = KZPMO_NO_SYNCPOINT | KZPMO_FAIL_IF_QUIESCING;
constexpr KZLONG kGetOpts = KZGMO_NO_SYNCPOINT | KZGMO_ACCEPT_TRUNCATED_MSG;

kztest::RabbitNodeOptions node_options() {
  kztest::RabbitNodeOptions o;
  o.vhost = kQmgr;
  o.vhosts = {"BARE"};                          // a virtual host never made a queue manager
  o.config = {"max_message_size = 1048576"};  // the broker's own limit, under the queues'
  return o;
}
auto* const broker = kztest::RabbitEnvironment::add(node_options());
kztest::RabbitNode& node() { return kztest::RabbitEnvironment::node(); }

enum class Backend { Kzqm, Broker };

// The node's virtual host made a queue manager, as kzbroker init does.
void make_queue_manager(kztest::RabbitNode& on) {
  auto c = kztest::connect(on);
  ASSERT_TRUE(c);
  std::vector<std::string> made;
  kz::Status st = kzbroker::init_queue_manager(*c, kQmgr, made);
  ASSERT_TRUE(st.ok()) << st.text();
}

KZMD md_to_put() {
  KZMD md = kztest::md_fresh();
  md.Priority = KZPRI_AS_Q_DEF;
  md.Expiry = KZEI_UNLIMITED;
  return md;
}

std::string name_of(const KZCHAR48& f) {
  size_t n = 0;
  while (n < 48 && f[n]) ++n;
  return std::string(reinterpret_cast<const char*>(f), n);
}

// A connection with a temporary dynamic queue open for input and output.
struct Dyn {
  kzobj o;
  std::string name;
  KZLONG open(KZLONG options = KZOO_INPUT_EXCLUSIVE | KZOO_OUTPUT | KZOO_BROWSE) {
    if (KZLONG rc = o.conn(kQmgr)) return rc;
    KZOD od = kztest::od_for("SYSTEM.KZSC.REPLY.QUEUE", "CASE.*");
    KZLONG rc = o.open(&od, options);
    name = name_of(od.ObjectName);
    return rc;
  }
  KZLONG put(const std::string& text, KZLONG prio = KZPRI_AS_Q_DEF, KZLONG opts = kPutOpts) {
    o.pmd = md_to_put();
    o.pmd.Priority = prio;
    KZPMO pmo = pmo_with(opts);
    return o.put(&pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data()));
  }
  KZLONG get(std::string& out, KZLONG size = 100, KZLONG opts = kGetOpts, KZLONG wait = 0) {
    KZGMO gmo = gmo_with(opts, wait);
    std::string buf(static_cast<size_t>(size) + 1, '\0');
    KZLONG len = 0;
    KZLONG rc = o.get(&gmo, size, buf.data(), &len);
    out.assign(buf.data(), static_cast<size_t>(std::clamp<KZLONG>(len, 0, size)));
    return rc;
  }
};

std::string n(KZLONG v) { return std::to_string(v); }
std::string R(KZLONG v) { return n(v) + ","; }
const std::string kBadRecords = R(KZRC_PRIORITY_ERROR) + R(KZRC_OPTIONS_ERROR) +
                                R(KZRC_EXPIRY_ERROR) + R(KZRC_OPTIONS_ERROR) +
                                n(KZRC_UNKNOWN_OBJECT_NAME);

struct Case {
  const char* what;
  std::function<std::string()> run;  // what it saw, as text
  std::string kzqm, broker;          // what each backend must show
};

const Case kCases[] = {
    {"priorities order a queue only where the broker queue has them",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       for (auto [text, prio] : {std::pair{"low1", 1}, {"high", 8}, {"low2", 1}, {"mid", 4}})
         d.put(text, prio);
       std::string got, order;
       while (d.get(got) == 0) order += got + ",";
       return order;
     },
     "high,mid,low1,low2,", "low1,high,low2,mid,"},
    {"a failed truncation keeps the message first; an accepted one removes it",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.put("0123456789");
       d.put("next");
       std::string got;
       const KZLONG failed = d.get(got, 4, KZGMO_NO_SYNCPOINT);
       const KZLONG accepted = d.get(got, 4);
       std::string after;
       d.get(after);
       return n(failed) + "," + n(accepted) + "," + got + "," + after;
     },
     R(KZRC_TRUNCATED_MSG_FAILED) + R(KZRC_TRUNCATED_MSG_ACCEPTED) + "0123,next", R(KZRC_TRUNCATED_MSG_FAILED) + R(KZRC_TRUNCATED_MSG_ACCEPTED) + "0123,next"},
    {"a put under syncpoint shows at commit; a backout returns a got message",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.put("uow", KZPRI_AS_Q_DEF, KZPMO_SYNCPOINT);
       std::string got;
       const KZLONG before = d.get(got);
       d.o.commit();
       const KZLONG under = d.get(got, 100, KZGMO_SYNCPOINT);
       d.o.rollback();
       const KZLONG again = d.get(got);
       return n(before) + "," + n(under) + "," + n(again) + "," + got + "," +
              n(d.o.gmd.BackoutCount);
     },
     R(KZRC_NO_MSG_AVAILABLE) + "0,0,uow,1", R(KZRC_NO_MSG_AVAILABLE) + "0,0,uow,1"},
    {"the message descriptor comes back as put",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.put("m");
       KZBYTE24 id;
       std::memcpy(id, d.o.pmd.MsgId, 24);
       std::string got;
       d.get(got);
       return std::string(std::memcmp(id, d.o.gmd.MsgId, 24) == 0 ? "same id" : "other id") +
              "," + std::string(reinterpret_cast<char*>(d.o.gmd.PutDate), 2) + "," +
              n(d.o.gmd.PutApplType);
     },
     "same id,20,6", "same id,20,6"},
    {"browse: kzqm shows without taking; the broker does not offer it",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.put("b1");
       char buf[16];
       KZLONG len = 0;
       return n(d.o.browse(sizeof buf, buf, &len));
     },
     "0", n(KZRC_NOT_SUPPORTED)},
    {"inquire the depth; set inhibit put for the connection's next put",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.put("1");
       d.put("2");
       kzobj q;
       q.qmh = d.o.qmh;
       if (KZLONG rc = q.open(d.name.c_str(), KZOO_INQUIRE | KZOO_SET)) return "inq open " + n(rc);
       KZLONG depth = -1, inhibit = 1;
       q.inq(1, KZIA_CURRENT_DEPTH, 1, &depth, 0, nullptr);
       char name[48];
       q.inq(1, KZCA_Q_NAME, 0, nullptr, 48, name);
       const bool named = std::string(name, d.name.size()) == d.name;
       q.set(1, KZIA_INHIBIT_PUT, 1, &inhibit, 0, nullptr);
       return n(depth) + "," + (named ? "named" : "unnamed") + "," + n(d.put("no"));
     },
     "2,named," + n(KZRC_PUT_INHIBITED), "2,named," + n(KZRC_PUT_INHIBITED)},
    {"a second input handle on an exclusive queue is refused",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       kzobj second;
       second.qmh = d.o.qmh;
       return n(second.open(d.name.c_str(), KZOO_INPUT_SHARED)) + "," +
              n(second.open(d.name.c_str(), KZOO_OUTPUT));
     },
     R(KZRC_OBJECT_IN_USE) + "0", R(KZRC_OBJECT_IN_USE) + "0"},
    {"a waiting get wakes on a put from another connection and times out on time",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       std::thread putter([&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
         kzobj p;
         if (p.conn(kQmgr) == 0 && p.open(d.name.c_str(), KZOO_OUTPUT) == 0) {
           p.pmd = md_to_put();
           KZPMO pmo = pmo_with(kPutOpts);
           p.put(&pmo, 4, const_cast<char*>("wake"));
         }
         p.cleanup();
       });
       std::string got;
       const KZLONG woke = d.get(got, 100, kGetOpts | KZGMO_WAIT, 10000);
       putter.join();
       const std::string woken = got;
       const auto t0 = Clock::now();
       const KZLONG none = d.get(got, 100, kGetOpts | KZGMO_WAIT, 200);
       const auto took = Clock::now() - t0;
       const bool on_time =
           took >= std::chrono::milliseconds(190) && took < std::chrono::milliseconds(2000);
       return n(woke) + "," + woken + "," + n(none) + "," + (on_time ? "on time" : "late");
     },
     "0,wake," + R(KZRC_NO_MSG_AVAILABLE) + "on time", "0,wake," + R(KZRC_NO_MSG_AVAILABLE) + "on time"},
    {"a temporary queue goes with its close",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.o.close(0);
       kzobj probe;
       probe.qmh = d.o.qmh;
       return n(probe.open(d.name.c_str(), KZOO_OUTPUT));
     },
     n(KZRC_UNKNOWN_OBJECT_NAME), n(KZRC_UNKNOWN_OBJECT_NAME)},
    {"records and options are checked alike",
     [] {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       std::string out;
       d.o.pmd = md_to_put();
       d.o.pmd.Priority = 10;
       KZPMO pmo = pmo_with(kPutOpts);
       out += n(d.o.put(&pmo, 1, const_cast<char*>("x"))) + ",";
       pmo = pmo_with(KZPMO_SYNCPOINT | KZPMO_NO_SYNCPOINT);
       d.o.pmd = kztest::md_fresh();
       out += n(d.o.put(&pmo, 1, const_cast<char*>("x"))) + ",";
       d.o.pmd = md_to_put();
       d.o.pmd.Expiry = 0;
       pmo = pmo_with(kPutOpts);
       out += n(d.o.put(&pmo, 1, const_cast<char*>("x"))) + ",";
       std::string got;
       out += n(d.get(got, 10, KZGMO_BROWSE_FIRST | KZGMO_BROWSE_NEXT)) + ",";
       kzobj bad;
       bad.qmh = d.o.qmh;
       out += n(bad.open("NO.SUCH.QUEUE", KZOO_OUTPUT));
       return out;
     },
     kBadRecords, kBadRecords},
};

class BothBackends : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() { make_queue_manager(node()); }
  void SetUp() override {
    if (GetParam() == Backend::Kzqm) {
      qm_ = std::make_unique<kztest::Kzqm>(kQmgr);
      ASSERT_TRUE(qm_->start()) << qm_->log();
    } else {
      ::setenv("KZSERVER", node().address().c_str(), 1);
      ::setenv("KZ_AMQP_PASSWORD_FILE", node().password_file().c_str(), 1);
    }
  }
  void TearDown() override {
    qm_.reset();
    ::unsetenv("KZSERVER");
  }
  std::unique_ptr<kztest::Kzqm> qm_;
};

TEST_P(BothBackends, EveryCase) {
  for (const Case& c : kCases) {
    const std::string& want = GetParam() == Backend::Kzqm ? c.kzqm : c.broker;
    EXPECT_EQ(c.run(), want) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(, BothBackends, ::testing::Values(Backend::Kzqm, Backend::Broker),
                         [](const auto& info) {
                           return info.param == Backend::Kzqm ? "kzqm" : "broker";
                         });

// What only the broker gives a program: each bad input its reason, in time.
class BrokerOnly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { make_queue_manager(node()); }
  void SetUp() override {
    ::setenv("KZ_AMQP_PASSWORD_FILE", node().password_file().c_str(), 1);
    ::setenv("KZ_TIMEOUT_MS", "2000", 1);
  }
  void TearDown() override {
    ::unsetenv("KZSERVER");
    ::unsetenv("KZ_TIMEOUT_MS");
  }
  static KZLONG connect_at(const std::string& address, const char* qmgr = kQmgr) {
    ::setenv("KZSERVER", address.c_str(), 1);
    kzobj o;
    KZLONG rc = o.conn(qmgr);
    if (rc == 0) o.disc();
    return rc;
  }
};

TEST_F(BrokerOnly, BadConnectionsGiveTheirReasons) {
  kztest::TempDir dir;
  const std::string wrong = dir.path() + "/wrong";
  kztest::write_file(wrong, "not-the-password\n");
  ::chmod(wrong.c_str(), 0600);
  const std::string down = "amqp://kz@127.0.0.1:" + std::to_string(kztest::free_port()) + "/QMT";
  struct Row {
    const char* what;
    std::function<KZLONG()> run;
    KZLONG reason;
  } rows[] = {
      {"the right name and password", [] { return connect_at(node().address()); }, 0},
      {"the vhost taken from the name", [] { return connect_at(node().address("")); }, 0},
      {"another name than the vhost's", [] { return connect_at(node().address(), "QMX"); },
       KZRC_QMGR_NAME_MISMATCH},
      {"an unknown virtual host", [] { return connect_at(node().address("NOPE"), "NOPE"); },
       KZRC_QMGR_NAME_UNKNOWN},
      {"a virtual host never made a queue manager",
       [] { return connect_at(node().address("BARE"), "BARE"); }, KZRC_QMGR_NAME_UNKNOWN},
      {"a node that is down", [&] { return connect_at(down); }, KZRC_QMGR_NOT_AVAILABLE},
      {"a node down, the next one up",
       [&] {
         return connect_at("amqp://kz@127.0.0.1:" + std::to_string(kztest::free_port()) + "," +
                           node().node_address() + "/QMT");
       },
       0},
      {"a wrong password",
       [&] {
         ::setenv("KZ_AMQP_PASSWORD_FILE", wrong.c_str(), 1);
         KZLONG rc = connect_at(node().address());
         ::setenv("KZ_AMQP_PASSWORD_FILE", node().password_file().c_str(), 1);
         return rc;
       },
       KZRC_NOT_AUTHORIZED},
  };
  for (const Row& r : rows) {
    const auto t0 = Clock::now();
    EXPECT_EQ(r.run(), r.reason) << r.what;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << r.what;
  }
}

TEST_F(BrokerOnly, AMessageOverTheBrokersLimitIsRefused) {
  ::setenv("KZSERVER", node().address().c_str(), 1);
  kzobj o;
  ASSERT_EQ(o.conn(kQmgr), 0);
  ASSERT_EQ(o.open("SYSTEM.DEFAULT.LOCAL.QUEUE", KZOO_OUTPUT), 0);
  std::string big(2 * 1024 * 1024, 'x');
  o.pmd = md_to_put();
  KZPMO pmo = pmo_with(kPutOpts);
  EXPECT_EQ(o.put(&pmo, static_cast<KZLONG>(big.size()), big.data()), KZRC_MSG_TOO_BIG_FOR_Q);
  o.pmd = md_to_put();
  EXPECT_EQ(o.put(&pmo, 5, const_cast<char*>("small")), 0) << "the connection still serves";
  o.cleanup();
}

// On a node of its own: it stops the node.
TEST_F(BrokerOnly, BrokerStoppedDuringAGetBreaksTheConnection) {
  kztest::RabbitHome home;
  kztest::RabbitNodeOptions o;
  o.vhost = kQmgr;
  kztest::RabbitNode own(home, o);
  ASSERT_TRUE(own.start()) << own.error();
  make_queue_manager(own);
  ::setenv("KZSERVER", own.address().c_str(), 1);
  ::setenv("KZ_AMQP_PASSWORD_FILE", own.password_file().c_str(), 1);
  Dyn d;
  ASSERT_EQ(d.open(), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    own.stop();
  });
  std::string got;
  const auto t0 = Clock::now();
  const KZLONG rc = d.get(got, 100, kGetOpts | KZGMO_WAIT, KZWI_UNLIMITED);
  stopper.join();
  EXPECT_TRUE(rc == KZRC_CONNECTION_BROKEN || rc == KZRC_QMGR_QUIESCING) << rc;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(35));
  EXPECT_EQ(d.put("after"), KZRC_CONNECTION_BROKEN) << "every later verb too";
  EXPECT_EQ(d.o.disc(), KZRC_CONNECTION_BROKEN);
}

}  // namespace
