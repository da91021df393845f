// kzbroker init against a real broker node: the system objects it makes,
// that a second run changes nothing, and the program's answers.
#include "broker/kzbroker/init.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "broker/admin/authority_entry.h"
#include "broker/admin/queue_entry.h"
#include "broker/amqp/catalog.h"
#include "broker_session.h"
#include "kzadmin.h"
#include "process.h"
#include "rabbitmq_node.h"

namespace {

using kz::broker::amqp::Catalog;
using kz::broker::amqp::QueueDeclaration;
using kz::broker::amqp::QueueKind;
using namespace std::chrono_literals;

kztest::RabbitNodeOptions options() {
  kztest::RabbitNodeOptions o;
  o.vhosts = {"INIT1", "INIT2", "MISMATCH", "PROG", "REPAIR"};
  return o;
}
auto* const broker = kztest::RabbitEnvironment::add(options());
kztest::RabbitNode& node() { return kztest::RabbitEnvironment::node(); }

Catalog catalog_of(kz::broker::amqp::Connection& c) {
  Catalog cat;
  kz::Status st = kz::broker::amqp::read_catalog(c, cat);
  EXPECT_TRUE(st.ok()) << st.text();
  return cat;
}

TEST(Init, MakesTheSystemObjects) {
  auto c = kztest::connect(node(), "INIT1");
  ASSERT_TRUE(c);
  std::vector<std::string> made;
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "INIT1", made).ok());
  EXPECT_EQ(made,
            (std::vector<std::string>{
                "SYSTEM.KZ.CATALOG", "queue SYSTEM.ADMIN.COMMAND.QUEUE",
                "queue SYSTEM.DEFAULT.LOCAL.QUEUE", "catalog entry SYSTEM.ADMIN.COMMAND.QUEUE",
                "catalog entry SYSTEM.KZSC.REPLY.QUEUE", "catalog entry SYSTEM.DEFAULT.LOCAL.QUEUE",
                "catalog entry SYSTEM.DEFAULT.MODEL.QUEUE",
                "authority records: every right for user kz and group administrator"}));

  // What kzqm makes at creation, with the same attributes.
  const Catalog cat = catalog_of(*c);
  // Every right for the login that ran it and the broker's administrators:
  // nobody else may have a command run by writing the command queue.
  using kz::kzqm::admin::AuthObject;
  using kz::kzqm::admin::PrincipalKind;
  const auto qmgr_rights = kz::kzqm::admin::applicable_rights(AuthObject::Qmgr);
  const auto queue_rights = kz::kzqm::admin::applicable_rights(AuthObject::Queue);
  EXPECT_EQ(kz::broker::admin::authorities_of(cat, "someone-else"),
            (std::vector<kz::kzqm::admin::AuthRecord>{
                {PrincipalKind::User, "kz", AuthObject::Qmgr, "", qmgr_rights},
                {PrincipalKind::Group, "administrator", AuthObject::Qmgr, "", qmgr_rights},
                {PrincipalKind::User, "kz", AuthObject::Queue, "*", queue_rights},
                {PrincipalKind::Group, "administrator", AuthObject::Queue, "*", queue_rights}}));
  EXPECT_EQ(cat.qmgr, "INIT1");
  EXPECT_FALSE(cat.created.empty());
  EXPECT_FALSE(cat.made_by.empty());
  struct Want {
    const char* name;
    kz::kzqm::admin::QueueType type;
    const char* descr;
    int32_t maxdepth;
    QueueKind kind;
  } want[] = {
      {KZADMIN_COMMAND_QUEUE, kz::kzqm::admin::QueueType::Local, "Administration command queue", 100000,
       QueueKind::Quorum},
      {KZADMIN_REPLY_MODEL, kz::kzqm::admin::QueueType::Model, "Model for command reply queues", 1000000,
       QueueKind::Classic},
      {"SYSTEM.DEFAULT.LOCAL.QUEUE", kz::kzqm::admin::QueueType::Local, "Default local queue", 5000,
       QueueKind::Quorum},
      {"SYSTEM.DEFAULT.MODEL.QUEUE", kz::kzqm::admin::QueueType::Model, "Default model queue", 5000,
       QueueKind::Classic},
  };
  ASSERT_EQ(cat.queues.size(), std::size(want));
  for (const Want& w : want) {
    const std::optional<kz::broker::admin::CatalogQueue> q = kz::broker::admin::find_entry(cat, w.name);
    ASSERT_TRUE(q) << w.name;
    EXPECT_EQ(q->def.type, w.type) << w.name;
    EXPECT_EQ(q->def.descr, w.descr) << w.name;
    EXPECT_EQ(q->def.maxdepth, w.maxdepth) << w.name;
    EXPECT_EQ(q->kind, w.kind) << w.name;
    EXPECT_TRUE(q->def.system) << w.name;
    EXPECT_TRUE(q->def.put_enabled && q->def.get_enabled) << w.name;
    EXPECT_FALSE(q->def.created.empty()) << w.name;
    // Local queues are broker queues; models are only definitions.
    kz::broker::amqp::QueueInfo info;
    EXPECT_EQ(c->inspect(w.name, info).reason(),
              w.type == kz::kzqm::admin::QueueType::Local ? KZRC_NONE : KZRC_UNKNOWN_OBJECT_NAME)
        << w.name;
  }

  // The command queue: quorum, one reader at a time, kzqm's depth. A declare
  // with just those arguments is taken, any other refused.
  QueueDeclaration command;
  command.name = KZADMIN_COMMAND_QUEUE;
  command.kind = QueueKind::Quorum;
  command.max_length = 100000;
  command.single_active_consumer = true;
  EXPECT_TRUE(c->declare(command).ok());
  command.single_active_consumer = false;
  EXPECT_EQ(c->declare(command).reason(), KZRC_OBJECT_ALREADY_EXISTS);
}

TEST(Init, RunAgainItChangesNothing) {
  auto c = kztest::connect(node(), "INIT2");
  ASSERT_TRUE(c);
  std::vector<std::string> made;
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "INIT2", made).ok());
  const uint64_t version = catalog_of(*c).version;
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "INIT2", made).ok());
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(catalog_of(*c).version, version);

  // What went missing is made again; the catalog stays as it is.
  ASSERT_TRUE(c->remove("SYSTEM.DEFAULT.LOCAL.QUEUE", QueueKind::Quorum, false, false).ok());
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "INIT2", made).ok());
  EXPECT_EQ(made, std::vector<std::string>{"queue SYSTEM.DEFAULT.LOCAL.QUEUE"});
  EXPECT_EQ(catalog_of(*c).version, version);

  // A catalog an earlier init made, without records, gets them.
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*c, [](Catalog& cat, bool& changed) {
                cat.authorities.clear();
                changed = true;
                return kz::Status{};
              }).ok());
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "INIT2", made).ok());
  EXPECT_EQ(made, std::vector<std::string>{
                      "authority records: every right for user kz and group administrator"});
  EXPECT_EQ(catalog_of(*c).authorities.size(), 4u);
}

TEST(Init, RefusesAnotherQueueManagersCatalog) {
  auto c = kztest::connect(node(), "MISMATCH");
  ASSERT_TRUE(c);
  ASSERT_TRUE(kz::broker::amqp::declare_catalog(*c).ok());
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*c, [](Catalog& cat, bool& changed) {
                cat.qmgr = "SOMEONE.ELSE";
                changed = true;
                return kz::Status{};
              }).ok());
  std::vector<std::string> made;
  kz::Status st = kz::broker::kzbroker::init_queue_manager(*c, "MISMATCH", made);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NAME_MISMATCH);
  EXPECT_NE(st.text().find("SOMEONE.ELSE"), std::string::npos) << st.text();
}

// Records that are no catalog's, appended by anyone who may publish: the
// catalog still reads, and init writes a fresh whole record from the last
// good state, after which readers read clean.
TEST(Init, WritesAWholeRecordPastUnreadableOnes) {
  auto c = kztest::connect(node(), "REPAIR");
  ASSERT_TRUE(c);
  std::vector<std::string> made;
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "REPAIR", made).ok());
  const uint64_t version = catalog_of(*c).version;
  ASSERT_TRUE(c->append(kz::broker::amqp::kCatalogStream, "not a catalog!").ok());
  ASSERT_TRUE(c->append(kz::broker::amqp::kCatalogStream, R"({"qmgr":"REPAIR","queues":[]})").ok());
  Catalog before = catalog_of(*c);
  EXPECT_EQ(before.version, version);
  EXPECT_EQ(before.queues.size(), 4u);
  EXPECT_EQ(before.skipped.size(), 2u);

  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "REPAIR", made).ok());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find("whole catalog record"), std::string::npos) << made[0];
  const Catalog after = catalog_of(*c);
  EXPECT_TRUE(after.skipped.empty());
  EXPECT_EQ(after.version, version + 1);
  EXPECT_EQ(after.qmgr, "REPAIR");
  EXPECT_EQ(after.queues.size(), 4u);
  std::vector<kz::broker::amqp::StreamRecord> tail;
  ASSERT_TRUE(c->read_tail(kz::broker::amqp::kCatalogStream, 2s, tail).ok());
  Catalog whole;
  EXPECT_TRUE(kz::broker::amqp::decode_catalog(tail.back().body, whole).ok());
  ASSERT_TRUE(kz::broker::kzbroker::init_queue_manager(*c, "REPAIR", made).ok());
  EXPECT_TRUE(made.empty()) << "clean again";
}

struct Outcome {
  int rc;
  std::string out, err;
};

Outcome kzbroker(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  kztest::TempDir dir;
  const std::string err = dir.path() + "/err";
  std::vector<std::string> argv = {KZBROKER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> extra = {"KZ_TIMEOUT_MS=5000"};
  extra.insert(extra.end(), env.begin(), env.end());
  kztest::Process p(argv, {.env = extra, .err = err});
  Outcome r;
  p.read_all(r.out, 60s);
  r.rc = p.wait_exit(10s);
  r.err = kztest::read_file(err);
  return r;
}

TEST(Program, InitTwice) {
  const std::string pw = "KZ_AMQP_PASSWORD_FILE=" + node().password_file();
  Outcome first = kzbroker({"init", node().address("PROG")}, {pw});
  EXPECT_EQ(first.rc, 0) << first.err;
  EXPECT_NE(first.out.find("kzbroker: created catalog entry SYSTEM.ADMIN.COMMAND.QUEUE\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("queue manager PROG is ready on " + node().address("PROG") + "\n"),
            std::string::npos)
      << first.out;
  Outcome second = kzbroker({"init", node().address("PROG")}, {pw});
  EXPECT_EQ(second.rc, 0) << second.err;
  EXPECT_EQ(second.out, "kzbroker: queue manager PROG is ready on " + node().address("PROG") +
                            " (nothing changed)\n");
}

TEST(Program, Refusals) {
  kztest::TempDir dir;
  const std::string open_file = dir.path() + "/open";
  kztest::write_file(open_file, node().password() + "\n", 0644);
  const std::string pw = "KZ_AMQP_PASSWORD_FILE=" + node().password_file();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int rc;
    const char* says;
  } cases[] = {
      {"no virtual host",
       {"init", node().address("")},
       {pw},
       2,
       "give the queue manager's virtual host"},
      {"not an address", {"init", "tcp:localhost:1"}, {pw}, 2, "must start with amqp://"},
      {"a password in the address",
       {"init", "amqp://kz:pw@127.0.0.1/PROG"},
       {pw},
       2,
       "no password in the address"},
      {"no password file", {"init", node().address("PROG")}, {}, 1, "set KZ_AMQP_PASSWORD_FILE"},
      {"a password file others may read",
       {"init", node().address("PROG")},
       {"KZ_AMQP_PASSWORD_FILE=" + open_file},
       1,
       "chmod 600"},
      {"an unknown virtual host",
       {"init", node().address("NOSUCH")},
       {pw},
       1,
       "vhost NOSUCH not found"},
      {"no command", {}, {pw}, 106, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    Outcome r = kzbroker(c.args, c.env);
    EXPECT_EQ(r.rc, c.rc) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ((r.out + r.err).find(node().password()), std::string::npos) << c.what;
  }
}

}  // namespace
