// Connecting to a real broker node and the queue operations: what each
// refusal gives, and that a refusal costs the connection nothing.
#include "broker/amqp/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "broker_session.h"
#include "node.h"

namespace {

using kz::broker::amqp::QueueDeclaration;
using kz::broker::amqp::QueueInfo;
using kz::broker::amqp::QueueKind;
using kztest::RabbitEnvironment;
using namespace std::chrono_literals;

// Leaves everything else at its default, so that each test sets only the property it is about.
QueueDeclaration declaration_of(const std::string& name, QueueKind kind) {
  QueueDeclaration s;
  s.name = name;
  s.kind = kind;
  return s;
}

TEST(Connect, GivesEachRefusalItsReason) {
  kztest::RabbitNode& n = node();
  kztest::TempDir dir;
  const std::string wrong = dir.path() + "/wrong";
  kztest::write_file(wrong, "not-the-password\n");
  const std::string dead = "127.0.0.1:" + std::to_string(kztest::free_port());
  struct Case {
    const char* what;
    std::string address;
    std::string password_file;
    int32_t reason;
  } cases[] = {
      {"right", n.address(), n.password_file(), KZRC_NONE},
      {"another vhost of the user", n.address("OTHER"), n.password_file(), KZRC_NONE},
      {"wrong password", n.address(), wrong, KZRC_NOT_AUTHORIZED},
      {"unknown user", "amqp://nobody@" + n.node_address() + "/" + n.vhost(), n.password_file(),
       KZRC_NOT_AUTHORIZED},
      {"unknown vhost", n.address("NOSUCH"), n.password_file(), KZRC_QMGR_NAME_UNKNOWN},
      {"vhost the user may not use", n.address("FORBIDDEN"), n.password_file(),
       KZRC_NOT_AUTHORIZED},
      {"nothing listens", "amqp://kz@" + dead + "/" + n.vhost(), n.password_file(),
       KZRC_QMGR_NOT_AVAILABLE},
      {"first node down, second up", "amqp://kz@" + dead + "," + n.node_address() + "/" + n.vhost(),
       n.password_file(), KZRC_NONE},
      {"refused on the first node: the second not tried",
       "amqp://kz@" + n.node_address() + "," + dead + "/NOSUCH", n.password_file(),
       KZRC_QMGR_NAME_UNKNOWN},
  };
  for (const Case& c : cases) {
    kz::broker::amqp::Secret pw;
    ASSERT_TRUE(kz::broker::amqp::read_password_file(c.password_file, pw).ok()) << c.what;
    kz::Status st;
    const auto start = std::chrono::steady_clock::now();
    auto conn = kztest::connect_to(c.address, pw, st);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_EQ(st.reason(), c.reason) << c.what << ": " << st.text();
    EXPECT_EQ(conn != nullptr, c.reason == KZRC_NONE) << c.what;
    EXPECT_EQ(st.text().find(n.password()), std::string::npos) << c.what;
    if (conn) {
      EXPECT_EQ(conn->node().port, n.amqp_port()) << c.what;
    }
  }
}

TEST(Connect, TellsTheClusterName) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cluster_name(), "KZCLUSTER");
  EXPECT_EQ(c->vhost(), node().vhost());
  EXPECT_EQ(c->user(), node().user());
}

TEST(Queues, DeclareInspectPurgeRemove) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  for (QueueKind kind : {QueueKind::Classic, QueueKind::Quorum}) {
    const std::string q = kztest::queue_name(kind == QueueKind::Classic ? "CLASSIC" : "QUORUM");
    QueueDeclaration s = declaration_of(q, kind);
    // An explicit limit, so that the later declare with 11 differs from the existing queue in this
    // one argument.
    s.max_length = 10;
    QueueInfo info;
    ASSERT_TRUE(c->declare(s, &info).ok());
    EXPECT_EQ(info.depth, 0u);
    EXPECT_TRUE(c->declare(s).ok()) << "declared again as it is: nothing changes";
    KZMD md{};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->put(q, md, "m", false).ok());
    ASSERT_TRUE(c->inspect(q, info).ok());
    EXPECT_EQ(info.depth, 3u);
    EXPECT_EQ(info.consumers, 0u);

    // The broker closes the channel when the arguments clash. The calls that follow use the same
    // connection and so also prove that it recovered.
    QueueDeclaration other = s;
    other.max_length = 11;
    EXPECT_EQ(c->declare(other).reason(), KZRC_OBJECT_ALREADY_EXISTS) << "other arguments";
    // Quorum queues refuse if-empty with a connection error; the layer looks
    // first instead, and the connection lives on.
    kz::Status st = c->remove(q, kind, false, true);
    EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE);
    EXPECT_NE(st.text().find("not empty"), std::string::npos) << st.text();
    EXPECT_FALSE(c->broken());
    uint32_t purged = 0;
    ASSERT_TRUE(c->purge(q, &purged).ok());
    EXPECT_EQ(purged, 3u);
    // The third argument asks that the queue be unused, the fourth that it be empty. With 3
    // messages on it the fourth alone was enough to refuse; after the purge both conditions hold.
    EXPECT_TRUE(c->remove(q, kind, true, true).ok());
    EXPECT_EQ(c->inspect(q, info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
    // Removing a queue that is not there succeeds, although inspect reports it as unknown, so a
    // removal can be repeated.
    EXPECT_TRUE(c->remove(q, kind, false, false).ok()) << "already gone";
  }
}

TEST(Queues, RefusesWhatTheQueueKindCannotBe) {
  auto c = kztest::connect(node());
  ASSERT_TRUE(c);
  // All cases share this name, so the single inspect at the end shows that none of them left a
  // queue behind.
  const std::string q = kztest::queue_name("Q");
  struct Case {
    const char* what;
    QueueDeclaration decl;
  } cases[] = {
      {"exclusive quorum",
       [&] {
         auto s = declaration_of(q, QueueKind::Quorum);
         s.exclusive = true;
         return s;
       }()},
      {"auto-delete quorum",
       [&] {
         auto s = declaration_of(q, QueueKind::Quorum);
         s.auto_delete = true;
         return s;
       }()},
      {"non-durable quorum",
       [&] {
         auto s = declaration_of(q, QueueKind::Quorum);
         s.durable = false;
         return s;
       }()},
      {"quorum with priorities",
       [&] {
         auto s = declaration_of(q, QueueKind::Quorum);
         s.max_priority = 9;
         return s;
       }()},
      {"stream with priorities",
       [&] {
         auto s = declaration_of(q, QueueKind::Stream);
         s.max_priority = 9;
         return s;
       }()},
  };
  for (const Case& c2 : cases)
    EXPECT_EQ(c->declare(c2.decl).reason(), KZRC_NOT_SUPPORTED) << c2.what;
  QueueInfo info;
  EXPECT_EQ(c->inspect(q, info).reason(), KZRC_UNKNOWN_OBJECT_NAME) << "nothing was made";
}

TEST(Queues, ExclusiveQueuesBelongToTheirConnection) {
  auto owner = kztest::connect(node());
  auto other = kztest::connect(node());
  ASSERT_TRUE(owner && other);
  const std::string q = kztest::queue_name("EXCL");
  QueueDeclaration s = declaration_of(q, QueueKind::Classic);
  s.durable = false;
  s.exclusive = true;
  ASSERT_TRUE(owner->declare(s).ok());
  QueueInfo info;
  // Another connection learns that the queue is in use, not that it is missing; only after the
  // owner is gone does the reason change to unknown.
  EXPECT_EQ(other->inspect(q, info).reason(), KZRC_OBJECT_IN_USE);
  EXPECT_EQ(other->declare(s).reason(), KZRC_OBJECT_IN_USE);
  EXPECT_TRUE(other->declare(declaration_of(kztest::queue_name("OTHER"), QueueKind::Classic)).ok())
      << "the refused channel opened again";
  owner.reset();  // its exclusive queue goes with it
  EXPECT_EQ(other->inspect(q, info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
}

TEST(Queues, RemoveIfUnusedSeesConsumers) {
  for (QueueKind kind : {QueueKind::Classic, QueueKind::Quorum}) {
    auto waiter = kztest::connect(node());
    auto admin = kztest::connect(node());
    ASSERT_TRUE(waiter && admin);
    const std::string q = kztest::queue_name(kind == QueueKind::Classic ? "CLASSIC" : "QUORUM");
    ASSERT_TRUE(admin->declare(declaration_of(q, kind)).ok());
    std::thread wait([&] {
      std::optional<kz::broker::amqp::Delivery> d;
      // A quorum queue counts a consumer until what it was given is settled.
      if (waiter->get_wait(q, false, false, 3000ms, d).ok() && d) waiter->ack(*d);
    });
    ASSERT_EQ(kztest::await_consumers(*admin, q, 1), 1u);
    kz::Status st = admin->remove(q, kind, true, false);
    EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE);
    EXPECT_NE(st.text().find("in use"), std::string::npos) << st.text();
    EXPECT_FALSE(admin->broken());
    KZMD md{};
    ASSERT_TRUE(admin->put(q, md, "wake", false).ok());
    wait.join();
    // A quorum queue's consumer count lags a cancel a little.
    kztest::await_consumers(*admin, q, 0);
    st = admin->remove(q, kind, true, false);
    EXPECT_TRUE(st.ok()) << (kind == QueueKind::Classic ? "classic: " : "quorum: ") << st.text();
  }
}

}  // namespace
