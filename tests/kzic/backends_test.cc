// The client verbs against both backends: one table of cases run on a real
// kzqm and on a real broker node (made a queue manager as kzbroker init
// does), the differences marked per backend, a kill -9 and restart of either
// among them; then what only the broker gives: its bad inputs, each with its
// documented reason and in time, the objects the catalog defines
// (permanent dynamic queues, aliases, a model's maximum depth), and request
// and reply with applications that speak AMQP themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/admin/queue_entry.h"
#include "broker/amqp/catalog.h"
#include "broker/kzbroker/init.h"
#include "broker_session.h"
#include "kzobj.h"
#include "plain_amqp_app.h"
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
constexpr size_t kBrokerMaxMessage = 3584 * 1024;
constexpr size_t kQueueMaxMessage = 4 * 1024 * 1024;  // the queues' maximum message length

kztest::RabbitNodeOptions node_options() {
  kztest::RabbitNodeOptions o;
  o.vhost = kQmgr;
  o.vhosts = {"BARE"};                          // a virtual host never made a queue manager
  // The broker's own limit: over 3 MB, under the queues' 4 MiB.
  o.config = {"max_message_size = " + std::to_string(kBrokerMaxMessage)};
  return o;
}
auto* const broker = kztest::RabbitEnvironment::add(node_options());
kztest::RabbitNode& node() { return kztest::RabbitEnvironment::node(); }

enum class Backend { Kzqm, Broker };

// The node's virtual host made a queue manager, as kzbroker init does.
// A node just booted on a loaded machine may leave its first declares
// unanswered longer than the usual timeout: init is safe to repeat, so once
// more, with room, before the suite fails.
void make_queue_manager(kztest::RabbitNode& on) {
  auto c = kztest::connect(on);
  ASSERT_TRUE(c);
  std::vector<std::string> made;
  kz::Status st = kz::broker::kzbroker::init_queue_manager(*c, kQmgr, made);
  if (!st.ok()) {
    c = kztest::connect(on, {}, std::chrono::milliseconds(15000));
    ASSERT_TRUE(c);
    st = kz::broker::kzbroker::init_queue_manager(*c, kQmgr, made);
  }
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

// What a case may do to the server under it.
struct Server {
  std::function<void()> kill9;  // kill -9: its data left as the kill leaves it
  std::function<bool()> start;  // again, on the same data
};

const std::string kWaits = "0,wake,woken," + R(KZRC_NO_MSG_AVAILABLE) + "at once," +
                           R(KZRC_NO_MSG_AVAILABLE) + "in time," + R(KZRC_NO_MSG_AVAILABLE) +
                           "on time";

struct Case {
  const char* what;
  std::function<std::string(Server&)> run;  // what it saw, as text
  std::string kzqm, broker;                 // what each backend must show
};

const Case kCases[] = {
    {"priorities order a temporary dynamic queue of the reply model",
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       for (auto [text, prio] : {std::pair{"low1", 1}, {"high", 8}, {"low2", 1}, {"mid", 4}})
         d.put(text, prio);
       std::string got, order;
       while (d.get(got) == 0) order += got + ",";
       return order;
     },
     "high,mid,low1,low2,", "high,mid,low1,low2,"},
    {"a failed truncation keeps the message first; an accepted one removes it",
     [](Server&) {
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
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       kzobj second;  // another handle of the same connection puts
       second.qmh = d.o.qmh;
       if (KZLONG rc = second.open(d.name.c_str(), KZOO_OUTPUT)) return "second open " + n(rc);
       second.pmd = md_to_put();
       KZPMO under = pmo_with(KZPMO_SYNCPOINT);
       second.put(&under, 3, const_cast<char*>("uow"));
       std::string got;
       const KZLONG before = d.get(got);
       second.commit();
       const KZLONG in_unit = d.get(got, 100, KZGMO_SYNCPOINT);
       second.rollback();
       const KZLONG again = d.get(got);
       return n(before) + "," + n(in_unit) + "," + n(again) + "," + got + "," +
              n(d.o.gmd.BackoutCount);
     },
     R(KZRC_NO_MSG_AVAILABLE) + "0,0,uow,1", R(KZRC_NO_MSG_AVAILABLE) + "0,0,uow,1"},
    {"the message descriptor comes back as put",
     [](Server&) {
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
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.put("b1");
       char buf[16];
       KZLONG len = 0;
       return n(d.o.browse(sizeof buf, buf, &len));
     },
     "0", n(KZRC_NOT_SUPPORTED)},
    {"inquire the depth; set inhibit put for the connection's next put",
     [](Server&) {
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
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       kzobj second;
       second.qmh = d.o.qmh;
       const KZLONG input = second.open(d.name.c_str(), KZOO_INPUT_SHARED);
       return n(input) + "," + n(second.open(d.name.c_str(), KZOO_OUTPUT));
     },
     R(KZRC_OBJECT_IN_USE) + "0", R(KZRC_OBJECT_IN_USE) + "0"},
    {"a waiting get wakes on a put from another connection; gets without one come back on time",
     [](Server&) {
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
       auto t0 = Clock::now();
       const KZLONG woke = d.get(got, 100, kGetOpts | KZGMO_WAIT, 10000);
       const bool woken = Clock::now() - t0 < std::chrono::milliseconds(3000);  // not timed out
       putter.join();
       const std::string put = got;
       t0 = Clock::now();
       const KZLONG now = d.get(got, 100, KZGMO_NO_SYNCPOINT);
       const bool at_once = Clock::now() - t0 < std::chrono::milliseconds(500);
       t0 = Clock::now();
       const KZLONG shortly = d.get(got, 100, kGetOpts | KZGMO_WAIT, 100);
       const bool short_wait = Clock::now() - t0 < std::chrono::milliseconds(1000);
       t0 = Clock::now();
       const KZLONG none = d.get(got, 100, kGetOpts | KZGMO_WAIT, 200);
       const auto took = Clock::now() - t0;
       const bool on_time =
           took >= std::chrono::milliseconds(190) && took < std::chrono::milliseconds(2000);
       return n(woke) + "," + put + "," + (woken ? "woken" : "late") + "," + n(now) + "," +
              (at_once ? "at once" : "late") + "," + n(shortly) + "," +
              (short_wait ? "in time" : "late") + "," + n(none) + "," +
              (on_time ? "on time" : "late");
     },
     kWaits, kWaits},
    {"a temporary queue goes with its close",
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       d.o.close(0);
       kzobj probe;
       probe.qmh = d.o.qmh;
       return n(probe.open(d.name.c_str(), KZOO_OUTPUT));
     },
     n(KZRC_UNKNOWN_OBJECT_NAME), n(KZRC_UNKNOWN_OBJECT_NAME)},
    {"a local queue holds its maximum depth, set on a queue made from the default model",
     [](Server&) {
       kzobj local;
       if (KZLONG rc = local.conn(kQmgr)) return "conn " + n(rc);
       KZOD od = kztest::od_for("SYSTEM.DEFAULT.MODEL.QUEUE", "DEPTH.*");
       if (KZLONG rc = local.open(&od, KZOO_OUTPUT | KZOO_INQUIRE | KZOO_SET))
         return "open " + n(rc);
       KZLONG two = 2;
       std::string out = n(local.set(1, KZIA_MAX_DEPTH, 1, &two, 0, nullptr));
       KZPMO pmo = pmo_with(kPutOpts);
       local.pmd = md_to_put();
       out += "," + n(local.put(&pmo, 1, const_cast<char*>("1")));
       out += "," + n(local.putz(&pmo));
       out += "," + n(local.put(&pmo, 1, const_cast<char*>("3")));
       local.cleanup();
       return out;
     },
     "0,0,0," + n(KZRC_Q_FULL), R(KZRC_NOT_SUPPORTED) + "0,0,0"},
    {"a 3 MB message goes through whole",
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       std::string big(3 * 1024 * 1024, 'x');
       big[12345] = 'y';
       const KZLONG put = d.put(big);
       std::string back;
       const KZLONG got = d.get(back, static_cast<KZLONG>(big.size()));
       return n(put) + "," + n(got) + "," + (back == big ? "whole" : "changed");
     },
     "0,0,whole", "0,0,whole"},
    {"a message over the broker's limit is refused there, and the connection still serves",
     [](Server&) {
       Dyn d;
       if (KZLONG rc = d.open()) return "open " + n(rc);
       const KZLONG over_broker = d.put(std::string(kBrokerMaxMessage + 256 * 1024, 'x'));
       const KZLONG small = d.put("small");
       const KZLONG over_queue = d.put(std::string(kQueueMaxMessage + 1, 'x'));
       return n(over_broker) + "," + n(small) + "," + n(over_queue);
     },
     "0,0," + n(KZRC_MSG_TOO_BIG_FOR_Q),
     R(KZRC_MSG_TOO_BIG_FOR_Q) + "0," + n(KZRC_MSG_TOO_BIG_FOR_Q)},
    {"32 connections on 32 threads, each with its own queue; names and message identifiers "
     "all different",
     [](Server&) {
       constexpr int kClients = 32, kMessages = 20;
       std::atomic<int> failures{0};
       std::mutex mu;
       std::set<std::string> names, ids;  // under mu
       std::vector<std::thread> threads;
       for (int t = 0; t < kClients; ++t) {
         threads.emplace_back([&, t] {
           Dyn d;
           if (d.open() != 0) {
             ++failures;
             return;
           }
           const std::string tag = "c" + std::to_string(t) + "m";
           for (int i = 0; i < kMessages; ++i) {
             if (d.put(tag + std::to_string(i)) != 0) ++failures;
             std::lock_guard<std::mutex> lock(mu);
             ids.emplace(reinterpret_cast<const char*>(d.o.pmd.MsgId), 24);
           }
           for (int i = 0; i < kMessages; ++i) {
             std::string got;
             const KZLONG rc = d.get(got, 100, kGetOpts | KZGMO_WAIT, 1000);
             if (rc != 0 || got != tag + std::to_string(i)) ++failures;
           }
           d.o.cleanup();
           std::lock_guard<std::mutex> lock(mu);
           names.insert(d.name);
         });
       }
       for (auto& th : threads) th.join();
       return "failures " + n(failures.load()) + ", " + n(static_cast<KZLONG>(names.size())) +
              " names, " + n(static_cast<KZLONG>(ids.size())) + " identifiers";
     },
     "failures 0, 32 names, 640 identifiers", "failures 0, 32 names, 640 identifiers"},
    {"a temporary dynamic queue goes when its connection's process dies",
     [](Server&) {
       // Another program, not a fork: a forked copy of a process with threads
       // (the broker connections' watchdogs) may not start threads of its own.
       kztest::TempDir dir;
       kztest::Launch how;
       how.out = dir.path() + "/name";
       kztest::Process holder({QUEUE_HOLDER, kQmgr, "SYSTEM.KZSC.REPLY.QUEUE"}, how);
       std::string name;
       const bool held = holder.wait_until(
           [&] {
             name = kztest::read_file(how.out);
             return name.find('\n') != std::string::npos;
           },
           std::chrono::seconds(20));
       if (!held) return "the holder made no queue: " + holder.error();
       name.resize(name.find('\n'));
       kzobj o;
       if (KZLONG rc = o.conn(kQmgr)) return "conn " + n(rc);
       const KZLONG living = o.open(name.c_str(), KZOO_OUTPUT);  // exists while the holder lives
       const KZLONG closed = o.close(0);
       holder.kill(SIGKILL);
       holder.wait_exit(std::chrono::seconds(5));
       // The server drops the queue once it has seen the connection end,
       // a moment after the process is gone: longer on a loaded machine.
       KZLONG rc = 0;
       for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
         rc = o.open(name.c_str(), KZOO_OUTPUT);
         if (rc == KZRC_UNKNOWN_OBJECT_NAME) break;
         o.close(0);
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
       }
       o.cleanup();
       return n(living) + "," + n(closed) + "," + n(rc);
     },
     "0,0," + n(KZRC_UNKNOWN_OBJECT_NAME), "0,0," + n(KZRC_UNKNOWN_OBJECT_NAME)},
    {"persistent messages survive a kill -9; on the broker's quorum queue every committed one, "
     "and a close that needs no broker call succeeds",
     [](Server& server) {
       constexpr const char* kQueue = "SYSTEM.DEFAULT.LOCAL.QUEUE";
       KZGMO gmo = gmo_with(KZGMO_NO_SYNCPOINT, 0);
       char buf[64];
       KZLONG len = 0;
       std::string out;
       {
         kzobj o;
         if (KZLONG rc = o.conn(kQmgr)) return "conn " + n(rc);
         if (KZLONG rc = o.open(kQueue, KZOO_OUTPUT | KZOO_INPUT_SHARED)) return "open " + n(rc);
         while (o.get(&gmo, sizeof buf, buf, &len) == 0) {
         }
         KZPMO pmo = pmo_with(kPutOpts);
         o.pmd = md_to_put();
         o.pmd.Persistence = KZPER_PERSISTENT;
         o.put(&pmo, 7, const_cast<char*>("durable"));
         o.pmd = md_to_put();
         o.pmd.Persistence = KZPER_NOT_PERSISTENT;
         o.put(&pmo, 8, const_cast<char*>("volatile"));
         KZPMO sync = pmo_with(KZPMO_SYNCPOINT);
         o.pmd = md_to_put();
         o.pmd.Persistence = KZPER_PERSISTENT;
         o.put(&sync, 11, const_cast<char*>("uncommitted"));
         server.kill9();
         const KZLONG closed = o.close(0);
         out = n(closed) + "," + n(o.disc());
       }
       if (!server.start()) return out + ",no restart";
       kzobj o;
       if (KZLONG rc = o.conn(kQmgr)) return out + ",conn " + n(rc);
       if (KZLONG rc = o.open(kQueue, KZOO_INPUT_SHARED)) return out + ",open " + n(rc);
       for (KZLONG rc = 0; rc == 0;) {
         rc = o.get(&gmo, sizeof buf, buf, &len);
         out += "," + (rc == 0 ? std::string(buf, static_cast<size_t>(len)) : n(rc));
       }
       o.cleanup();
       return out;
     },
     R(KZRC_CONNECTION_BROKEN) + R(KZRC_CONNECTION_BROKEN) + "durable," + n(KZRC_NO_MSG_AVAILABLE),
     "0," + R(KZRC_CONNECTION_BROKEN) + "durable,volatile," + n(KZRC_NO_MSG_AVAILABLE)},
    {"records and options are checked alike",
     [](Server&) {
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
      server_ = {[this] { qm_->kill9(); }, [this] { return qm_->start(); }};
    } else {
      ::setenv("KZSERVER", node().address().c_str(), 1);
      ::setenv("KZ_AMQP_PASSWORD_FILE", node().password_file().c_str(), 1);
      // The node's folders stay: it boots again on them.
      server_ = {[] {
                   // The node's registries to disk first: RabbitMQ saves them every three
                   // minutes, and a node killed before forgets its catalog stream
                   // (ACatalogWhoseNodeForgotItIsNotAvailable).
                   node().ctl({"eval", "[dets:sync(T) || T <- dets:all()]."});
                   node().kill();
                 },
                 [] { return node().start(); }};
    }
  }
  void TearDown() override {
    qm_.reset();
    ::unsetenv("KZSERVER");
  }
  std::unique_ptr<kztest::Kzqm> qm_;
  Server server_;
};

TEST_P(BothBackends, EveryCase) {
  for (const Case& c : kCases) {
    const std::string& want = GetParam() == Backend::Kzqm ? c.kzqm : c.broker;
    EXPECT_EQ(c.run(server_), want) << c.what;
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

// Definitions written into the shared node's catalog, as the command
// server writes them.
void define(std::vector<kz::kzqm::admin::QueueDef> defs,
            kz::broker::amqp::QueueKind kind = kz::broker::amqp::QueueKind::Classic) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  kz::Status st =
      kz::broker::amqp::update_catalog(*c, [&](kz::broker::amqp::Catalog& catalog, bool& changed) {
        for (kz::kzqm::admin::QueueDef& def : defs) {
          kz::broker::admin::CatalogQueue entry;
          entry.def = def;
          entry.kind = kind;  // for the permanent queues of a model
          catalog.queues[def.name] = kz::broker::admin::encode_entry(entry);
        }
        changed = true;
        return kz::Status{};
      });
  ASSERT_TRUE(st.ok()) << st.text();
}

kz::kzqm::admin::QueueDef model(const std::string& name, bool permanent, int32_t maxdepth = 5000) {
  kz::kzqm::admin::QueueDef d;
  d.name = name;
  d.type = kz::kzqm::admin::QueueType::Model;
  d.permanent_dynamic = permanent;
  d.maxdepth = maxdepth;
  return d;
}

kz::kzqm::admin::QueueDef alias(const std::string& name, const std::string& target) {
  kz::kzqm::admin::QueueDef d;
  d.name = name;
  d.type = kz::kzqm::admin::QueueType::Alias;
  d.target = target;
  return d;
}

// The catalog entry of a queue as a new connection reads it, or null.
std::optional<kz::broker::admin::CatalogQueue> catalog_entry(const std::string& name) {
  auto c = kztest::connect(node());
  kz::broker::amqp::Catalog catalog = kz::broker::admin::queue_catalog();
  if (!c || !kz::broker::amqp::read_catalog(*c, catalog).ok()) return std::nullopt;
  return kz::broker::admin::find_entry(catalog, name);
}

TEST_F(BrokerOnly, APermanentDynamicQueueStaysWithItsCatalogEntry) {
  ASSERT_NO_FATAL_FAILURE(define({model("PERM.MODEL", true)}));
  ::setenv("KZSERVER", node().address().c_str(), 1);
  std::string name;
  {
    kzobj o;
    ASSERT_EQ(o.conn(kQmgr), 0);
    KZOD od = kztest::od_for("PERM.MODEL", "PERM.*");
    ASSERT_EQ(o.open(&od, KZOO_OUTPUT), 0);
    name = name_of(od.ObjectName);
    EXPECT_EQ(name.rfind("PERM.", 0), 0u) << name;
    o.pmd = md_to_put();
    KZPMO pmo = pmo_with(kPutOpts);
    ASSERT_EQ(o.put(&pmo, 4, const_cast<char*>("kept")), 0);
    EXPECT_EQ(o.close(0), 0);
    EXPECT_EQ(o.disc(), 0);
  }
  const auto entry = catalog_entry(name);
  ASSERT_TRUE(entry) << "the catalog holds " << name;
  EXPECT_EQ(entry->def.type, kz::kzqm::admin::QueueType::Local);
  EXPECT_FALSE(entry->def.permanent_dynamic);

  kzobj o;
  ASSERT_EQ(o.conn(kQmgr), 0);
  ASSERT_EQ(o.open(name.c_str(), KZOO_INPUT_SHARED), 0) << "the queue outlived its connection";
  KZGMO gmo = gmo_with(kGetOpts, 0);
  char buf[16];
  KZLONG len = 0;
  ASSERT_EQ(o.get(&gmo, sizeof buf, buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "kept");
  // A name without '*' is made once.
  kzobj fixed;
  fixed.qmh = o.qmh;
  KZOD od = kztest::od_for("PERM.MODEL", "PERM.FIXED");
  EXPECT_EQ(fixed.open(&od, KZOO_OUTPUT), 0);
  EXPECT_EQ(fixed.close(0), 0);
  od = kztest::od_for("PERM.MODEL", "PERM.FIXED");
  EXPECT_EQ(fixed.open(&od, KZOO_OUTPUT), KZRC_OBJECT_ALREADY_EXISTS);
  EXPECT_TRUE(catalog_entry("PERM.FIXED"));
  o.cleanup();
}

TEST_F(BrokerOnly, AnAliasReachesItsBaseQueue) {
  ASSERT_NO_FATAL_FAILURE(define({model("ALIAS.MODEL", true), alias("ALIAS.TO.BASE", "ALIAS.BASE"),
                                  alias("ALIAS.TO.NOTHING", "NO.SUCH.QUEUE")}));
  ::setenv("KZSERVER", node().address().c_str(), 1);
  kzobj base;
  ASSERT_EQ(base.conn(kQmgr), 0);
  KZOD od = kztest::od_for("ALIAS.MODEL", "ALIAS.BASE");
  ASSERT_EQ(base.open(&od, KZOO_INPUT_SHARED | KZOO_OUTPUT), 0);
  kzobj via;
  via.qmh = base.qmh;
  ASSERT_EQ(via.open("ALIAS.TO.BASE", KZOO_INPUT_SHARED | KZOO_OUTPUT), 0);
  KZPMO pmo = pmo_with(kPutOpts);
  via.pmd = md_to_put();
  ASSERT_EQ(via.put(&pmo, 3, const_cast<char*>("via")), 0);
  EXPECT_EQ(name_of(pmo.ResolvedQName), "ALIAS.BASE");
  KZGMO gmo = gmo_with(kGetOpts, 0);
  char buf[16];
  KZLONG len = 0;
  ASSERT_EQ(base.get(&gmo, sizeof buf, buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "via") << "a put through the alias reaches the base";
  pmo = pmo_with(kPutOpts);
  base.pmd = md_to_put();
  ASSERT_EQ(base.put(&pmo, 4, const_cast<char*>("base")), 0);
  gmo = gmo_with(kGetOpts, 0);
  ASSERT_EQ(via.get(&gmo, sizeof buf, buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "base") << "a get through the alias takes from the base";
  EXPECT_EQ(name_of(gmo.ResolvedQName), "ALIAS.BASE");
  kzobj nowhere;
  nowhere.qmh = base.qmh;
  EXPECT_EQ(nowhere.open("ALIAS.TO.NOTHING", KZOO_OUTPUT), KZRC_ALIAS_TARGET_ERROR);
  base.cleanup();
}

// The broker cannot change a queue's length limit (KZSET gives
// KZRC_NOT_SUPPORTED), so a depth comes from the model the queue is made from.
TEST_F(BrokerOnly, AQueueHoldsTheMaximumDepthOfItsModel) {
  ASSERT_NO_FATAL_FAILURE(define({model("DEPTH2.MODEL", false, 2)}));
  ::setenv("KZSERVER", node().address().c_str(), 1);
  kzobj o;
  ASSERT_EQ(o.conn(kQmgr), 0);
  KZOD od = kztest::od_for("DEPTH2.MODEL", "DEPTH2.*");
  ASSERT_EQ(o.open(&od, KZOO_OUTPUT | KZOO_INQUIRE), 0);
  KZLONG depth = 0;
  ASSERT_EQ(o.inq(1, KZIA_MAX_DEPTH, 1, &depth, 0, nullptr), 0);
  EXPECT_EQ(depth, 2);
  KZPMO pmo = pmo_with(kPutOpts);
  o.pmd = md_to_put();
  EXPECT_EQ(o.put(&pmo, 1, const_cast<char*>("1")), 0);
  EXPECT_EQ(o.putz(&pmo), 0);
  EXPECT_EQ(o.put(&pmo, 1, const_cast<char*>("3")), KZRC_Q_FULL);
  o.cleanup();
}

// A permanent queue of depth 2 made from a model of that kind (quorum, as
// kzbroker init makes local queues, or classic), filled until it refuses.
// Request and reply with applications that speak AMQP themselves, written
// the usual way: the service copies correlation_id and replies to reply_to
// on the default exchange; the requester matches its replies by a UUID
// correlation_id on a server-named exclusive queue.
std::unique_ptr<kztest::PlainAmqpApp> amqp_app() {
  auto app = std::make_unique<kztest::PlainAmqpApp>(node().amqp_port(), node().user(),
                                                    node().password(), kQmgr);
  EXPECT_TRUE(app->ok()) << app->why();
  return app;
}

std::string bytes_of(const KZBYTE* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// A character field up to its first zero byte.
template <size_t N>
std::string text_in(const KZCHAR (&f)[N]) {
  return std::string(reinterpret_cast<const char*>(f), std::find(f, f + N, 0) - f);
}

TEST_F(BrokerOnly, AProgramsRequestIsAnsweredByAnAmqpService) {
  ::setenv("KZSERVER", node().address().c_str(), 1);
  auto service = amqp_app();
  const std::string service_queue = "AMQP.SERVICE." + kztest::random_hex(4);
  ASSERT_EQ(service->declare(service_queue), service_queue);
  ASSERT_TRUE(service->consume(service_queue));
  Dyn d;
  ASSERT_EQ(d.open(KZOO_INPUT_EXCLUSIVE), 0);
  kzobj out(d.o.qmh);
  ASSERT_EQ(out.open(service_queue.c_str(), KZOO_OUTPUT), 0);

  struct Row {
    const char* what;
    void (*set)(KZMD&);
    const char* correlation_id;  // as the service sees it; null: 48 hex digits
  } rows[] = {
      {"a blank-padded text id",
       [](KZMD& md) {
         std::memset(md.CorrelId, ' ', 24);
         std::memcpy(md.CorrelId, "REQ-0001", 8);
       },
       "REQ-0001                "},
      {"a zero-padded text id of 24 characters",
       [](KZMD& md) { std::memcpy(md.CorrelId, "ORDER-0001-MSGID-abcdef!", 24); },
       "ORDER-0001-MSGID-abcdef!"},
      {"a binary id", [](KZMD& md) { md.CorrelId[0] = 0x9c; md.CorrelId[23] = 1; }, nullptr},
  };
  for (const Row& r : rows) {
    KZMD md = md_to_put();
    md.MsgType = KZMT_REQUEST;
    std::memcpy(md.Format, "KZSTR   ", 8);
    md.CodedCharSetId = 1208;
    // Blank-padded, as the record's convention has it.
    std::memset(md.ReplyToQ, ' ', 48);
    std::memcpy(md.ReplyToQ, d.name.data(), d.name.size());
    r.set(md);
    KZPMO pmo = pmo_with(kPutOpts);
    ASSERT_EQ(out.put(&md, &pmo, 4, const_cast<char*>("ping")), 0) << r.what;

    auto request = service->next(std::chrono::milliseconds(5000));
    ASSERT_TRUE(request) << r.what;
    EXPECT_EQ(request->prop("reply_to"), d.name) << r.what;
    EXPECT_EQ(request->prop("content_type"), "text/plain") << r.what;
    EXPECT_EQ(request->prop("content_encoding"), "utf-8") << r.what;
    const std::string correl = request->prop("correlation_id");
    if (r.correlation_id)
      EXPECT_EQ(correl, r.correlation_id) << r.what;
    else
      EXPECT_EQ(correl.size(), 48u) << r.what;
    kztest::AmqpMessage reply;
    reply.body = "pong";
    reply.props = {{"correlation_id", correl}, {"content_type", "text/plain"}};
    ASSERT_TRUE(service->publish(request->prop("reply_to"), reply)) << r.what;

    std::string got;
    EXPECT_EQ(d.get(got, 100, kGetOpts | KZGMO_WAIT, 3000), 0) << r.what << ": no reply";
    EXPECT_EQ(got, "pong") << r.what;
    EXPECT_EQ(bytes_of(d.o.gmd.CorrelId, 24), bytes_of(md.CorrelId, 24)) << r.what;
    EXPECT_EQ(bytes_of(d.o.gmd.Format, 8), "KZSTR   ") << r.what;
  }
}

TEST_F(BrokerOnly, AnAmqpClientsRequestIsAnsweredByAProgram) {
  ::setenv("KZSERVER", node().address().c_str(), 1);
  Dyn service;
  ASSERT_EQ(service.open(KZOO_INPUT_EXCLUSIVE), 0);
  auto client = amqp_app();
  const std::string reply_queue = client->declare();
  ASSERT_FALSE(reply_queue.empty()) << client->why();
  ASSERT_TRUE(client->consume(reply_queue));

  // Two UUIDs alike but for their last 12 characters, and a text id.
  const std::string uuid = kztest::uuid4();
  const std::string ids[] = {uuid, uuid.substr(0, 24) + "000000000001", "order-42"};
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for (const std::string& id : ids) {
    kztest::AmqpMessage request;
    request.body = "ping " + id;
    request.props = {{"reply_to", reply_queue}, {"correlation_id", id},
                     {"content_type", "text/plain"}, {"content_encoding", "utf-8"},
                     {"expiration", "60000"}};
    request.timestamp = now - 20;
    ASSERT_TRUE(client->publish(service.name, request));
  }
  for (size_t i = 0; i < std::size(ids); ++i) {
    std::string got;
    ASSERT_EQ(service.get(got, 100, kGetOpts | KZGMO_WAIT, 3000), 0);
    const KZMD& in = service.o.gmd;
    EXPECT_EQ(in.MsgType, KZMT_REQUEST) << got;
    EXPECT_EQ(bytes_of(in.Format, 8), "KZSTR   ") << got;
    EXPECT_EQ(in.CodedCharSetId, 1208) << got;
    EXPECT_NEAR(in.Expiry, 400, 30) << got << ": the time left, in tenths";
    EXPECT_EQ(text_in(in.ReplyToQ), reply_queue) << got;
    // The service's reply: the request's CorrelId, to its ReplyToQ.
    kzobj out(service.o.qmh);
    ASSERT_EQ(out.open(text_in(in.ReplyToQ).c_str(), KZOO_OUTPUT), 0) << got;
    KZMD reply = md_to_put();
    reply.MsgType = KZMT_REPLY;
    std::memcpy(reply.CorrelId, in.CorrelId, 24);
    std::memcpy(reply.Format, "KZSTR   ", 8);
    std::string body = "pong" + got.substr(4);
    KZPMO pmo = pmo_with(kPutOpts);
    ASSERT_EQ(out.put(&reply, &pmo, static_cast<KZLONG>(body.size()), body.data()), 0) << got;
    out.close(KZCO_NONE);
  }
  std::map<std::string, std::string> answered;
  for (size_t i = 0; i < std::size(ids); ++i) {
    auto reply = client->next(std::chrono::milliseconds(5000));
    ASSERT_TRUE(reply) << "reply " << i;
    answered[reply->prop("correlation_id")] = reply->body;
    EXPECT_EQ(reply->prop("content_type"), "text/plain");
  }
  for (const std::string& id : ids) EXPECT_EQ(answered[id], "pong " + id) << id;
}

// The fields each side sets, as the other side reads them.
TEST_F(BrokerOnly, AnAmqpApplicationAndAProgramReadEachOthersFields) {
  ::setenv("KZSERVER", node().address().c_str(), 1);
  Dyn prog;
  ASSERT_EQ(prog.open(KZOO_INPUT_EXCLUSIVE | KZOO_OUTPUT), 0);
  auto app = amqp_app();
  const std::string app_queue = app->declare();
  ASSERT_TRUE(app->consume(app_queue));

  KZMD md = md_to_put();
  std::memcpy(md.MsgId, "ORDER-0001-MSGID-abcdef!", 24);
  std::memcpy(md.Format, "KZSTR   ", 8);
  md.CodedCharSetId = 819;
  md.Expiry = 600;
  md.Priority = 4;
  std::memset(md.ReplyToQ, ' ', 48);
  std::memcpy(md.ReplyToQ, "APP.REPLY.Q", 11);
  kzobj out(prog.o.qmh);
  ASSERT_EQ(out.open(app_queue.c_str(), KZOO_OUTPUT), 0);
  KZPMO pmo = pmo_with(kPutOpts);
  ASSERT_EQ(out.put(&md, &pmo, 2, const_cast<char*>("hi")), 0);
  auto seen = app->next(std::chrono::milliseconds(5000));
  ASSERT_TRUE(seen);
  const std::pair<std::string, std::string> to_app[] = {
      {seen->prop("message_id"), "ORDER-0001-MSGID-abcdef!"},
      {seen->prop("reply_to"), "APP.REPLY.Q"},
      {seen->prop("content_type"), "text/plain"},
      {seen->prop("content_encoding"), "iso-8859-1"},
      {seen->prop("expiration"), "60000"},
      {seen->prop("user_id"), node().user()},
      {seen->prop("app_id"), text_in(md.PutApplName)},
      {std::llabs(static_cast<long long>(seen->timestamp.value_or(0)) - std::time(nullptr)) < 10
           ? "timestamp now"
           : "timestamp " + std::to_string(seen->timestamp.value_or(0)),
       "timestamp now"},
  };
  for (const auto& [got, want] : to_app) EXPECT_EQ(got, want);

  kztest::AmqpMessage m;
  m.body = "{}";
  m.props = {{"message_id", "6bad1e4c-0c3e-4b7a-9d1e-2f6c8a5b4d3e"},
             {"correlation_id", "a-correlation-id-longer-than-24"},
             {"content_type", "application/json; charset=utf-8"},
             {"app_id", "an-amqp-application"},
             {"type", "order.created"}};
  m.timestamp = 1709251199;
  m.headers = {{"x-custom", "kept by the broker, not by the descriptor"}};
  ASSERT_TRUE(app->publish(prog.name, m));
  std::string got;
  ASSERT_EQ(prog.get(got, 100, kGetOpts | KZGMO_WAIT, 3000), 0);
  const KZMD& in = prog.o.gmd;
  const std::pair<std::string, std::string> to_program[] = {
      {bytes_of(in.Format, 8), "KZSTR   "},
      {std::to_string(in.CodedCharSetId), "1208"},
      {bytes_of(in.PutDate, 8) + bytes_of(in.PutTime, 8), "2024022923595900"},
      {std::to_string(in.MsgType), "0"},
      {std::to_string(in.Expiry), std::to_string(KZEI_UNLIMITED)},
      {text_in(in.PutApplName), "an-amqp-application"},
      {bytes_of(in.ReplyToQ, 1), std::string(1, '\0')},
  };
  for (const auto& [g, want] : to_program) EXPECT_EQ(g, want);
  // A program's reply with those ids gives the application its own back.
  KZMD reply = md_to_put();
  std::memcpy(reply.MsgId, in.MsgId, 24);
  std::memcpy(reply.CorrelId, in.CorrelId, 24);
  ASSERT_EQ(out.put(&reply, &pmo, 2, const_cast<char*>("ok")), 0);
  auto back = app->next(std::chrono::milliseconds(5000));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->prop("message_id"), m.props["message_id"]);
  EXPECT_EQ(back->prop("correlation_id"), m.props["correlation_id"]);
}

struct FullQueue {
  kzobj o;
  std::string name;
  KZLONG depth = 0;
  void make(kz::broker::amqp::QueueKind kind, const std::string& model_name) {
    ASSERT_NO_FATAL_FAILURE(define({model(model_name, true, 2)}, kind));
    ASSERT_EQ(o.conn(kQmgr), 0);
    KZOD od = kztest::od_for(model_name, model_name + ".*");
    ASSERT_EQ(o.open(&od, KZOO_OUTPUT | KZOO_INPUT_SHARED | KZOO_INQUIRE), 0);
    name = name_of(od.ObjectName);
    KZPMO pmo = pmo_with(kPutOpts);
    o.pmd = md_to_put();
    for (int i = 0; i < 10 && o.put(&pmo, 4, const_cast<char*>("fill")) == 0; ++i) {
    }
    ASSERT_EQ(o.ac, KZRC_Q_FULL);
    ASSERT_EQ(o.inq(1, KZIA_CURRENT_DEPTH, 1, &depth, 0, nullptr), 0);
  }
  // Every message on the queue, taken off it.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    KZGMO gmo = gmo_with(kGetOpts, 0);
    char buf[64];
    KZLONG len = 0;
    while (o.get(&gmo, sizeof buf, buf, &len) == 0) out.emplace_back(buf, static_cast<size_t>(len));
    return out;
  }
};

// A unit of work whose puts the queue cannot take is backed out: never
// cc 0, and none of its messages counted as there.
TEST_F(BrokerOnly, ACommitToAFullQueueIsBackedOut) {
  ::setenv("KZSERVER", node().address().c_str(), 1);
  for (auto [kind, model_name] : {std::pair{kz::broker::amqp::QueueKind::Quorum, "FULLQ.MODEL"},
                                  {kz::broker::amqp::QueueKind::Classic, "FULLC.MODEL"}}) {
    FullQueue full;
    ASSERT_NO_FATAL_FAILURE(full.make(kind, model_name));
    KZPMO under = pmo_with(KZPMO_SYNCPOINT);
    full.o.pmd = md_to_put();
    full.o.pmd.Persistence = KZPER_PERSISTENT;
    EXPECT_EQ(full.o.put(&under, 4, const_cast<char*>("uow1")), 0) << model_name;
    EXPECT_EQ(full.o.put(&under, 4, const_cast<char*>("uow2")), 0) << model_name;
    EXPECT_EQ(full.o.commit(), KZRC_BACKED_OUT) << model_name;
    EXPECT_EQ(full.o.rc, KZCC_FAILED) << model_name;
    KZLONG depth = -1;
    full.o.inq(1, KZIA_CURRENT_DEPTH, 1, &depth, 0, nullptr);
    EXPECT_EQ(depth, full.depth) << model_name;
    const std::vector<std::string> on = full.drain();
    EXPECT_EQ(std::count(on.begin(), on.end(), "fill"), static_cast<long>(on.size())) << model_name;
    // The connection goes on: a unit with room commits.
    EXPECT_EQ(full.o.put(&under, 4, const_cast<char*>("room")), 0) << model_name;
    EXPECT_EQ(full.o.commit(), 0) << model_name;
    EXPECT_EQ(full.drain(), std::vector<std::string>{"room"}) << model_name;
    full.o.cleanup();
  }
}

// Four committers at a quorum queue's limit while a reader makes a little
// room now and then: every message whose KZCMIT succeeded is on the queue
// or was got from it.
TEST_F(BrokerOnly, NoAcknowledgedMessageGoesMissingAtTheLimit) {
  ::setenv("KZSERVER", node().address().c_str(), 1);
  FullQueue full;
  ASSERT_NO_FATAL_FAILURE(full.make(kz::broker::amqp::QueueKind::Quorum, "LIMIT.MODEL"));
  constexpr int kCommitters = 4, kUnits = 15;
  std::mutex mu;
  std::vector<std::string> acknowledged, seen;  // under mu
  std::atomic<int> refused{0}, failures{0}, running{kCommitters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCommitters; ++t) {
    threads.emplace_back([&, t] {
      kzobj o;
      if (o.conn(kQmgr) != 0 || o.open(full.name.c_str(), KZOO_OUTPUT) != 0) {
        ++failures;
        --running;
        return;
      }
      for (int u = 0; u < kUnits; ++u) {
        std::string bodies[2];
        for (int m = 0; m < 2; ++m) {
          bodies[m] = "c" + std::to_string(t) + "u" + std::to_string(u) + "m" + std::to_string(m);
          KZPMO under = pmo_with(KZPMO_SYNCPOINT);
          o.pmd = md_to_put();
          o.pmd.Persistence = KZPER_PERSISTENT;
          if (o.put(&under, static_cast<KZLONG>(bodies[m].size()), bodies[m].data()) != 0)
            ++failures;
        }
        const KZLONG rc = o.commit();
        if (rc == KZRC_BACKED_OUT) {
          ++refused;
        } else if (rc != 0) {
          ++failures;
        } else {
          std::lock_guard<std::mutex> lock(mu);
          acknowledged.insert(acknowledged.end(), bodies, bodies + 2);
        }
      }
      o.cleanup();
      --running;
    });
  }
  // The reader: room for one unit every few milliseconds while they commit
  // (the first before they have connected).
  KZGMO gmo = gmo_with(kGetOpts, 0);
  char buf[64];
  KZLONG len = 0;
  while (running > 0) {
    for (int i = 0; i < 2 && full.o.get(&gmo, sizeof buf, buf, &len) == 0; ++i) {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(buf, static_cast<size_t>(len));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& th : threads) th.join();
  for (std::string& m : full.drain()) seen.push_back(std::move(m));
  std::sort(seen.begin(), seen.end());
  size_t missing = 0;
  for (const std::string& m : acknowledged)
    if (!std::binary_search(seen.begin(), seen.end(), m)) ++missing;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(refused.load(), 0) << "the queue was at its limit";
  EXPECT_GT(acknowledged.size(), 0u) << "the reader made room";
  EXPECT_EQ(missing, 0u) << acknowledged.size() << " messages acknowledged, " << seen.size()
                         << " on the queue or got";
  full.o.cleanup();
}

// A node for one test, with a home of its own: for tests that end it.
struct OwnNodeHome {
  kztest::RabbitHome home;
};
struct OwnNode : OwnNodeHome, kztest::RabbitNode {
  OwnNode() : kztest::RabbitNode(home, options()) {}
  static kztest::RabbitNodeOptions options() {
    kztest::RabbitNodeOptions o;
    o.vhost = kQmgr;
    return o;
  }
};

// On a node of its own, killed soon after it became a queue manager: RabbitMQ
// 3.10 saves the registry of its stream coordinator every three minutes, so
// the catalog stream comes back "down" and its declare answers that its home
// node is down or inaccessible. The queue manager is there, not reachable.
TEST_F(BrokerOnly, ACatalogWhoseNodeForgotItIsNotAvailable) {
  OwnNode own;
  ASSERT_TRUE(own.start()) << own.error();
  make_queue_manager(own);
  own.kill();
  ASSERT_TRUE(own.start()) << own.error();
  ::setenv("KZ_AMQP_PASSWORD_FILE", own.password_file().c_str(), 1);
  // A node just started on a loaded machine may answer its first declare
  // late: room for its answer, which is what the case is about (KZCONN asks
  // again within the timeout while the catalog is not available).
  ::setenv("KZ_TIMEOUT_MS", "10000", 1);
  EXPECT_EQ(connect_at(own.address()), KZRC_QMGR_NOT_AVAILABLE);
  ::unsetenv("KZ_TIMEOUT_MS");
}

// On a node of its own: it stops the node.
TEST_F(BrokerOnly, BrokerStoppedDuringAGetBreaksTheConnection) {
  OwnNode own;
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
