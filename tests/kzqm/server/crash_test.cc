// kzqm killed with SIGKILL while many clients put persistent messages under
// syncpoint, others get them under syncpoint, and others define queues, then
// restarted on the same data directory: whatever the server confirmed is
// there exactly once (a confirmed get: gone), whatever it never made durable
// is not, and what was in flight at the kill went one way or the other as a
// whole. Stopped cleanly among committers instead, it leaves nothing in
// doubt: every commit it took is written and answered. KZ_CRASH_ROUNDS sets
// the rounds (3 by default), KZ_CRASH_SEED the seed; scripts/crash-test runs
// many.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kzic.h"
#include "process.h"
#include "raw_exchange.h"
#include "records.h"

namespace {

using kztest::Kzqm;

// The queue manager under test and the queue its putters fill.
constexpr const char* kQmgr = "QMCRASH";
constexpr const char* kQueue = "CRASH.MSGS";
// Enough committers that their commits share transactions.
constexpr int kPutters = 12;
constexpr int kGetters = 4;
constexpr int kDefiners = 2;
constexpr int kMaxBody = 4096;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Set just before the kill: a verb that fails while it is false is a fault
// of its own, not a consequence of the crash.
std::atomic<bool> g_killed{false};

// A message body names its round, client and sequence number; the filler
// after them is derived from the three, so damaged data shows.
std::string body(uint64_t round, int client, int64_t seq, size_t size) {
  std::string b = "R" + std::to_string(round) + " C" + std::to_string(client) + " S" +
                  std::to_string(seq) + " ";
  for (size_t i = b.size(); i < size; ++i)
    b += static_cast<char>('a' + (client * 31 + seq * 7 + static_cast<int64_t>(i)) % 26);
  return b;
}

// How a unit of work (or a put outside syncpoint) ended, as its client saw it.
enum class Fate {
  Committed,  // KZCMIT (or the put outside syncpoint) returned OK: there once
  Absent,     // backed out, or the server died before the commit was asked: gone
  InDoubt,    // the commit (or the put) was in flight at the kill: all or none
};

// A connection with kQueue open, closed and ended however the caller leaves.
class QueueConnection {
 public:
  QueueConnection(const std::string& qm, KZLONG options) {
    KZCHAR qmname[49] = {};
    std::memcpy(qmname, qm.data(), std::min(qm.size(), size_t{48}));
    KZLONG cc = 0;
    KZCONN(qmname, &hc_, &cc, &reason_);
    if (reason_ != KZRC_NONE) {
      failed_ = "KZCONN";
      return;
    }
    connected_ = true;
    KZOD od = kztest::od_for(kQueue);
    KZOPEN(hc_, &od, options, &h_, &cc, &reason_);
    if (reason_ != KZRC_NONE) failed_ = "KZOPEN";
  }
  QueueConnection(const QueueConnection&) = delete;
  QueueConnection& operator=(const QueueConnection&) = delete;
  ~QueueConnection() {
    KZLONG cc = 0, rc = 0;
    if (failed_ == nullptr) KZCLOSE(hc_, &h_, KZCO_NONE, &cc, &rc);
    if (connected_) KZDISC(&hc_, &cc, &rc);
  }

  // The verb that failed while opening (null when open) and its reason.
  const char* failed() const { return failed_; }
  KZLONG reason() const { return reason_; }
  KZHCONN hconn() const { return hc_; }
  KZHOBJ hobj() const { return h_; }

 private:
  KZHCONN hc_ = -1;
  KZHOBJ h_ = -1;
  KZLONG reason_ = KZRC_NONE;
  const char* failed_ = nullptr;
  bool connected_ = false;
};

struct Unit {
  int64_t first = 0;
  int64_t count = 0;
  Fate fate = Fate::Absent;
};

// One client connection that puts persistent messages on kQueue until the
// server goes away: units of 1 to 5 puts, mostly committed, some backed out,
// some single puts outside syncpoint.
class Putter {
 public:
  Putter(const std::string& qm, uint64_t round, int id, uint64_t seed)
      : qm_(qm), round_(round), id_(id), rng_(seed) {}

  void run() {
    QueueConnection c(qm_, KZOO_OUTPUT);
    if (c.failed()) note(c.failed(), c.reason());
    KZLONG rc = c.reason();
    while (rc == KZRC_NONE) {
      rc = one_unit(c.hconn(), c.hobj());
      if (rc == KZRC_NONE) ready = true;
    }
  }

  std::vector<Unit> units;
  std::string fault;  // a failure seen while the server was alive
  std::atomic<bool> ready{false};
  int id() const { return id_; }

 private:
  KZLONG one_unit(KZHCONN hc, KZHOBJ h) {
    const bool outside = rng_() % 10 == 0;
    const int puts = outside ? 1 : 1 + static_cast<int>(rng_() % 5);
    Unit u{next_seq_, 0, Fate::Absent};
    KZLONG cc = 0, rc = 0;
    for (int i = 0; i < puts && rc == KZRC_NONE; ++i) {
      const int64_t seq = next_seq_++;
      std::string b = body(round_, id_, seq, 24 + rng_() % (kMaxBody - 24));
      KZMD md = kztest::md_fresh();
      md.MsgType = KZMT_DATAGRAM;
      md.Expiry = KZEI_UNLIMITED;
      md.Priority = KZPRI_AS_Q_DEF;
      md.Persistence = KZPER_PERSISTENT;
      KZPMO pmo = kztest::pmo_with(outside ? KZPMO_NO_SYNCPOINT : KZPMO_SYNCPOINT);
      KZPUT(hc, h, &md, &pmo, static_cast<KZLONG>(b.size()), b.data(), &cc, &rc);
      ++u.count;
      if (rc != KZRC_NONE) {
        // Under syncpoint nothing of the unit was committed; outside it the
        // put may have been stored before the answer was lost.
        u.fate = outside ? Fate::InDoubt : Fate::Absent;
        note("KZPUT", rc);
        units.push_back(u);
        return rc;
      }
    }
    if (outside) {
      u.fate = Fate::Committed;
    } else if (rng_() % 8 == 0) {
      KZBACK(hc, &cc, &rc);
      u.fate = Fate::Absent;
      if (rc != KZRC_NONE) note("KZBACK", rc);
    } else {
      KZCMIT(hc, &cc, &rc);
      u.fate = rc == KZRC_NONE ? Fate::Committed : Fate::InDoubt;
      if (rc != KZRC_NONE) note("KZCMIT", rc);
    }
    units.push_back(u);
    return rc;
  }

  void note(const char* verb, KZLONG rc) {
    if (!g_killed && fault.empty())
      fault = "client " + std::to_string(id_) + ": " + verb + " failed with reason " +
              std::to_string(rc) + " before the kill";
  }

  std::string qm_;
  uint64_t round_;
  int id_;
  std::mt19937_64 rng_;
  int64_t next_seq_ = 1;
};

// What a queue defined by the crash test looks like, derived from its
// number so that the check after the restart knows every attribute.
struct Definition {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string command;
};

Definition definition(uint64_t round, int definer, int n) {
  Definition d;
  d.name = "CRASH.DEF.R" + std::to_string(round) + ".D" + std::to_string(definer) + ".N" +
           std::to_string(n);
  const std::string descr =
      "'crash r" + std::to_string(round) + " d" + std::to_string(definer) + " n" + std::to_string(n) + "'";
  d.attrs = {{"DESCR", descr}, {"PUT", n % 2 ? "DISABLED" : "ENABLED"},
             {"PERSIST", n % 5 ? "NO" : "YES"}};
  switch (n % 3) {
    case 0:
      d.attrs["TYPE"] = "LOCAL";
      d.attrs["MAXDEPTH"] = std::to_string(1000 + n);
      d.attrs["MAXMSGLEN"] = std::to_string(2000 + n);
      break;
    case 1:
      d.attrs["TYPE"] = "MODEL";
      d.attrs["MAXDEPTH"] = std::to_string(3000 + n);
      d.attrs["DEFTYPE"] = "PERMANENT";
      break;
    default:
      d.attrs["TYPE"] = "ALIAS";
      d.attrs["TARGET"] = kQueue;
  }
  d.command = "DEFINE QUEUE(" + d.name + ")";
  for (const auto& [k, v] : d.attrs) d.command += " " + k + "(" + v + ")";
  return d;
}

struct DefineAttempt {
  int n = 0;
  Fate fate = Fate::Absent;
};

// One client that defines new queues through the command queue until the
// server goes away.
class Definer {
 public:
  Definer(const std::string& qm, uint64_t round, int id) : qm_(qm), round_(round), id_(id) {}

  void run() {
    for (int n = 1;; ++n) {
      kztest::ExchangeResult r = kztest::run_exchange(qm_, definition(round_, id_, n).command);
      if (r.failed.empty()) {
        const bool defined = !r.lines.empty() && r.lines[0].rfind("KZS0020I", 0) == 0;
        attempts.push_back({n, defined ? Fate::Committed : Fate::Absent});
        if (!defined && fault.empty())
          fault = "definer " + std::to_string(id_) + ": DEFINE answered " +
                  (r.lines.empty() ? std::string("nothing") : r.lines[0]);
        if (!defined) return;
        ready = true;
        continue;
      }
      // Refused before the request was put: never run. Failed at the put or
      // while waiting for the reply: it may have run.
      const bool sent = r.failed == "KZPUT" || r.failed == "KZGET";
      attempts.push_back({n, sent ? Fate::InDoubt : Fate::Absent});
      if (!g_killed && fault.empty())
        fault = "definer " + std::to_string(id_) + ": " + r.failed + " failed with reason " +
                std::to_string(r.reason) + " before the kill";
      return;
    }
  }

  std::vector<DefineAttempt> attempts;
  std::string fault;
  std::atomic<bool> ready{false};
  int id() const { return id_; }

 private:
  std::string qm_;
  uint64_t round_;
  int id_;
};

// What the checks covered, for the summary line.
struct Tally {
  uint64_t rounds = 0;
  uint64_t committed_msgs = 0, absent_msgs = 0, doubt_units = 0, doubt_units_kept = 0;
  uint64_t got_msgs = 0;  // got under syncpoint and committed or in flight
  uint64_t confirmed_defs = 0, absent_defs = 0, doubt_defs = 0, doubt_defs_kept = 0;
};

// A message got back after the restart: whose, which, and whether its data
// is what that client put.
struct Got {
  uint64_t round = 0;
  int client = -1;
  int64_t seq = 0;
  bool intact = false;
};

Got parse_got(const std::string& data) {
  Got g;
  unsigned long long round = 0;
  int client = -1;
  long long seq = 0;
  if (std::sscanf(data.c_str(), "R%llu C%d S%lld ", &round, &client, &seq) != 3) return g;
  g.round = round;
  g.client = client;
  g.seq = seq;
  g.intact = body(round, client, seq, data.size()) == data;
  return g;
}

// One client connection that takes messages off kQueue under syncpoint
// until the server goes away: units of 1 to 3 gets, mostly committed, some
// backed out. What it got, and how each unit ended, goes to got.
class Getter {
 public:
  Getter(const std::string& qm, int id, uint64_t seed) : qm_(qm), id_(id), rng_(seed) {}

  void run() {
    QueueConnection c(qm_, KZOO_INPUT_SHARED);
    if (c.failed()) note(c.failed(), c.reason());
    KZLONG rc = c.reason();
    while (rc == KZRC_NONE) {
      rc = one_unit(c.hconn(), c.hobj());
      if (rc == KZRC_NONE) ready = true;
    }
  }

  // Each message got (its body's client and sequence number) and its unit's fate.
  std::vector<std::pair<std::pair<int, int64_t>, Fate>> got;
  std::string fault;
  std::atomic<bool> ready{false};

 private:
  KZLONG one_unit(KZHCONN hc, KZHOBJ h) {
    const int gets = 1 + static_cast<int>(rng_() % 3);
    std::vector<std::pair<int, int64_t>> unit;
    KZLONG cc = 0, rc = 0;
    static thread_local char buf[kMaxBody + 1];
    for (int i = 0; i < gets; ++i) {
      KZMD md = kztest::md_fresh();
      KZGMO gmo = kztest::gmo_with(KZGMO_SYNCPOINT, 5);
      gmo.Options |= KZGMO_WAIT;
      KZLONG len = 0;
      KZGET(hc, h, &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
      if (rc == KZRC_NO_MSG_AVAILABLE) break;
      if (rc != KZRC_NONE) {
        // Nothing of an uncommitted unit was taken.
        for (const auto& k : unit) got.push_back({k, Fate::Absent});
        note("KZGET", rc);
        return rc;
      }
      Got g = parse_got(std::string(buf, static_cast<size_t>(len)));
      if (!g.intact && fault.empty()) fault = "getter " + std::to_string(id_) + ": damaged message";
      unit.push_back({g.client, g.seq});
    }
    Fate fate = Fate::Committed;
    if (rng_() % 8 == 0) {
      KZBACK(hc, &cc, &rc);
      fate = Fate::Absent;
      if (rc != KZRC_NONE) note("KZBACK", rc);
    } else {
      KZCMIT(hc, &cc, &rc);
      fate = rc == KZRC_NONE ? Fate::Committed : Fate::InDoubt;
      if (rc != KZRC_NONE) note("KZCMIT", rc);
    }
    for (const auto& k : unit) got.push_back({k, fate});
    return rc;
  }

  void note(const char* verb, KZLONG rc) {
    if (!g_killed && fault.empty())
      fault = "getter " + std::to_string(id_) + ": " + verb + " failed with reason " +
              std::to_string(rc) + " before the kill";
  }

  std::string qm_;
  int id_;
  std::mt19937_64 rng_;
};

// Takes every message off kQueue, in queue order.
std::vector<std::string> drain(const std::string& qm, std::string& error) {
  std::vector<std::string> out;
  QueueConnection c(qm, KZOO_INPUT_EXCLUSIVE);
  if (c.failed())
    error = std::string(c.failed()) + " after the restart: reason " + std::to_string(c.reason());
  static char buf[kMaxBody + 1];
  for (KZLONG cc = 0, rc = c.reason(); rc == KZRC_NONE;) {
    KZMD md = kztest::md_fresh();
    KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
    KZLONG len = 0;
    KZGET(c.hconn(), c.hobj(), &md, &gmo, sizeof buf, buf, &len, &cc, &rc);
    if (rc == KZRC_NONE) {
      out.emplace_back(buf, static_cast<size_t>(len));
      if (md.Persistence != KZPER_PERSISTENT) error = "a message came back not persistent";
    } else if (rc != KZRC_NO_MSG_AVAILABLE) {
      error = "KZGET after the restart: reason " + std::to_string(rc);
    }
  }
  return out;
}

// Every queue that matches the pattern, with its displayed attributes.
std::map<std::string, std::vector<std::map<std::string, std::string>>> display(
    const std::string& qm, const std::string& pattern, std::string& error) {
  std::map<std::string, std::vector<std::map<std::string, std::string>>> out;
  kztest::ExchangeResult r = kztest::run_exchange(qm, "DISPLAY QUEUE(" + pattern + ") ALL");
  if (!r.failed.empty() || r.lines.empty()) {
    error = "DISPLAY after the restart failed at " + r.failed;
    return out;
  }
  static const std::regex attr(R"(([A-Z]+)\(([^)]*)\))");
  size_t shown = 0;
  for (const std::string& line : r.lines) {
    if (line.rfind("QUEUE(", 0) != 0) continue;
    ++shown;
    std::map<std::string, std::string> attrs;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), attr); it != std::sregex_iterator();
         ++it)
      attrs[(*it)[1]] = (*it)[2];
    out[attrs["QUEUE"]].push_back(std::move(attrs));
  }
  const std::string last = r.lines.back();
  if (last.rfind("KZS0019I " + std::to_string(shown) + " object", 0) != 0)
    error = "DISPLAY shows " + std::to_string(shown) + " queues but ends with " + last;
  return out;
}

class KzqmCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qm_.start()) << qm_.log();
    kztest::ExchangeResult r = kztest::run_exchange(
        kQmgr, std::string("DEFINE QUEUE(") + kQueue + ") TYPE(LOCAL) MAXDEPTH(999999999)");
    ASSERT_TRUE(r.failed.empty() && !r.lines.empty() && r.lines[0].rfind("KZS0020I", 0) == 0)
        << r.failed << (r.lines.empty() ? "" : r.lines[0]);
  }

  // Runs the clients, kills the server after kill_ms, restarts it. clean
  // stops it with SIGTERM instead, and runs no definers.
  void crash_round(uint64_t round, uint64_t seed, int kill_ms, bool clean = false) {
    std::vector<std::unique_ptr<Putter>> putters;
    std::vector<std::unique_ptr<Getter>> getters;
    std::vector<std::unique_ptr<Definer>> definers;
    for (int i = 0; i < kPutters; ++i)
      putters.push_back(std::make_unique<Putter>(kQmgr, round, i, seed * 1000 + i));
    for (int i = 0; i < kGetters; ++i)
      getters.push_back(std::make_unique<Getter>(kQmgr, i, seed * 1000 + 500 + i));
    for (int i = 0; i < (clean ? 0 : kDefiners); ++i)
      definers.push_back(std::make_unique<Definer>(kQmgr, round, i));
    g_killed = false;
    std::vector<std::thread> threads;
    for (auto& p : putters) threads.emplace_back([&p] { p->run(); });
    for (auto& g : getters) threads.emplace_back([&g] { g->run(); });
    for (auto& d : definers) threads.emplace_back([&d] { d->run(); });
    // The clock starts once every client has done some work, so that the
    // kill falls among them rather than before them.
    auto busy = [&] {
      for (auto& p : putters)
        if (!p->ready) return false;
      for (auto& g : getters)
        if (!g->ready) return false;
      for (auto& d : definers)
        if (!d->ready) return false;
      return true;
    };
    for (int i = 0; i < 2000 && !busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
    g_killed = true;
    if (clean) {
      EXPECT_EQ(qm_.stop(), 0) << qm_.log();
    } else {
      qm_.kill9();
    }
    for (auto& t : threads) t.join();
    for (auto& p : putters) EXPECT_EQ(p->fault, "") << "round " << round;
    for (auto& g : getters) EXPECT_EQ(g->fault, "") << "round " << round;
    for (auto& d : definers) EXPECT_EQ(d->fault, "") << "round " << round;
    ASSERT_TRUE(qm_.start()) << "restart after the kill, round " << round << ":\n" << qm_.log();

    check_messages(round, putters, getters, clean);
    check_definitions(round, definers);
  }

  void check_messages(uint64_t round, const std::vector<std::unique_ptr<Putter>>& putters,
                      const std::vector<std::unique_ptr<Getter>>& getters, bool clean) {
    std::string error;
    std::vector<std::string> got = drain(kQmgr, error);
    EXPECT_EQ(error, "") << "round " << round;
    std::map<int, std::map<int64_t, int>> seen;  // client -> sequence number -> copies
    std::map<int, int64_t> last;                 // queue order within a client
    for (const std::string& data : got) {
      Got g = parse_got(data);
      ASSERT_TRUE(g.intact) << "round " << round << ": damaged message: " << data.substr(0, 40);
      ASSERT_EQ(g.round, round) << "a message of round " << g.round
                                << " came back after it was got: " << data.substr(0, 40);
      ASSERT_TRUE(g.client >= 0 && g.client < kPutters) << data.substr(0, 40);
      EXPECT_GT(g.seq, last[g.client]) << "round " << round << ": out of order: " << data.substr(0, 40);
      last[g.client] = g.seq;
      ++seen[g.client][g.seq];
    }
    // How the gets of each message ended: a confirmed get leaves it gone, a
    // get in flight at the kill may have; backed-out gets change nothing.
    std::map<std::pair<int, int64_t>, Fate> taken;
    std::map<std::pair<int, int64_t>, int> confirmed;  // confirmed gets of each message
    for (const auto& gt : getters) {
      for (const auto& [key, fate] : gt->got) {
        // A clean stop answers every commit it wrote: one unanswered was not.
        if (fate == Fate::Absent || (clean && fate == Fate::InDoubt)) continue;
        Fate& t = taken.emplace(key, fate).first->second;
        if (fate == Fate::Committed) {
          t = Fate::Committed;
          EXPECT_LE(++confirmed[key], 1) << "round " << round << ": got and committed twice: client "
                                         << key.first << " S" << key.second;
        }
        ++tally_.got_msgs;
      }
    }
    for (const auto& p : putters) {
      std::map<int64_t, int>& copies = seen[p->id()];
      size_t accounted = 0;
      for (const Unit& u : p->units) {
        int64_t there = 0, gone = 0, maybe = 0;
        for (int64_t s = u.first; s < u.first + u.count; ++s) {
          EXPECT_LE(copies[s], 1) << "round " << round << ": doubled: client " << p->id() << " S" << s;
          auto t = taken.find({p->id(), s});
          if (t == taken.end()) {
            there += copies[s] > 0;
          } else if (t->second == Fate::Committed) {
            ++gone;
            EXPECT_EQ(copies[s], 0) << "round " << round << ": got and committed but back: client "
                                    << p->id() << " S" << s;
          } else {
            ++maybe;
          }
          accounted += copies[s] > 0;
        }
        const std::string what = "round " + std::to_string(round) + ", client " +
                                 std::to_string(p->id()) + ", unit from S" + std::to_string(u.first) +
                                 " of " + std::to_string(u.count) + ": " + std::to_string(there) +
                                 " there, " + std::to_string(gone + maybe) + " got";
        // A unit some of whose messages were got was committed.
        const Fate fate = u.fate == Fate::InDoubt && gone + maybe > 0 ? Fate::Committed : u.fate;
        const int64_t left = u.count - gone - maybe;  // not got by anyone
        switch (fate) {
          case Fate::Committed:
            EXPECT_EQ(there, left) << "lost: " << what;
            tally_.committed_msgs += static_cast<uint64_t>(u.count);
            break;
          case Fate::Absent:
            EXPECT_EQ(there + gone + maybe, 0) << "uncommitted but there or got: " << what;
            tally_.absent_msgs += static_cast<uint64_t>(u.count);
            break;
          case Fate::InDoubt:
            EXPECT_TRUE(there == 0 || there == u.count) << "half a unit of work: " << what;
            if (clean) {
              EXPECT_EQ(there, 0) << "written at a clean stop but not answered: " << what;
            }
            ++tally_.doubt_units;
            tally_.doubt_units_kept += there > 0;
            break;
        }
      }
      size_t present = 0;
      for (const auto& [seq, n] : copies) present += n > 0;
      EXPECT_EQ(present, accounted) << "round " << round << ", client " << p->id()
                                    << ": messages that no client put";
    }
  }

  void check_definitions(uint64_t round, const std::vector<std::unique_ptr<Definer>>& definers) {
    std::string error;
    auto shown = display(kQmgr, "CRASH.DEF.R" + std::to_string(round) + ".*", error);
    ASSERT_EQ(error, "") << "round " << round;
    size_t accounted = 0;
    for (const auto& d : definers) {
      for (const DefineAttempt& a : d->attempts) {
        const Definition want = definition(round, d->id(), a.n);
        auto it = shown.find(want.name);
        const size_t copies = it == shown.end() ? 0 : it->second.size();
        accounted += copies;
        const std::string what = "round " + std::to_string(round) + ": " + want.name;
        switch (a.fate) {
          case Fate::Committed:
            EXPECT_EQ(copies, 1u) << "lost or doubled: " << what;
            ++tally_.confirmed_defs;
            break;
          case Fate::Absent:
            EXPECT_EQ(copies, 0u) << "never run but there: " << what;
            ++tally_.absent_defs;
            break;
          case Fate::InDoubt:
            EXPECT_LE(copies, 1u) << "doubled: " << what;
            ++tally_.doubt_defs;
            tally_.doubt_defs_kept += copies > 0;
            break;
        }
        if (copies == 0) continue;
        defined_.insert(want.name);
        std::map<std::string, std::string>& got = it->second[0];
        for (const auto& [k, v] : want.attrs) EXPECT_EQ(got[k], v) << "half made: " << what << " " << k;
        if (want.attrs.at("TYPE") == "LOCAL") {
          EXPECT_EQ(got["DEPTH"], "0") << what;
        }
      }
    }
    size_t total = 0;
    for (const auto& [name, lines] : shown) total += lines.size();
    EXPECT_EQ(total, accounted) << "round " << round << ": queues that no DEFINE made";
  }

  // After the last round: every definition of every round is still there.
  void check_all_definitions() {
    std::string error;
    auto shown = display(kQmgr, "CRASH.DEF.*", error);
    ASSERT_EQ(error, "");
    std::set<std::string> there;
    for (const auto& [name, lines] : shown) {
      EXPECT_EQ(lines.size(), 1u) << name;
      there.insert(name);
    }
    EXPECT_EQ(there, defined_) << "definitions across all rounds and restarts";
  }

  Kzqm qm_{kQmgr};
  Tally tally_;
  std::set<std::string> defined_;  // queues there after their round's restart
};

TEST_F(KzqmCrash, KillDuringSyncpointPutsAndDefinesLosesAndDoublesNothing) {
  const uint64_t rounds = env_number("KZ_CRASH_ROUNDS", 3);
  const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const uint64_t seed = env_number("KZ_CRASH_SEED", now % 1000000000);
  std::printf("crash test: %" PRIu64 " rounds, KZ_CRASH_SEED=%" PRIu64 "\n", rounds, seed);
  for (uint64_t r = 1; r <= rounds && !HasFailure(); ++r) {
    // The seed fixes each round's kill delay and its clients' units and
    // message sizes; where the kill falls among them is up to the scheduler.
    std::mt19937_64 rng(seed + r);
    const int kill_ms = 20 + static_cast<int>(rng() % 480);
    SCOPED_TRACE("KZ_CRASH_SEED=" + std::to_string(seed) + ", round " + std::to_string(r));
    std::printf("round %" PRIu64 ": kill after %d ms\n", r, kill_ms);
    std::fflush(stdout);
    crash_round(r, rng(), kill_ms);
    ++tally_.rounds;
  }
  check_all_definitions();
  const Tally& t = tally_;
  std::printf("crash test: %" PRIu64 " rounds run, seed %" PRIu64 "\n"
              "  messages checked: %" PRIu64 " committed, %" PRIu64 " never committed, %" PRIu64
              " units in flight at the kill (%" PRIu64 " of them kept), %" PRIu64
              " got by getters\n"
              "  definitions checked: %" PRIu64 " confirmed, %" PRIu64 " never sent, %" PRIu64
              " in flight at the kill (%" PRIu64 " of them made)\n",
              t.rounds, seed, t.committed_msgs, t.absent_msgs, t.doubt_units, t.doubt_units_kept, t.got_msgs,
              t.confirmed_defs, t.absent_defs, t.doubt_defs, t.doubt_defs_kept);
}

// A clean stop (SIGTERM) among committers: every commit it took is written
// and answered before the connections close, so nothing is in doubt.
TEST_F(KzqmCrash, CleanStopAnswersEveryCommitItWrote) {
  for (uint64_t r = 1; r <= 3 && !HasFailure(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    crash_round(r, r, 50 + 100 * static_cast<int>(r), true);
  }
}

}  // namespace
