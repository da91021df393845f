// Putting and getting on a real broker node: the descriptor through the
// broker, confirms and their failures, waiting gets, exclusive input, units
// of work, and the orders the broker keeps (measured on 3.10).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "broker/amqp/connection.h"
#include "broker_session.h"
#include "node.h"
#include "records.h"

namespace {

using kz::broker::amqp::Connection;
using kz::broker::amqp::Delivery;
using kz::broker::amqp::QueueDeclaration;
using kz::broker::amqp::QueueInfo;
using kz::broker::amqp::QueueKind;
using namespace std::chrono_literals;

constexpr QueueKind kKinds[] = {QueueKind::Classic, QueueKind::Quorum};
const char* name_of(QueueKind k) { return k == QueueKind::Classic ? "classic" : "quorum"; }

std::string declared(Connection& c, const std::string& name, QueueKind kind,
                     int32_t max_length = -1) {
  QueueDeclaration s;
  s.name = kztest::queue_name(name) + "." + name_of(kind);
  s.kind = kind;
  s.max_length = max_length;
  EXPECT_TRUE(c.declare(s).ok());
  c.purge(s.name);
  return s.name;
}

KZMD md_with(std::string_view msgid, KZLONG priority = 0) {
  KZMD md = kztest::md_fresh();
  std::memcpy(md.MsgId, msgid.data(), std::min<size_t>(24, msgid.size()));
  md.Priority = priority;
  return md;
}

std::string body_of(Connection& c, const std::string& q, bool syncpoint = false) {
  std::optional<Delivery> d;
  kz::Status st = c.get(q, syncpoint, d);
  EXPECT_TRUE(st.ok()) << st.text();
  if (!d) return "(none)";
  EXPECT_TRUE(c.ack(*d).ok());
  return d->body;
}

uint32_t depth(Connection& c, const std::string& q) {
  QueueInfo info;
  EXPECT_TRUE(c.inspect(q, info).ok());
  return info.depth;
}

TEST(Messages, TheDescriptorTravelsThroughTheBroker) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  for (QueueKind kind : kKinds) {
    const std::string q = declared(*c, "MD", kind);
    KZMD md = md_with("ID-0000000000000000001");
    md.MsgType = KZMT_REQUEST;
    md.Expiry = 6000;
    md.Persistence = KZPER_PERSISTENT;
    md.CodedCharSetId = 1208;
    std::memcpy(md.Format, "KZADMIN ", 8);
    std::memcpy(md.CorrelId, "CORREL", 6);
    std::memcpy(md.ReplyToQ, "ADMCMD.REPLY", 12);
    std::memcpy(md.PutApplName, "messages_test", 13);
    std::memcpy(md.PutDate, "20240101", 8);
    std::memcpy(md.PutTime, "12000000", 8);
    const std::string body("body\0with\0zeros", 15);
    ASSERT_TRUE(c->put(q, md, body, false).ok()) << name_of(kind);
    std::optional<Delivery> d;
    ASSERT_TRUE(c->get(q, false, d).ok());
    ASSERT_TRUE(d) << name_of(kind);
    EXPECT_EQ(d->body, body);
    EXPECT_EQ(d->queue, q);
    KZMD want = md;
    std::memset(want.UserIdentifier, 0, sizeof want.UserIdentifier);
    std::memcpy(want.UserIdentifier, node().user().data(), node().user().size());
    EXPECT_EQ(std::memcmp(&d->md.Report, &want.Report, sizeof(KZMD) - 8), 0) << name_of(kind);
    // Given back, it comes again with its backout count (quorum queues
    // count deliveries, classic ones only flag a redelivery).
    ASSERT_TRUE(c->reject(*d, true).ok());
    ASSERT_TRUE(c->get(q, false, d).ok());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->md.BackoutCount, 1) << name_of(kind);
    EXPECT_TRUE(c->ack(*d).ok());
    EXPECT_EQ(depth(*c, q), 0u);
  }
}

TEST(Messages, PutFailuresHaveTheirReasonsAndCostNothing) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  for (QueueKind kind : kKinds) {
    const std::string full = declared(*c, "FULL", kind, 1);
    const std::string big = declared(*c, "BIG", kind);
    KZMD md = kztest::md_fresh();
    // Measured on 3.10: a quorum queue checks its limit only after taking a
    // message, so it holds one more than its maximum.
    const uint32_t holds = kind == QueueKind::Classic ? 1 : 2;
    for (uint32_t i = 0; i < holds; ++i) ASSERT_TRUE(c->put(full, md, "first", false).ok());
    struct Case {
      const char* what;
      std::string queue;
      std::string body;
      int32_t reason;
    } cases[] = {
        {"no such queue: returned, then confirmed", "NO.SUCH.QUEUE", "m", KZRC_UNKNOWN_OBJECT_NAME},
        {"queue full: refused", full, "second", KZRC_Q_FULL},
        {"over the broker's limit", big, std::string(1048577, 'x'), KZRC_MSG_TOO_BIG_FOR_Q},
        {"at the limit", big, std::string(1048576, 'x'), KZRC_NONE},
    };
    for (const Case& k : cases) {
      kz::Status st = c->put(k.queue, md, k.body, false);
      EXPECT_EQ(st.reason(), k.reason) << name_of(kind) << ", " << k.what << ": " << st.text();
      EXPECT_FALSE(c->broken()) << k.what;
      EXPECT_TRUE(c->put(big, md, "after", false).ok()) << k.what;
    }
    EXPECT_EQ(depth(*c, full), holds);
    EXPECT_EQ(depth(*c, big), 5u);
  }
}

TEST(Messages, GetWithoutAMessage) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  const std::string q = declared(*c, "EMPTY", QueueKind::Classic);
  std::optional<Delivery> d;
  EXPECT_TRUE(c->get(q, false, d).ok());
  EXPECT_FALSE(d);
  EXPECT_EQ(c->get("NO.SUCH.QUEUE", false, d).reason(), KZRC_UNKNOWN_OBJECT_NAME);
  EXPECT_TRUE(c->get(q, false, d).ok()) << "the channel opened again";
}

TEST(Messages, WaitingGets) {
  auto c = kztest::connect(node());
  auto putter = kztest::connect(node());
  ASSERT_TRUE(c && putter);
  for (QueueKind kind : kKinds) {
    const std::string q = declared(*c, "WAIT", kind);
    std::optional<Delivery> d;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->get_wait(q, false, false, 300ms, d).ok());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(d);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    QueueInfo info;
    ASSERT_TRUE(c->inspect(q, info).ok());
    EXPECT_EQ(info.consumers, 0u) << "the consumer was cancelled";

    for (auto wait : {5000ms, -1ms}) {  // a limit, and none
      std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        KZMD md = kztest::md_fresh();
        putter->put(q, md, "arrived", false);
      });
      start = std::chrono::steady_clock::now();
      kz::Status st = c->get_wait(q, false, false, wait, d);
      later.join();
      ASSERT_TRUE(st.ok()) << st.text();
      ASSERT_TRUE(d) << name_of(kind);
      EXPECT_EQ(d->body, "arrived");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      EXPECT_TRUE(c->ack(*d).ok());
    }
  }
}

// A message delivered while the wait is being cancelled is not lost: the
// next get of that queue has it. Whether the race happens in a round is up
// to the broker; no round may lose or repeat a message.
TEST(Messages, ADeliveryRacingTheCancelIsKept) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  const std::string q = declared(*c, "RACE", QueueKind::Classic);
  KZMD md = kztest::md_fresh();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->put(q, md, "m" + std::to_string(i), false).ok());
  std::vector<std::string> got;
  for (int round = 0; round < 40 && got.size() < 20; ++round) {
    std::optional<Delivery> d;
    // Exclusive: no plain get first, so the consumer meets a full queue and
    // an immediate cancel.
    ASSERT_TRUE(c->get_wait(q, false, true, 0ms, d).ok());
    if (!d) {
      ASSERT_TRUE(c->get(q, false, d).ok());
    }
    ASSERT_TRUE(d) << "round " << round;
    got.push_back(d->body);
    ASSERT_TRUE(c->ack(*d).ok());
  }
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
  EXPECT_EQ(depth(*c, q), 0u);
}

// Classic queues refuse a second consumer while one holds them exclusively,
// but not a plain get; quorum queues ignore the flag.
TEST(Messages, ExclusiveInput) {
  for (QueueKind kind : kKinds) {
    auto holder = kztest::connect(node());
    auto other = kztest::connect(node());
    ASSERT_TRUE(holder && other);
    const std::string q = declared(*holder, "EXCL", kind);
    std::thread hold([&] {
      std::optional<Delivery> d;
      holder->get_wait(q, false, true, 600ms, d);
    });
    ASSERT_EQ(kztest::await_consumers(*other, q, 1), 1u);
    std::optional<Delivery> d;
    kz::Status st = other->get_wait(q, false, true, 100ms, d);
    EXPECT_EQ(st.reason(), kind == QueueKind::Classic ? KZRC_OBJECT_IN_USE : KZRC_NONE)
        << name_of(kind) << ": " << st.text();
    EXPECT_TRUE(other->get(q, false, d).ok()) << name_of(kind) << ": a plain get is not refused";
    hold.join();
  }
}

TEST(Messages, AQueueDeletedDuringAWait) {
  auto c = kztest::connect(node());
  auto admin = kztest::connect(node());
  ASSERT_TRUE(c && admin);
  for (QueueKind kind : kKinds) {
    const std::string q = declared(*c, "GONE", kind);
    kz::Status st;
    const auto start = std::chrono::steady_clock::now();
    std::thread wait([&] {
      std::optional<Delivery> d;
      st = c->get_wait(q, false, false, 10000ms, d);
    });
    ASSERT_EQ(kztest::await_consumers(*admin, q, 1), 1u);
    ASSERT_TRUE(admin->remove(q, kind, false, false).ok());
    wait.join();
    EXPECT_EQ(st.reason(), KZRC_OBJECT_DELETED) << name_of(kind) << ": " << st.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Messages, UnitsOfWork) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  for (QueueKind kind : kKinds) {
    const std::string q = declared(*c, "UOW", kind);
    KZMD md = kztest::md_fresh();
    // Puts show at commit, and a backout drops them.
    ASSERT_TRUE(c->put(q, md, "a", true).ok());
    EXPECT_EQ(depth(*c, q), 0u) << name_of(kind);
    ASSERT_TRUE(c->commit().ok());
    EXPECT_EQ(kztest::await_depth(*c, q, 1), 1u);
    ASSERT_TRUE(c->put(q, md, "dropped", true).ok());
    ASSERT_TRUE(c->rollback().ok());
    EXPECT_EQ(depth(*c, q), 1u);

    // A get backed out is back on the queue, its count one higher; one
    // committed is gone.
    std::optional<Delivery> d;
    ASSERT_TRUE(c->get(q, true, d).ok());
    ASSERT_TRUE(d);
    ASSERT_TRUE(c->ack(*d).ok());
    EXPECT_EQ(depth(*c, q), 0u);
    ASSERT_TRUE(c->rollback().ok());
    // A quorum queue shows it again a moment after the backout.
    EXPECT_EQ(kztest::await_depth(*c, q, 1), 1u) << name_of(kind);
    ASSERT_TRUE(c->get(q, true, d).ok());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, "a");
    EXPECT_EQ(d->md.BackoutCount, 1);
    ASSERT_TRUE(c->ack(*d).ok());
    ASSERT_TRUE(c->commit().ok());
    EXPECT_EQ(depth(*c, q), 0u);
  }
}

// A commit the broker takes only part of is backed out, on either kind of
// queue (a quorum queue at its limit would drop a message put in an AMQP
// transaction and answer the commit ok): the puts it took stay, the unit's
// gets go back to their queues.
TEST(Messages, ACommitTheBrokerTakesOnlyPartOfIsBackedOut) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  for (QueueKind kind : kKinds) {
    const std::string q = declared(*c, "PART", kind);
    const std::string full = declared(*c, "PARTFULL", kind, 1);
    KZMD md = kztest::md_fresh();
    const uint32_t holds = kind == QueueKind::Classic ? 1 : 2;
    for (uint32_t i = 0; i < holds; ++i) ASSERT_TRUE(c->put(full, md, "first", false).ok());
    md.Persistence = KZPER_PERSISTENT;
    struct Case {
      const char* what;
      std::string queue, body;
      const char* text;
    } cases[] = {
        {"a full queue", full, "lost", "refused"},
        {"no such queue", "NO.SUCH.QUEUE", "lost", "came back"},
        {"over the broker's size limit", q, std::string(1048577, 'x'), "closed the channel"},
    };
    for (const Case& k : cases) {
      ASSERT_TRUE(c->put(q, md, "request", false).ok());
      std::optional<Delivery> got;
      ASSERT_TRUE(c->get(q, true, got).ok());
      ASSERT_TRUE(got);
      ASSERT_TRUE(c->ack(*got).ok());
      ASSERT_TRUE(c->put(q, md, "taken", true).ok());
      ASSERT_TRUE(c->put(k.queue, md, k.body, true).ok());
      ASSERT_TRUE(c->put(k.queue, md, k.body, true).ok());
      kz::Status st = c->commit();
      EXPECT_EQ(st.reason(), KZRC_BACKED_OUT) << name_of(kind) << ", " << k.what << ": " << st.text();
      EXPECT_NE(st.text().find(k.text), std::string::npos) << st.text();
      EXPECT_FALSE(c->broken());
      EXPECT_EQ(depth(*c, full), holds) << name_of(kind) << ", " << k.what;
      EXPECT_EQ(kztest::await_depth(*c, q, 2), 2u) << name_of(kind) << ", " << k.what;
      std::set<std::string> on;
      for (int i = 0; i < 2; ++i) on.insert(body_of(*c, q));
      EXPECT_EQ(on, (std::set<std::string>{"request", "taken"})) << name_of(kind) << ", " << k.what;
    }
    // The next unit of work goes on as usual.
    ASSERT_TRUE(c->put(q, md, "next", true).ok());
    ASSERT_TRUE(c->commit().ok());
    EXPECT_EQ(kztest::await_depth(*c, q, 1), 1u);
    EXPECT_EQ(body_of(*c, q), "next");
  }
}

// A unit of work's puts wait in the client until its commit, within a bound;
// the put past it fails alone.
TEST(Messages, TheHeldPutsOfAUnitOfWorkAreBounded) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  const std::string q = declared(*c, "HELD", QueueKind::Classic);
  constexpr size_t kBig = 4 * 1024 * 1024;
  struct Row {
    const char* what;
    size_t count, size;
  } rows[] = {
      {"messages", kz::broker::amqp::kMaxHeldPuts, 0},
      {"bytes", kz::broker::amqp::kMaxHeldBytes / kBig, kBig},
  };
  KZMD md = kztest::md_fresh();
  for (const Row& r : rows) {
    const std::string body(r.size, 'x');
    for (size_t i = 0; i < r.count; ++i) ASSERT_TRUE(c->put(q, md, body, true).ok()) << r.what;
    kz::Status st = c->put(q, md, "x", true);
    EXPECT_EQ(st.reason(), KZRC_RESOURCE_PROBLEM) << r.what << ": " << st.text();
    ASSERT_TRUE(c->rollback().ok());
    EXPECT_EQ(depth(*c, q), 0u) << "a backout drops what was held";
    ASSERT_TRUE(c->put(q, md, "after", true).ok()) << r.what;
    ASSERT_TRUE(c->rollback().ok());
  }
}

// Measured on 3.10: a message given back goes to the head of a classic
// queue, to the back of a quorum queue. (Why a failed truncation must keep
// the message in the client.)
TEST(Messages, RequeueOrder) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  for (QueueKind kind : kKinds) {
    const std::string q = declared(*c, "ORDER", kind);
    KZMD md = kztest::md_fresh();
    for (const char* m : {"m1", "m2", "m3"}) ASSERT_TRUE(c->put(q, md, m, false).ok());
    std::optional<Delivery> d;
    ASSERT_TRUE(c->get(q, false, d).ok());
    ASSERT_TRUE(d);
    ASSERT_TRUE(c->reject(*d, true).ok());
    std::string order;
    for (int i = 0; i < 3; ++i) order += body_of(*c, q) + " ";
    EXPECT_EQ(order, kind == QueueKind::Classic ? "m1 m2 m3 " : "m2 m3 m1 ") << name_of(kind);
  }
}

TEST(Messages, PriorityOnAClassicQueueWithAMaximum) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  QueueDeclaration s;
  s.name = kztest::queue_name("PRI");
  s.max_priority = 9;
  ASSERT_TRUE(c->declare(s).ok());
  for (auto [body, pri] : {std::pair{"low", 1}, {"high", 8}, {"mid", 5}})
    ASSERT_TRUE(c->put(s.name, md_with("", pri), body, false).ok());
  EXPECT_EQ(body_of(*c, s.name), "high");
  EXPECT_EQ(body_of(*c, s.name), "mid");
  EXPECT_EQ(body_of(*c, s.name), "low");
}

}  // namespace
