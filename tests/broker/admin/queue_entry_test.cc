// The catalog's queue entries: every attribute of the queue rules there and
// back, through a whole catalog record too, and a record as this version
// has always written it read and written again byte for byte.
#include "broker/admin/queue_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue_defs.h"

namespace {

using kz::broker::amqp::QueueKind;
using kz::broker::admin::CatalogQueue;
using kz::kzqm::admin::QueueType;

TEST(QueueEntry, EveryAttributeSurvivesTheCatalog) {
  std::vector<CatalogQueue> made;
  for (QueueType type : {QueueType::Local, QueueType::Model, QueueType::Alias}) {
    for (QueueKind kind : {QueueKind::Classic, QueueKind::Quorum}) {
      CatalogQueue q;
      q.def = kztest::off_default("Q" + std::to_string(made.size()), type,
                                  [](const kz::kzqm::admin::FieldRule& r) { return r.key; });
      // The one attribute without a key: the kind it is held as says it.
      q.def.replicated = type == QueueType::Local && kind == QueueKind::Quorum;
      q.kind = kind;
      q.max_priority = kind == QueueKind::Classic ? 9 : 0;
      made.push_back(q);
    }
  }
  kz::broker::amqp::Catalog catalog = kz::broker::admin::queue_catalog();
  for (const CatalogQueue& q : made) {
    CatalogQueue back;
    ASSERT_TRUE(kz::broker::admin::decode_entry(q.def.name, kz::broker::admin::encode_entry(q), back));
    EXPECT_EQ(back, q) << q.def.name;
    catalog.queues[q.def.name] = kz::broker::admin::encode_entry(q);
  }
  kz::broker::amqp::Catalog read = kz::broker::admin::queue_catalog();
  ASSERT_TRUE(kz::broker::amqp::decode_catalog(kz::broker::amqp::encode_catalog(catalog), read).ok());
  for (const CatalogQueue& q : made) EXPECT_EQ(kz::broker::admin::find_entry(read, q.def.name), q);
}

// An entry that names no type or kind this version knows is unreadable,
// and so is a record that holds one.
TEST(QueueEntry, AnEntryOfNoKnownTypeIsUnreadable) {
  const struct {
    const char* what;
    const char* type;
    const char* kind;
  } cases[] = {{"no such type", "remote", "quorum"}, {"no such kind", "local", "lazy"}};
  for (const auto& c : cases) {
    kz::broker::amqp::CatalogEntry e;
    e.set("type", c.type);
    e.set("kind", c.kind);
    EXPECT_FALSE(kz::broker::admin::readable_entry(e)) << c.what;
    kz::broker::amqp::Catalog catalog;
    catalog.queues["BAD"] = e;
    kz::broker::amqp::Catalog read = kz::broker::admin::queue_catalog();
    EXPECT_EQ(kz::broker::amqp::decode_catalog(kz::broker::amqp::encode_catalog(catalog), read).reason(),
              KZRC_PROTOCOL_ERROR)
        << c.what;
  }
}

// A whole catalog record as written before the entries' codec moved out of
// the AMQP layer (a local, a model and an alias), kept as its bytes.
const std::string kTodaysRecord(
    "\x00\x00\x02\xf4\x06\x66\x6f\x72\x6d\x61\x74\x6c\x00\x00\x00\x00\x00\x00\x00\x01\x07\x76\x65\x72"
    "\x73\x69\x6f\x6e\x6c\x00\x00\x00\x00\x00\x00\x00\x07\x04\x71\x6d\x67\x72\x46\x00\x00\x00\x4b\x04"
    "\x6e\x61\x6d\x65\x53\x00\x00\x00\x03\x51\x4d\x31\x05\x64\x65\x73\x63\x72\x53\x00\x00\x00\x01\x64"
    "\x07\x63\x72\x65\x61\x74\x65\x64\x53\x00\x00\x00\x13\x32\x30\x32\x34\x2d\x30\x31\x2d\x30\x31\x20"
    "\x31\x32\x2e\x30\x30\x2e\x30\x30\x07\x6d\x61\x64\x65\x5f\x62\x79\x53\x00\x00\x00\x05\x31\x2e\x30"
    "\x2e\x30\x06\x71\x75\x65\x75\x65\x73\x46\x00\x00\x02\x72\x09\x41\x50\x50\x2e\x41\x4c\x49\x41\x53"
    "\x46\x00\x00\x00\xb8\x04\x74\x79\x70\x65\x53\x00\x00\x00\x05\x61\x6c\x69\x61\x73\x04\x6b\x69\x6e"
    "\x64\x53\x00\x00\x00\x06\x71\x75\x6f\x72\x75\x6d\x05\x64\x65\x73\x63\x72\x53\x00\x00\x00\x00\x08"
    "\x6d\x61\x78\x64\x65\x70\x74\x68\x49\x00\x00\x13\x88\x09\x6d\x61\x78\x6d\x73\x67\x6c\x65\x6e\x49"
    "\x00\x40\x00\x00\x03\x70\x75\x74\x74\x01\x03\x67\x65\x74\x74\x01\x07\x70\x65\x72\x73\x69\x73\x74"
    "\x74\x00\x11\x70\x65\x72\x6d\x61\x6e\x65\x6e\x74\x5f\x64\x79\x6e\x61\x6d\x69\x63\x74\x00\x06\x74"
    "\x61\x72\x67\x65\x74\x53\x00\x00\x00\x06\x41\x50\x50\x2e\x49\x4e\x06\x73\x79\x73\x74\x65\x6d\x74"
    "\x00\x07\x63\x72\x65\x61\x74\x65\x64\x53\x00\x00\x00\x00\x07\x61\x6c\x74\x65\x72\x65\x64\x53\x00"
    "\x00\x00\x00\x0c\x6d\x61\x78\x5f\x70\x72\x69\x6f\x72\x69\x74\x79\x49\x00\x00\x00\x00\x06\x41\x50"
    "\x50\x2e\x49\x4e\x46\x00\x00\x00\xde\x04\x74\x79\x70\x65\x53\x00\x00\x00\x05\x6c\x6f\x63\x61\x6c"
    "\x04\x6b\x69\x6e\x64\x53\x00\x00\x00\x07\x63\x6c\x61\x73\x73\x69\x63\x05\x64\x65\x73\x63\x72\x53"
    "\x00\x00\x00\x05\x69\x6e\x70\x75\x74\x08\x6d\x61\x78\x64\x65\x70\x74\x68\x49\x00\x00\x00\x7b\x09"
    "\x6d\x61\x78\x6d\x73\x67\x6c\x65\x6e\x49\x00\x00\x11\xd7\x03\x70\x75\x74\x74\x00\x03\x67\x65\x74"
    "\x74\x01\x07\x70\x65\x72\x73\x69\x73\x74\x74\x01\x11\x70\x65\x72\x6d\x61\x6e\x65\x6e\x74\x5f\x64"
    "\x79\x6e\x61\x6d\x69\x63\x74\x00\x06\x74\x61\x72\x67\x65\x74\x53\x00\x00\x00\x00\x06\x73\x79\x73"
    "\x74\x65\x6d\x74\x00\x07\x63\x72\x65\x61\x74\x65\x64\x53\x00\x00\x00\x13\x32\x30\x32\x34\x2d\x30"
    "\x31\x2d\x30\x31\x20\x31\x32\x2e\x30\x30\x2e\x30\x30\x07\x61\x6c\x74\x65\x72\x65\x64\x53\x00\x00"
    "\x00\x13\x32\x30\x32\x34\x2d\x30\x31\x2d\x30\x32\x20\x31\x32\x2e\x30\x30\x2e\x30\x30\x0c\x6d\x61"
    "\x78\x5f\x70\x72\x69\x6f\x72\x69\x74\x79\x49\x00\x00\x00\x09\x09\x41\x50\x50\x2e\x4d\x4f\x44\x45"
    "\x4c\x46\x00\x00\x00\xb2\x04\x74\x79\x70\x65\x53\x00\x00\x00\x05\x6d\x6f\x64\x65\x6c\x04\x6b\x69"
    "\x6e\x64\x53\x00\x00\x00\x06\x71\x75\x6f\x72\x75\x6d\x05\x64\x65\x73\x63\x72\x53\x00\x00\x00\x00"
    "\x08\x6d\x61\x78\x64\x65\x70\x74\x68\x49\x00\x00\x13\x88\x09\x6d\x61\x78\x6d\x73\x67\x6c\x65\x6e"
    "\x49\x00\x40\x00\x00\x03\x70\x75\x74\x74\x01\x03\x67\x65\x74\x74\x00\x07\x70\x65\x72\x73\x69\x73"
    "\x74\x74\x00\x11\x70\x65\x72\x6d\x61\x6e\x65\x6e\x74\x5f\x64\x79\x6e\x61\x6d\x69\x63\x74\x01\x06"
    "\x74\x61\x72\x67\x65\x74\x53\x00\x00\x00\x00\x06\x73\x79\x73\x74\x65\x6d\x74\x01\x07\x63\x72\x65"
    "\x61\x74\x65\x64\x53\x00\x00\x00\x00\x07\x61\x6c\x74\x65\x72\x65\x64\x53\x00\x00\x00\x00\x0c\x6d"
    "\x61\x78\x5f\x70\x72\x69\x6f\x72\x69\x74\x79\x49\x00\x00\x00\x00",
    760);

std::vector<CatalogQueue> todays_queues() {
  CatalogQueue local;
  local.def.name = "APP.IN";
  local.def.descr = "input";
  local.def.maxdepth = 123;
  local.def.maxmsglen = 4567;
  local.def.put_enabled = false;
  local.def.persist = true;
  local.def.created = "2024-01-01 12.00.00";
  local.def.altered = "2024-01-02 12.00.00";
  local.kind = QueueKind::Classic;
  local.max_priority = 9;
  CatalogQueue model;
  model.def.name = "APP.MODEL";
  model.def.type = QueueType::Model;
  model.def.permanent_dynamic = true;
  model.def.get_enabled = false;
  model.def.system = true;
  CatalogQueue alias;
  alias.def.name = "APP.ALIAS";
  alias.def.type = QueueType::Alias;
  alias.def.target = "APP.IN";
  return {local, model, alias};
}

TEST(QueueEntry, TodaysRecordReadsAndIsWrittenAlike) {
  kz::broker::amqp::Catalog read = kz::broker::admin::queue_catalog();
  ASSERT_TRUE(kz::broker::amqp::decode_catalog(kTodaysRecord, read).ok());
  EXPECT_EQ(read.version, 7u);
  EXPECT_EQ(read.qmgr, "QM1");
  EXPECT_EQ(read.descr, "d");
  EXPECT_EQ(read.created, "2024-01-01 12.00.00");
  EXPECT_EQ(read.made_by, "1.0.0");
  EXPECT_EQ(read.queues.size(), 3u);
  kz::broker::amqp::Catalog made;
  made.version = 7;
  made.qmgr = "QM1";
  made.descr = "d";
  made.created = "2024-01-01 12.00.00";
  made.made_by = "1.0.0";
  for (const CatalogQueue& q : todays_queues()) {
    EXPECT_EQ(kz::broker::admin::find_entry(read, q.def.name), q) << q.def.name;
    made.queues[q.def.name] = kz::broker::admin::encode_entry(q);
  }
  EXPECT_EQ(kz::broker::amqp::encode_catalog(read), kTodaysRecord);
  EXPECT_EQ(kz::broker::amqp::encode_catalog(made), kTodaysRecord);
}

}  // namespace
