// The partition suite: three broker nodes on a network of their own
// (netns_cluster.h), clients and two kzbroker serve in a fourth namespace,
// and a table of scenarios run against it while a node is cut off with
// nftables, a link is slowed, or the active command server is stopped.
// Every operation is logged with its outcome (acknowledged, failed, or
// unknown: timed out or connection broken around a commit), and after
// healing a checker drains the queues and reports per round: operations,
// acknowledged, failed, unknown, lost, duplicated, phantom, hung, and the
// time to recover. The figures print as a table at the end; each is held to
// the thresholds below. KZ_CLUSTER_ROUNDS (default 1) gives the rounds that
// scripts/cluster-test runs in full.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "kzbroker_serve.h"
#include "kzobj.h"
#include "netns_cluster.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every client's KZ_TIMEOUT_MS here.
constexpr int kTimeoutMs = 5000;
// What must hold in every round (the done-when):
constexpr int kMaxLost = 0;        // acknowledged and missing
constexpr int kMaxDuplicated = 0;  // there more than once, or taken and still there
constexpr int kMaxPhantom = 0;     // there but never put
constexpr int kMaxFailedThere = 0; // reported failed, yet done
constexpr int kMaxHung = 0;        // a verb over kHungOver
constexpr int kMaxHalfMade = 0;    // a broker queue without its catalog entry
constexpr int kMaxRunLate = 0;     // a command run after its sender had given up
constexpr auto kHungOver = std::chrono::milliseconds(kTimeoutMs) + 1s;
// The client whose node list starts with the cut-off node: its timeout is
// the cluster's net_ticktime (10 s), since until the other nodes notice the
// cut none of them gives the catalog either, however the client tries
// (with 5 s, each KZCONN of the first 10 s fails on all three nodes). It is
// served again within twice its timeout.
constexpr int kCutClientTimeoutMs = 10000;
constexpr auto kServedAgainWithin = 2 * std::chrono::milliseconds(kCutClientTimeoutMs);
// The standby kzbroker serve answers within this once the active one is stopped.
// Three heartbeat intervals of kzbroker serve (5 s) and the command's own
// time, as docs/kzsc.md gives it; two seconds for that on a loaded machine.
constexpr auto kTakeoverWithin = 3 * 5s + 2s;
// No connection or channel of the slow link's clients is left after this.
constexpr auto kLeakSettle = 30s;

// The shapes of the rounds: a cut longer than the broker's detection
// (net_ticktime 10: 10 to 18 s), a slow link with one direction held and
// some packets dropped, a stop of the active command server past its
// senders' deadlines.
constexpr auto kBeforeCut = 3s;
constexpr auto kCutLength = 25s;
constexpr auto kAfterHeal = 5s;
constexpr auto kSlowDelay = 200ms;
constexpr int kSlowLossPercent = 5;
constexpr auto kSlowLength = 20s;
constexpr int kCommandWait = 3;  // seconds: kzsc -t for the commands sent to the stopped server
constexpr auto kPauseLength = 20s;
constexpr int kPrefill = 1000;   // messages the getter takes from

int rounds() {
  const char* v = std::getenv("KZ_CLUSTER_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 1;
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The lab for the whole program: the cluster and two kzbroker serve.
class Lab : public ::testing::Environment {
 public:
  static kztest::NetnsCluster& cluster() { return *self()->cluster_; }
  static kztest::ServeProcess& serve(size_t i) { return *self()->serves_[i]; }
  static const kztest::BrokerTarget& target() { return self()->target_; }

  void SetUp() override {
    self() = this;
    const auto t0 = Clock::now();
    // The lab's bridge joins only the test's own namespaces: a network
    // protected otherwise, where plain amqp:// beyond loopback may be used.
    ::setenv("KZ_AMQP_ALLOW_PLAIN", "1", 1);
    cluster_ = std::make_unique<kztest::NetnsCluster>();
    if (!cluster_->start()) FAIL() << cluster_->error();
    target_.address = cluster_->address(1);
    target_.management = cluster_->management_urls();
    target_.password_file = cluster_->password_file();
    target_.env = {"KZ_TIMEOUT_MS=" + std::to_string(kTimeoutMs)};
    for (int i = 0; i < 2; ++i) {
      serves_.push_back(std::make_unique<kztest::ServeProcess>(
          target_, logs_.path() + "/serve" + std::to_string(i + 1) + ".log"));
      if (!serves_.back()->start()) FAIL() << "kzbroker serve: " << serves_.back()->log();
    }
    std::printf("network and cluster of %zu nodes ready in %.1f s\n", cluster_->size(),
                seconds(Clock::now() - t0));
  }
  void TearDown() override;

 private:
  static Lab*& self() {
    static Lab* lab = nullptr;
    return lab;
  }
  std::unique_ptr<kztest::NetnsCluster> cluster_;
  kztest::BrokerTarget target_;
  kztest::TempDir logs_;
  std::vector<std::unique_ptr<kztest::ServeProcess>> serves_;
};

auto* const lab_env = ::testing::AddGlobalTestEnvironment(new Lab);
kztest::NetnsCluster& cluster() { return Lab::cluster(); }

// One line of the table.
struct Row {
  std::string scenario;
  int round = 0;
  int ops = 0, acked = 0, failed = 0, unknown = 0;
  int lost = 0, duplicated = 0, phantom = 0, failed_there = 0, hung = 0;
  double recover_s = 0;
  std::string note;
};
std::vector<Row>& table() {
  static std::vector<Row> rows;
  return rows;
}

void Lab::TearDown() {
  std::printf("\n%-34s %5s %6s %6s %6s %7s %5s %5s %7s %6s %5s %8s  %s\n", "scenario", "round",
              "ops", "acked", "failed", "unknown", "lost", "dup", "phantom", "f-there", "hung",
              "recover", "note");
  for (const Row& r : table())
    std::printf("%-34s %5d %6d %6d %6d %7d %5d %5d %7d %6d %5d %7.1fs  %s\n", r.scenario.c_str(),
                r.round, r.ops, r.acked, r.failed, r.unknown, r.lost, r.duplicated, r.phantom,
                r.failed_there, r.hung, r.recover_s, r.note.c_str());
  serves_.clear();
  cluster_.reset();
}

// Holds a row to the thresholds; the row goes into the table whatever it shows.
void check(const Row& r) {
  table().push_back(r);
  SCOPED_TRACE(r.scenario + " round " + std::to_string(r.round));
  EXPECT_LE(r.lost, kMaxLost) << "acknowledged and missing";
  EXPECT_LE(r.duplicated, kMaxDuplicated) << "duplicated";
  EXPECT_LE(r.phantom, kMaxPhantom) << "present but never put";
  EXPECT_LE(r.failed_there, kMaxFailedThere) << "reported failed, yet done";
  EXPECT_LE(r.hung, kMaxHung) << "verbs over KZ_TIMEOUT_MS + 1 s";
}

enum class Outcome { Acked, Failed, Unknown };
// A verb's reason code as an outcome: broken or timed out may have been done.
Outcome outcome_of(KZLONG rc) {
  if (rc == 0) return Outcome::Acked;
  if (rc == KZRC_CONNECTION_BROKEN || rc == KZRC_SERVER_TIMEOUT) return Outcome::Unknown;
  return Outcome::Failed;
}

// What one worker did: each message's outcome, every verb's time, and when
// each operation ended with what.
struct Log {
  std::mutex mu;
  std::map<std::string, Outcome> messages;
  std::vector<std::pair<Clock::time_point, Outcome>> ops;
  int hung = 0;
  Clock::duration longest{};

  // One verb, timed.
  KZLONG verb(const std::function<KZLONG()>& call) {
    const auto t0 = Clock::now();
    const KZLONG rc = call();
    const auto took = Clock::now() - t0;
    std::lock_guard lock(mu);
    longest = std::max(longest, took);
    if (took > kHungOver) ++hung;
    return rc;
  }
  void op(Outcome o, const std::vector<std::string>& texts) {
    std::lock_guard lock(mu);
    ops.emplace_back(Clock::now(), o);
    for (const std::string& t : texts) messages[t] = o;
  }
  // From the cut until the first acknowledged operation after the last one
  // that was not: how long this client was out.
  double recover_from(Clock::time_point cut) {
    std::lock_guard lock(mu);
    Clock::time_point last_bad{};
    for (const auto& [at, o] : ops)
      if (o != Outcome::Acked && at > cut) last_bad = at;
    if (last_bad == Clock::time_point{}) return 0;
    for (const auto& [at, o] : ops)
      if (o == Outcome::Acked && at > last_bad) return seconds(at - cut);
    return -1;  // never again
  }
};

void point_at(const std::string& address) {
  ::setenv("KZSERVER", address.c_str(), 1);
  ::setenv("KZ_AMQP_PASSWORD_FILE", cluster().password_file().c_str(), 1);
  ::setenv("KZ_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
}

// A quorum queue declared through node on alone, so that node leads it.
void declare_on(size_t on, const std::string& name) {
  kz::Status st;
  kz::broker::amqp::Secret password;
  ASSERT_TRUE(kz::broker::amqp::read_password_file(cluster().password_file(), password).ok());
  auto c = kztest::connect_to(cluster().single_address(on), password, st);
  ASSERT_TRUE(c) << st.text();
  kz::broker::amqp::QueueDeclaration d;
  d.name = name;
  d.kind = kz::broker::amqp::QueueKind::Quorum;
  st = c->declare(d);
  ASSERT_TRUE(st.ok()) << st.text();
}

// A client connection that reconnects after any failure, every verb timed in log.
class Client {
 public:
  Client(Log& log, std::string queue, KZLONG open_options)
      : log_(log), queue_(std::move(queue)), options_(open_options) {}
  ~Client() { o_.cleanup(); }
  // Connected and opened, or false (that attempt's verbs logged).
  bool ready() {
    if (open_) return true;
    o_.cleanup();
    o_ = kzobj();
    if (log_.verb([&] { return o_.conn("QM1"); }) != 0) return false;
    if (log_.verb([&] { return o_.open(queue_.c_str(), options_); }) != 0) return false;
    return open_ = true;
  }
  // After a failed verb: the connection is dropped and made again next time.
  void drop() { open_ = false; }
  kzobj& o() { return o_; }
  Log& log() { return log_; }

 private:
  Log& log_;
  std::string queue_;
  KZLONG options_;
  kzobj o_;
  bool open_ = false;
};

KZLONG put_one(Client& c, const std::string& text, bool syncpoint) {
  return c.log().verb([&] {
    c.o().pmd = kztest::md_persistent();
    KZPMO pmo = kztest::pmo_with(syncpoint ? KZPMO_SYNCPOINT : KZPMO_NO_SYNCPOINT);
    return c.o().put(&pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data()));
  });
}

KZLONG get_one(Client& c, std::string& text, bool syncpoint) {
  char buf[256];
  KZLONG len = 0;
  const KZLONG rc = c.log().verb([&] {
    KZGMO gmo = kztest::gmo_with(syncpoint ? KZGMO_SYNCPOINT : KZGMO_NO_SYNCPOINT);
    return c.o().get(&gmo, sizeof buf, buf, &len);
  });
  text.assign(buf, rc == 0 ? static_cast<size_t>(len) : 0);
  return rc;
}

// Puts until stop: one persistent message outside syncpoint, or units of
// kUnit under syncpoint, each unit's outcome that of its commit.
void putter(Log& log, const std::string& queue, bool syncpoint, const std::atomic<bool>& stop) {
  constexpr int kUnit = 5;
  Client c(log, queue, KZOO_OUTPUT);
  for (int n = 0; !stop;) {
    if (!c.ready()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::vector<std::string> texts;
    Outcome o = Outcome::Acked;
    for (int k = 0; k < (syncpoint ? kUnit : 1) && o == Outcome::Acked; ++k) {
      texts.push_back(queue + "." + std::to_string(n++));
      const KZLONG rc = put_one(c, texts.back(), syncpoint);
      // Under syncpoint, a put that fails backs the unit out: nothing of it is done.
      if (rc != 0) o = syncpoint ? Outcome::Failed : outcome_of(rc);
    }
    if (syncpoint && o == Outcome::Acked) o = outcome_of(log.verb([&] { return c.o().commit(); }));
    if (syncpoint && o == Outcome::Failed) log.verb([&] { return c.o().rollback(); });
    log.op(o, texts);
    if (o != Outcome::Acked) c.drop();
    std::this_thread::sleep_for(5ms);  // a steady load that two processors bear
  }
}

// What the getter took: each message with its commit's outcome.
void getter(Log& log, const std::string& queue, const std::atomic<bool>& stop) {
  Client c(log, queue, KZOO_INPUT_SHARED);
  while (!stop) {
    if (!c.ready()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::string text;
    const KZLONG rc = get_one(c, text, true);
    if (rc == KZRC_NO_MSG_AVAILABLE) break;
    if (rc != 0) {
      log.op(Outcome::Failed, {});  // nothing taken
      c.drop();
      continue;
    }
    const Outcome o = outcome_of(log.verb([&] { return c.o().commit(); }));
    log.op(o, {text});
    if (o != Outcome::Acked) c.drop();
    std::this_thread::sleep_for(30ms);
  }
}

// Every message of a queue, taken, counted by text.
std::map<std::string, int> drain(const std::string& queue) {
  std::map<std::string, int> seen;
  kzobj o;
  EXPECT_EQ(o.conn("QM1"), 0);
  EXPECT_EQ(o.open(queue.c_str(), KZOO_INPUT_SHARED), 0);
  char buf[256];
  KZLONG len = 0, rc;
  KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
  while ((rc = o.get(&gmo, sizeof buf, buf, &len)) == 0) ++seen[std::string(buf, len)];
  EXPECT_EQ(rc, KZRC_NO_MSG_AVAILABLE);
  o.cleanup();
  return seen;
}

// The put checker: what each put was told against what the queue holds.
Row check_puts(const std::string& scenario, int round, Log& log, const std::string& queue) {
  Row r{scenario, round};
  const auto seen = drain(queue);
  for (const auto& [at, o] : log.ops) {
    ++r.ops;
    (o == Outcome::Acked ? r.acked : o == Outcome::Failed ? r.failed : r.unknown)++;
  }
  for (const auto& [text, o] : log.messages) {
    auto it = seen.find(text);
    if (o == Outcome::Acked && it == seen.end()) ++r.lost;
    if (o == Outcome::Failed && it != seen.end()) ++r.failed_there;
  }
  for (const auto& [text, count] : seen) {
    if (count > 1) ++r.duplicated;
    if (!log.messages.count(text)) ++r.phantom;
  }
  r.hung = log.hung;
  return r;
}

// The get checker: a message taken and committed must be gone, one not
// committed (failed) still there, and none lost without a get that took it.
Row check_gets(const std::string& scenario, int round, Log& log, const std::string& queue,
               const std::set<std::string>& put) {
  Row r{scenario, round};
  const auto seen = drain(queue);
  for (const auto& [at, o] : log.ops) {
    ++r.ops;
    (o == Outcome::Acked ? r.acked : o == Outcome::Failed ? r.failed : r.unknown)++;
  }
  for (const std::string& text : put) {
    auto got = log.messages.find(text);
    auto it = seen.find(text);
    const bool there = it != seen.end();
    if (!there && (got == log.messages.end() || got->second == Outcome::Failed)) ++r.lost;
    if (there && got != log.messages.end() && got->second == Outcome::Acked) ++r.duplicated;
    if (there && it->second > 1) ++r.duplicated;
  }
  for (const auto& [text, count] : seen)
    if (!put.count(text)) ++r.phantom;
  r.hung = log.hung;
  return r;
}

// kzsc, one command on QM1 through the node list given: its exit code and output.
struct Sent {
  std::string command;
  int rc = -1;
  std::string out;
  double took = 0;
};
Sent kzsc(const std::string& address, const std::string& command, int wait_s) {
  Sent s{command};
  const auto t0 = Clock::now();
  kztest::Process p({KZSC_BINARY, "QM1", command, "-t", std::to_string(wait_s)},
                    kztest::Launch{.env = {"KZSERVER=" + address,
                                           "KZ_AMQP_PASSWORD_FILE=" + cluster().password_file(),
                                           "KZ_TIMEOUT_MS=" + std::to_string(kTimeoutMs)},
                                   .err = ""});
  if (p.read_all(s.out, std::chrono::seconds(3 * wait_s + 30)))
    s.rc = p.wait_exit(std::chrono::seconds(5));
  s.took = seconds(Clock::now() - t0);
  return s;
}
// The queue a "DEFINE QUEUE(NAME) ..." names.
std::string defined_name(const std::string& command) {
  const size_t open = command.find('('), close = command.find(')');
  return command.substr(open + 1, close - open - 1);
}
bool no_reply(const Sent& s) { return s.out.find("no reply arrived in time") != std::string::npos; }

// Whether the broker has a queue of that name (asked of a node that serves).
bool broker_has(const std::string& queue) {
  kz::Status st;
  kz::broker::amqp::Secret password;
  kz::broker::amqp::read_password_file(cluster().password_file(), password);
  auto c = kztest::connect_to(cluster().address(0), password, st);
  if (!c) return false;
  kz::broker::amqp::QueueInfo info;
  return c->inspect(queue, info).ok();
}

// A broker queue the catalog does not show whole: DISPLAY finds none, or
// shows it with an empty CREATED().
bool half_made(const std::string& queue, std::string* why) {
  if (!broker_has(queue)) return false;
  const Sent d = kzsc(cluster().address(0), "DISPLAY QUEUE(" + queue + ") CREATED", 10);
  *why = d.out;
  return d.out.find("QUEUE(" + queue + ")") == std::string::npos ||
         d.out.find("CREATED()") != std::string::npos;
}

// Sends DEFINEs one after another until stop, each its outcome.
void definer(const std::string& prefix, std::vector<Sent>& sent, const std::atomic<bool>& stop) {
  for (int k = 0; !stop; ++k) {
    sent.push_back(kzsc(cluster().address(1), "DEFINE QUEUE(" + prefix + std::to_string(k) + ") TYPE(LOCAL)",
                        kTimeoutMs / 1000));
    std::this_thread::sleep_for(1500ms);
  }
}

// Waits, after a heal, until the cut-off node is back in the cluster and
// serves again.
void await_healed() {
  ASSERT_TRUE(cluster().await_whole(180s)) << cluster().error();
}

// The queue leader cut off from the other nodes for kCutLength while
// clients put (with and without syncpoint) and get under syncpoint on the
// majority side, DEFINEs go to kzbroker serve, and a client whose node list
// starts with the cut-off node tries to be served. One cut, all scenarios
// side by side, the node cut going round the three.
TEST(Partition, LeaderCutOff) {
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t victim = static_cast<size_t>(round) % cluster().size();
    const size_t other = (victim + 1) % cluster().size();
    const std::string r = std::to_string(round);
    const std::string qns = "PART.PUT." + r, qsp = "PART.PUTSP." + r, qget = "PART.GET." + r,
                      qcut = "PART.CUTNODE." + r;
    for (const std::string& q : {qns, qsp, qget, qcut}) declare_on(victim, q);
    ASSERT_EQ(cluster().leader_of(qns, other), victim);
    point_at(cluster().address(other));

    std::set<std::string> prefilled;
    {
      kzobj o;
      ASSERT_EQ(o.conn("QM1"), 0);
      ASSERT_EQ(o.open(qget.c_str(), KZOO_OUTPUT), 0);
      for (int i = 0; i < kPrefill; ++i) {
        const std::string text = qget + "." + std::to_string(i);
        o.pmd = kztest::md_persistent();
        KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
        ASSERT_EQ(o.put(&pmo, static_cast<KZLONG>(text.size()), const_cast<char*>(text.data())), 0);
        prefilled.insert(text);
      }
      o.cleanup();
    }

    Log puts, sync_puts, gets;
    std::vector<Sent> defines;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    workers.emplace_back([&] { putter(puts, qns, false, stop); });
    workers.emplace_back([&] { putter(sync_puts, qsp, true, stop); });
    workers.emplace_back([&] { getter(gets, qget, stop); });
    workers.emplace_back([&] { definer("PART.DEF." + r + ".", defines, stop); });

    std::this_thread::sleep_for(kBeforeCut);
    const auto cut_at = Clock::now();
    ASSERT_TRUE(cluster().lab().cut(victim)) << cluster().lab().error();
    // The client on the cut-off node, in a process of its own (its own KZSERVER).
    std::string cut_out;
    std::thread cut_client([&] {
      kztest::Process p({CUT_NODE_CLIENT, qcut, std::to_string(60000)},
                        kztest::Launch{.env = {"KZSERVER=" + cluster().address(victim),
                                               "KZ_TIMEOUT_MS=" + std::to_string(kCutClientTimeoutMs)},
                                       .err = ""});
      p.read_all(cut_out, 90s);
      p.wait_exit(5s);
    });
    std::this_thread::sleep_for(kCutLength);
    const bool healed = cluster().lab().heal(victim);
    const auto heal_at = Clock::now();
    std::this_thread::sleep_for(kAfterHeal);
    stop = true;
    for (auto& w : workers) w.join();
    cut_client.join();
    ASSERT_TRUE(healed) << cluster().lab().error();
    await_healed();
    const double healed_s = seconds(Clock::now() - heal_at);

    Row p = check_puts("leader cut off: puts", round, puts, qns);
    p.recover_s = puts.recover_from(cut_at);
    Row s = check_puts("leader cut off: puts under syncpoint", round, sync_puts, qsp);
    s.recover_s = sync_puts.recover_from(cut_at);
    Row g = check_gets("leader cut off: gets under syncpoint", round, gets, qget, prefilled);
    g.recover_s = gets.recover_from(cut_at);
    for (Row* row : {&p, &s, &g}) {
      row->note = "node " + std::to_string(victim + 1) + " cut " +
                  std::to_string(static_cast<int>(seconds(kCutLength))) + " s; whole again " +
                  std::to_string(static_cast<int>(healed_s)) + " s after the heal";
      check(*row);
    }

    // The commands: a DEFINE acknowledged must have made its queue whole,
    // and none may leave half a queue.
    Row c{"commands during the cut (DEFINE)", round};
    int half = 0, acked_missing = 0, longest_ms = 0;
    for (const Sent& d : defines) {
      ++c.ops;
      const std::string name = defined_name(d.command);
      if (d.rc == 0) ++c.acked;
      else if (no_reply(d) || d.rc < 0) ++c.unknown;
      else ++c.failed;
      longest_ms = std::max(longest_ms, static_cast<int>(d.took * 1000));
      std::string why;
      if (half_made(name, &why)) {
        ++half;
        std::string said;
        for (size_t i = 0; i < 2; ++i) {
          std::istringstream log(Lab::serve(i).log());
          for (std::string line; std::getline(log, line);)
            if (line.find(name) != std::string::npos) said += "serve " + std::to_string(i + 1) + ": " + line + "\n";
        }
        ADD_FAILURE() << name << " is half made (" << d.out << "); DISPLAY: " << why << said;
      }
      if (d.rc == 0 && !broker_has(name)) ++acked_missing;
    }
    c.lost = acked_missing;
    c.note = std::to_string(half) + " half-made queues; longest kzsc " +
             std::to_string(longest_ms) + " ms";
    check(c);
    EXPECT_LE(half, kMaxHalfMade) << "half-made queues";

    // The client whose list starts with the cut-off node.
    Row k{"client on the cut-off node", round};
    double served_ms = -1;
    std::istringstream lines(cut_out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string word, verb;
      long rc = 0, ms = 0;
      if (f >> word && word == "verb" && f >> verb >> rc >> ms) {
        ++k.ops;
        (rc == 0 ? k.acked : outcome_of(rc) == Outcome::Unknown ? k.unknown : k.failed)++;
        if (std::chrono::milliseconds(ms) > std::chrono::milliseconds(kCutClientTimeoutMs) + 1s) ++k.hung;
      } else if (word == "served") {
        f >> served_ms;
      }
    }
    k.recover_s = served_ms / 1000;
    k.note = served_ms < 0 ? "never served within 60 s" : "served again after the cut";
    check(k);
    EXPECT_GE(served_ms, 0) << cut_out;
    const double within_ms = std::chrono::duration<double, std::milli>(kServedAgainWithin).count();
    EXPECT_LE(served_ms, within_ms)
        << "time until a client whose list starts with the cut-off node is served again\n"
        << cut_out;
  }
}

// Connections and channels the node holds from the relay's address.
std::pair<int, int> held_from(size_t node, const std::string& address) {
  std::string out;
  cluster().ctl(node, {"list_connections", "-p", cluster().vhost(), "--quiet", "--no-table-headers",
                       "peer_host", "channels"},
                &out);
  std::istringstream lines(out);
  int connections = 0, channels = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string host;
    int n = 0;
    if (f >> host >> n && host == address) {
      ++connections;
      channels += n;
    }
  }
  return {connections, channels};
}

// A slow link: what a node sends its clients held kSlowDelay, and one packet
// in twenty of it dropped, while clients connect, put, get and disconnect;
// afterwards the node holds no connection or channel of theirs.
TEST(Partition, SlowLinkLeavesNothingBehind) {
  constexpr int kClients = 4;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t node = static_cast<size_t>(round) % cluster().size();
    const std::string queue = "PART.SLOW." + std::to_string(round);
    declare_on(node, queue);
    kztest::DelayRelay relay(kztest::NetLab::node_ip(node), kztest::NetnsCluster::kAmqpPort,
                             kztest::NetLab::relay_ip(), kSlowDelay);
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(cluster().lab().lose(node, kztest::NetLab::relay_ip(), kSlowLossPercent))
        << cluster().lab().error();
    point_at("amqp://" + cluster().user() + "@127.0.0.1:" + std::to_string(relay.port()) + "/" +
             cluster().vhost());
    Log log;
    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kClients; ++w)
      workers.emplace_back([&, w] {
        for (int n = 0; !stop; ++n) {
          Client c(log, queue, KZOO_OUTPUT | KZOO_INPUT_SHARED);
          if (!c.ready()) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          ++sessions;
          const std::string text = queue + "." + std::to_string(w) + "." + std::to_string(n);
          const KZLONG rc = put_one(c, text, false);
          log.op(outcome_of(rc), {text});
          log.verb([&] { return c.o().close(KZCO_NONE); });
          log.verb([&] { return c.o().disc(); });
        }
      });
    std::this_thread::sleep_for(kSlowLength);
    stop = true;
    for (auto& w : workers) w.join();
    ASSERT_TRUE(cluster().lab().clear_loss(node)) << cluster().lab().error();
    point_at(cluster().address(0));
    const auto t0 = Clock::now();
    std::pair<int, int> left;
    while ((left = held_from(node, kztest::NetLab::relay_ip())) != std::pair<int, int>{0, 0} &&
           Clock::now() - t0 < kLeakSettle)
      std::this_thread::sleep_for(500ms);
    relay.stop();
    Row r = check_puts("slow link (200 ms one way, 5% lost)", round, log, queue);
    r.recover_s = seconds(Clock::now() - t0);
    r.note = std::to_string(sessions.load()) + " sessions; left on the node: " +
             std::to_string(left.first) + " connections, " + std::to_string(left.second) +
             " channels";
    check(r);
    EXPECT_EQ(left.first, 0) << "connections left behind";
    EXPECT_EQ(left.second, 0) << "channels left behind";
  }
}

// Which kzbroker serve answers commands now: the one whose count of
// answered commands a PING raises.
size_t active_serve() {
  const size_t before[2] = {Lab::serve(0).answered(), Lab::serve(1).answered()};
  kzsc(cluster().address(0), "PING QMGR", 10);
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms))
    for (size_t s = 0; s < 2; ++s)
      if (Lab::serve(s).answered() > before[s]) return s;
  return 2;
}

// The active kzbroker serve stopped (SIGSTOP) past its senders' deadlines:
// none of the commands they gave up on may run once it goes on, and the
// standby answers new commands within kTakeoverWithin.
TEST(Partition, PausedCommandServer) {
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string probe = "PART.CHECK." + std::to_string(round);
    const Sent first = kzsc(cluster().address(0), "DEFINE QUEUE(" + probe + ") TYPE(LOCAL)", 10);
    ASSERT_EQ(first.rc, 0) << first.out;
    ASSERT_TRUE(broker_has(probe)) << "a DEFINE answered but no broker queue: " << first.out;
    const size_t active = active_serve();
    ASSERT_LT(active, 2u) << "no kzbroker serve answers";
    const pid_t pid = Lab::serve(active).pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSTOP);
    const auto stopped_at = Clock::now();
    const std::string prefix = "PART.LATE." + std::to_string(round) + ".";
    std::vector<Sent> sent;
    double answered_after = -1;
    for (int k = 0; Clock::now() - stopped_at < kPauseLength; ++k) {
      sent.push_back(kzsc(cluster().address(0), "DEFINE QUEUE(" + prefix + std::to_string(k) + ") TYPE(LOCAL)",
                          kCommandWait));
      if (sent.back().rc == 0 && answered_after < 0)
        answered_after = seconds(Clock::now() - stopped_at);
    }
    const size_t ran_before = Lab::serve(active).answered();
    ::kill(pid, SIGCONT);
    // Long enough for the stopped one to run what it still holds.
    std::this_thread::sleep_for(5s);
    const size_t ran_after = Lab::serve(active).answered() - ran_before;
    ASSERT_TRUE(broker_has(kz::broker::amqp::kCatalogLock)) << "the check cannot see the broker's queues";
    Row r{"active command server stopped", round};
    int run_late = 0;
    for (const Sent& s : sent) {
      ++r.ops;
      const std::string name = defined_name(s.command);
      if (s.rc == 0) {
        ++r.acked;
        if (!broker_has(name)) ++r.lost;
      } else {
        (no_reply(s) ? r.unknown : r.failed)++;
        if (broker_has(name)) ++run_late;
      }
      if (s.took > 2 * kCommandWait + 1.0) ++r.hung;
    }
    r.recover_s = answered_after;
    r.note = std::to_string(run_late) + " commands run after their senders gave up (the stopped " +
             "instance answered " + std::to_string(ran_after) + " once it went on); " +
             (answered_after < 0 ? "the standby answered none while it was stopped"
                                 : "the standby answered");
    check(r);
    EXPECT_LE(run_late, kMaxRunLate) << "commands run after their deadline";
    EXPECT_GE(answered_after, 0) << "the standby never took over";
    EXPECT_LE(answered_after, seconds(kTakeoverWithin)) << "the standby took over late";
  }
}

}  // namespace
