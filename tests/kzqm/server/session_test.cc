// A session while its get waits: the socket stays watched, so a consumer
// that dies in the wait lets go of its queue and is handed nothing, and a
// request sent during the wait is served after it. A session that ends while
// its commit is written: the unit stays, its answer reaches nobody. Against
// a real kzqm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "wire/wire.h"
#include "kzobj.h"
#include "process.h"
#include "raw_exchange.h"
#include "raw_socket.h"
#include "records.h"

namespace {

using kztest::Kzqm;
using std::chrono::milliseconds;
namespace w = kz::wire;

constexpr const char* kQueue = "APP.IN";

// Each call makes a connection of its own and puts outside syncpoint, so the message can be had by
// a waiting get as soon as the put returns, with no commit to follow.
void put(const std::string& qm, const std::string& text) {
  kzobj o;
  ASSERT_EQ(o.conn(qm.c_str()), 0);
  ASSERT_EQ(o.open(kQueue, KZOO_OUTPUT), 0);
  KZMD md = kztest::md_as_queue();
  KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
  std::string data = text;
  ASSERT_EQ(o.put(&md, &pmo, static_cast<KZLONG>(data.size()), data.data()), 0);
  o.cleanup();
}

// A persistent put under syncpoint and its commit: the first reason code
// that was not 0.
KZLONG put_and_commit(kzobj& o, std::string data) {
  KZMD md = kztest::md_as_queue();
  md.Persistence = KZPER_PERSISTENT;
  KZPMO pmo = kztest::pmo_with(KZPMO_SYNCPOINT);
  if (KZLONG rc = o.put(&md, &pmo, static_cast<KZLONG>(data.size()), data.data())) return rc;
  return o.commit();
}

// A client that puts and gets persistent messages under syncpoint, each
// followed by its commit.
struct Cycler {
  kzobj out, in;
  ~Cycler() {
    out.cleanup();
    in.cleanup();
  }
  bool open(const std::string& qm) {
    return out.conn(qm.c_str()) == 0 && out.open(kQueue, KZOO_OUTPUT) == 0 &&
           in.conn(qm.c_str()) == 0 && in.open(kQueue, KZOO_INPUT_SHARED) == 0;
  }
  // The first reason code that was not 0.
  KZLONG cycle(const std::string& data) {
    if (KZLONG rc = put_and_commit(out, data)) return rc;
    KZMD md = kztest::md_as_queue();
    KZGMO gmo = kztest::gmo_with(KZGMO_SYNCPOINT);
    char buf[64];
    KZLONG len = 0;
    if (KZLONG rc = in.get(&md, &gmo, sizeof buf, buf, &len)) return rc;
    return in.commit();
  }
};

// Holds the store's write lock from another process's side, so that kzqm's
// commit writer waits (within its busy timeout) while the test acts.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(const std::string& db) {
    if (sqlite3_open(db.c_str(), &db_) == SQLITE_OK)
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  ~StoreWriteLock() {
    release();
    sqlite3_close(db_);
  }
  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Every message on the queue, taken off it.
std::multiset<std::string> drain(const std::string& qm) {
  std::multiset<std::string> there;
  kzobj o;
  EXPECT_EQ(o.conn(qm.c_str()), 0);
  EXPECT_EQ(o.open(kQueue, KZOO_INPUT_SHARED), 0);
  for (;;) {
    KZMD md = kztest::md_as_queue();
    KZGMO gmo = kztest::gmo_with(KZGMO_NO_SYNCPOINT);
    char buf[64];
    KZLONG len = 0;
    if (o.get(&md, &gmo, sizeof buf, buf, &len) != 0) break;
    there.insert(std::string(buf, static_cast<size_t>(len)));
  }
  o.cleanup();
  return there;
}

class KzqmWaitingGet : public ::testing::Test {
 protected:
  explicit KzqmWaitingGet(std::vector<std::string> options = {}) : qm_("QMT", std::move(options)) {}
  void SetUp() override {
    ASSERT_TRUE(qm_.start()) << qm_.log();
    kztest::ExchangeResult r = kztest::run_exchange(qm_.name(), std::string("DEFINE QUEUE(") +
                                                                    kQueue + ") TYPE(LOCAL)");
    ASSERT_EQ(r.failed, "");
    ASSERT_EQ(r.reply_cc, 0) << (r.lines.empty() ? "" : r.lines.back());
  }
  Kzqm qm_;
};

TEST_F(KzqmWaitingGet, AConsumerKilledInTheWaitLetsGoOfItsQueueAndLosesNoMessage) {
  struct Case {
    const char* what;
    KZLONG get_options;
  };
  const Case cases[] = {
      {"outside syncpoint", KZGMO_WAIT | KZGMO_NO_SYNCPOINT},
      {"under syncpoint", KZGMO_WAIT | KZGMO_SYNCPOINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child writes one byte here once it holds the queue, so the parent never kills it before
    // the exclusive open has succeeded.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t consumer = ::fork();
    if (consumer == 0) {
      // The child connects for itself after the fork and leaves only through _exit, so neither the
      // fixture's teardown nor its destructors run a second time in the child.
      kzobj o;
      if (o.conn(qm_.name().c_str()) != 0 || o.open(kQueue, KZOO_INPUT_EXCLUSIVE) != 0) _exit(2);
      (void)!::write(ready[1], "r", 1);
      KZMD md = kztest::md_as_queue();
      KZGMO gmo = kztest::gmo_with(c.get_options, KZWI_UNLIMITED);
      char buf[64];
      KZLONG len = 0;
      // The queue is empty and the wait unlimited, so this get should not return; if it does,
      // status 3 tells it from the kill that the parent expects.
      o.get(&md, &gmo, sizeof buf, buf, &len);
      _exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // A child that exits early closes the last write end, and the read then returns 0 instead of
    // 1. That needs the parent's own write end closed first, or this read would block for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the consumer could not open the queue";
    ::close(ready[0]);
    std::this_thread::sleep_for(milliseconds(300));  // in its get by now
    ::kill(consumer, SIGKILL);
    ASSERT_EQ(kztest::wait_exit(consumer, std::chrono::seconds(5)), 128 + SIGKILL);

    // The restarted consumer gets the queue for itself at once.
    kzobj next;
    ASSERT_EQ(next.conn(qm_.name().c_str()), 0);
    const auto killed = std::chrono::steady_clock::now();
    KZLONG rc = next.open(kQueue, KZOO_INPUT_EXCLUSIVE);
    // Only KZRC_OBJECT_IN_USE is tried again, and for 2 seconds, well past the 500 ms allowed
    // below. A slow release is thus reported as slow and a missing one as a failed open.
    while (rc == KZRC_OBJECT_IN_USE && std::chrono::steady_clock::now() - killed < milliseconds(2000)) {
      std::this_thread::sleep_for(milliseconds(10));
      rc = next.open(kQueue, KZOO_INPUT_EXCLUSIVE);
    }
    ASSERT_EQ(rc, 0) << "still in use by the dead consumer";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, milliseconds(500));

    // The message is put only now, when the dead consumer's get would be first in line if the
    // server still kept it; the get below would then wait its 5000 ms in vain.
    put(qm_.name(), "after the kill");
    KZMD md = kztest::md_as_queue();
    KZGMO gmo = kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000);
    char buf[64];
    KZLONG len = 0;
    ASSERT_EQ(next.get(&md, &gmo, sizeof buf, buf, &len), 0) << "handed to the dead get";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "after the kill");
    // A count above 0 would mean that the message had been handed out before and backed out, which
    // the syncpoint case could otherwise hide.
    EXPECT_EQ(md.BackoutCount, 0);
    next.cleanup();
  }
  kztest::ExchangeResult r = kztest::run_exchange(qm_.name(), std::string("DELETE QUEUE(") + kQueue + ")");
  ASSERT_EQ(r.failed, "");
  std::string said;
  for (const std::string& line : r.lines) said += line + "\n";
  EXPECT_NE(said.find("KZS0023I"), std::string::npos) << said;
}

// The protocol has a client wait for each answer; one that sends during a
// wait anyway has its request kept and served after the get.
TEST_F(KzqmWaitingGet, ARequestSentDuringTheWaitIsServedAfterIt) {
  // A raw socket is used because this test must send a second request before the first is
  // answered.
  kztest::RawSocket s("unix:" + qm_.socket());
  ASSERT_TRUE(s.hello(qm_.name()));
  w::OpenAnswer opened;
  ASSERT_TRUE(s.call(w::OpenRequest{KZOO_INPUT_SHARED, kztest::od_for(kQueue)}, opened));
  ASSERT_TRUE(opened.status.ok()) << opened.status.text();
  const w::Frame get = w::frame(w::GetRequest{
      opened.hobj, kztest::md_as_queue(), kztest::gmo_with(KZGMO_WAIT | KZGMO_NO_SYNCPOINT, 5000), 64});
  const w::Frame commit = w::frame(w::CmitRequest{});
  ASSERT_TRUE(s.send(get.bytes));
  ASSERT_TRUE(s.send(commit.bytes));
  // Gives the server time to read both frames while the queue is still empty; 200 ms is far inside
  // the get's wait of 5000 ms.
  std::this_thread::sleep_for(milliseconds(200));
  put(qm_.name(), "while waiting");
  // The order of the two answers is the proof: had the commit been served during the wait, its
  // verb would arrive first.
  kztest::RawSocket::Answer got = s.receive();
  EXPECT_EQ(got.verb, static_cast<uint16_t>(w::Verb::Get));
  EXPECT_EQ(got.reason, 0) << "the waiting get takes the message";
  kztest::RawSocket::Answer committed = s.receive();
  EXPECT_EQ(committed.verb, static_cast<uint16_t>(w::Verb::Cmit));
  EXPECT_EQ(committed.reason, 0);
}

// One I/O thread: a session that ends leaves its place to the next one
// there, which is where a stray answer would land.
class KzqmCommitWritten : public KzqmWaitingGet {
 protected:
  KzqmCommitWritten() : KzqmWaitingGet({"--io-threads", "1"}) {}
};

// The client is killed while its commit waits for the disk; the client that
// connects next must never be handed the dead one's answer.
TEST_F(KzqmCommitWritten, AClientKilledInItsCommitIsAnsweredToNobodyAndItsUnitStays) {
  std::multiset<std::string> want;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string unit = "unit " + std::to_string(round);
    StoreWriteLock lock(qm_.data() + "/qm.db");
    ASSERT_TRUE(lock.held());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t committer = ::fork();
    if (committer == 0) {
      kzobj o;
      if (o.conn(qm_.name().c_str()) != 0 || o.open(kQueue, KZOO_OUTPUT) != 0) _exit(2);
      KZMD md = kztest::md_as_queue();
      md.Persistence = KZPER_PERSISTENT;
      KZPMO pmo = kztest::pmo_with(KZPMO_SYNCPOINT);
      std::string data = unit;
      if (o.put(&md, &pmo, static_cast<KZLONG>(data.size()), data.data()) != 0) _exit(3);
      (void)!::write(ready[1], "r", 1);
      o.commit();
      _exit(4);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the committer could not put";
    ::close(ready[0]);
    std::this_thread::sleep_for(milliseconds(150));  // its commit is with the writer
    ::kill(committer, SIGKILL);
    ASSERT_EQ(kztest::wait_exit(committer, std::chrono::seconds(5)), 128 + SIGKILL);
    std::this_thread::sleep_for(milliseconds(150));  // kzqm has read its end

    kzobj next;
    ASSERT_EQ(next.conn(qm_.name().c_str()), 0);
    ASSERT_EQ(next.open(kQueue, KZOO_OUTPUT), 0);
    lock.release();
    for (int i = 0; i < 20; ++i) {
      KZMD md = kztest::md_as_queue();
      KZPMO pmo = kztest::pmo_with(KZPMO_NO_SYNCPOINT);
      std::string data = "next " + std::to_string(i);
      ASSERT_EQ(next.put(&md, &pmo, static_cast<KZLONG>(data.size()), data.data()), 0)
          << "put " << i << " was answered with something else";
      want.insert(data);
      std::this_thread::sleep_for(milliseconds(5));
    }
    next.cleanup();
    want.insert(unit);
  }
  EXPECT_EQ(drain(qm_.name()), want) << "every killed client's unit is written";
}

// Committers of puts and gets beside clients killed at random points of
// their commits, on a disk that stalls now and then: each committer's every
// call succeeds. Runs under ThreadSanitizer too.
TEST_F(KzqmCommitWritten, CommittersBesideClientsKilledMidCommitSeeOnlyTheirOwnAnswers) {
  constexpr int kCommitters = 4;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<pid_t> committers;
  for (int i = 0; i < kCommitters; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      // New connections now and then: sessions in the places of the dead.
      for (int n = 0; std::chrono::steady_clock::now() < until;) {
        Cycler c;
        if (!c.open(qm_.name())) _exit(2);
        for (int end = n + 10; n < end; ++n) {
          if (KZLONG rc = c.cycle("c" + std::to_string(i) + " " + std::to_string(n))) {
            std::fprintf(stderr, "committer %d: reason %d at %d\n", i, static_cast<int>(rc), n);
            _exit(3);
          }
        }
      }
      _exit(0);
    }
    committers.push_back(p);
  }
  std::mt19937 random(7);
  int killed = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t victim = ::fork();
    if (victim == 0) {
      Cycler c;
      if (!c.open(qm_.name())) _exit(2);
      for (int n = 0;; ++n) c.cycle("victim " + std::to_string(n));
    }
    std::this_thread::sleep_for(milliseconds(10 + random() % 30));
    {
      // Now and then the disk stalls, so that the kill lands in a commit.
      std::optional<StoreWriteLock> stall;
      if (killed % 2) stall.emplace(qm_.data() + "/qm.db");
      std::this_thread::sleep_for(milliseconds(10 + random() % 30));
      ::kill(victim, SIGKILL);
      kztest::wait_exit(victim, std::chrono::seconds(5));
      std::this_thread::sleep_for(milliseconds(10));
    }
    ++killed;
  }
  for (pid_t p : committers)
    EXPECT_EQ(kztest::wait_exit(p, std::chrono::seconds(30)), 0) << "a committer saw a failure";
  EXPECT_GT(killed, 10);
  kzobj alive;
  EXPECT_EQ(alive.conn(qm_.name().c_str()), 0) << "kzqm still serves: " << qm_.log();
  alive.cleanup();
}

}  // namespace
