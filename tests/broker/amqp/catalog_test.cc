// The catalog: its record there and back, and reading and writing it in a
// real virtual host, several writers at once among them.
#include "broker/amqp/catalog.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "broker/amqp/field_table.h"
#include "broker_session.h"
#include "broker_user.h"
#include "node.h"

namespace {

using kz::broker::amqp::Catalog;
using kz::broker::amqp::CatalogEntry;
using kz::broker::amqp::QueueKind;
using namespace std::chrono_literals;

// An entry as the layer above might write one: the catalog keeps it as it is.
CatalogEntry entry(const std::string& type, const std::string& descr = "") {
  CatalogEntry e;
  e.set("type", type);
  e.set("kind", "quorum");
  e.set("descr", descr);
  return e;
}

// The layer above's check, as these tests make it: an entry names a type.
bool typed(const CatalogEntry& e) {
  const auto t = e.text("type");
  return t == "local" || t == "model" || t == "alias";
}

kz::broker::amqp::CatalogChange add_queue(const std::string& name) {
  return [name](Catalog& c, bool& changed) {
    c.queues[name] = entry("local");
    changed = true;
    return kz::Status{};
  };
}

// A readable local queue's entry.
void local_entry(kz::broker::amqp::FieldTable& t) {
  t.text("type", "local");
  t.text("kind", "quorum");
}

// A field table as a record, for records the catalog's writers never make.
std::string record_of(kz::broker::amqp::FieldTable& t) {
  amqp_table_t table = t.get();
  std::string out(4096, '\0');
  size_t size = 0;
  EXPECT_EQ(amqp_encode_table(amqp_bytes_t{out.size(), out.data()}, &table, &size), AMQP_STATUS_OK);
  out.resize(size);
  return out;
}

int64_t newest_offset(kz::broker::amqp::Connection& c) {
  std::vector<kz::broker::amqp::StreamRecord> tail;
  EXPECT_TRUE(c.read_tail(kz::broker::amqp::kCatalogStream, 2s, tail).ok());
  return tail.empty() ? -1 : tail.back().offset;
}

// The lease, short for the test, and as before after it.
class LeaseSetting {
 public:
  explicit LeaseSetting(const char* ms) { ::setenv("KZ_CATALOG_LEASE_MS", ms, 1); }
  LeaseSetting(const LeaseSetting&) = delete;
  LeaseSetting& operator=(const LeaseSetting&) = delete;
  ~LeaseSetting() { ::unsetenv("KZ_CATALOG_LEASE_MS"); }
};

TEST(CatalogRecord, RoundTrips) {
  Catalog c;
  c.version = 42;
  c.qmgr = "QM1";
  c.descr = "the queue manager";
  c.created = "2024-01-01 12.00.00";
  c.made_by = "1.0.0";
  CatalogEntry every = entry("local", "input");
  every.set("depth", int32_t{123});
  every.set("big", int64_t{1} << 40);
  every.set("on", true);
  every.set("off", false);
  c.queues["APP.IN"] = every;
  c.queues["APP.ALIAS"] = entry("alias");
  c.queues["APP.EMPTY"] = CatalogEntry{};
  CatalogEntry grant;
  grant.set("principal", "mon");
  grant.set("rights", int64_t{64});
  c.authorities["user mon queue APP.*"] = grant;

  Catalog back;
  ASSERT_TRUE(kz::broker::amqp::decode_catalog(kz::broker::amqp::encode_catalog(c), back).ok());
  EXPECT_EQ(back.version, 42u);
  EXPECT_EQ(back.qmgr, c.qmgr);
  EXPECT_EQ(back.descr, c.descr);
  EXPECT_EQ(back.created, c.created);
  EXPECT_EQ(back.made_by, c.made_by);
  EXPECT_EQ(back.queues, c.queues);
  EXPECT_EQ(back.authorities, c.authorities);
  EXPECT_EQ(back.find("APP.IN")->number("big"), int64_t{1} << 40);
  EXPECT_EQ(back.find("APP.IN")->flag("off"), false);
  EXPECT_EQ(back.find("APP.IN")->text("descr"), "input");
  EXPECT_EQ(kz::broker::amqp::decode_catalog("not a catalog", back).reason(), KZRC_PROTOCOL_ERROR);
  EXPECT_EQ(kz::broker::amqp::decode_catalog("", back).reason(), KZRC_PROTOCOL_ERROR);
  // An entry the layer above cannot read makes the record unreadable.
  Catalog checked;
  checked.readable = typed;
  EXPECT_EQ(kz::broker::amqp::decode_catalog(kz::broker::amqp::encode_catalog(c), checked).reason(),
            KZRC_PROTOCOL_ERROR);
  c.queues.erase("APP.EMPTY");
  EXPECT_TRUE(kz::broker::amqp::decode_catalog(kz::broker::amqp::encode_catalog(c), checked).ok());
  EXPECT_EQ(checked.readable, &typed);
}

TEST(Catalog, AVirtualHostWithoutOneIsNoQueueManager) {
  auto c = kztest::connect(node(), "PLAIN");
  ASSERT_TRUE(c);
  Catalog cat;
  kz::Status st = kz::broker::amqp::read_catalog(*c, cat);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NAME_UNKNOWN);
  EXPECT_NE(st.text().find("kzbroker init"), std::string::npos) << st.text();
}

TEST(Catalog, WritesAreReadBackByOthers) {
  auto writer = kztest::connect(node(), "CAT1");
  auto reader = kztest::connect(node(), "CAT1");
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(kz::broker::amqp::declare_catalog(*writer).ok());
  ASSERT_TRUE(kz::broker::amqp::declare_catalog(*writer).ok()) << "declared again: nothing changes";
  auto add = [&](const std::string& name) {
    return kz::broker::amqp::update_catalog(*writer, [&](Catalog& c, bool& changed) {
      c.qmgr = "CAT1";
      c.queues[name] = entry("local");
      changed = true;
      return kz::Status{};
    });
  };
  ASSERT_TRUE(add("A").ok());
  ASSERT_TRUE(add("B").ok());
  Catalog c;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*reader, c).ok());
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.qmgr, "CAT1");
  EXPECT_TRUE(c.find("A") && c.find("B"));

  // A change that changes nothing writes nothing; a failing one neither.
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, [](Catalog&, bool&) { return kz::Status{}; }).ok());
  kz::Status refused = kz::broker::amqp::update_catalog(*writer, [](Catalog& c, bool& changed) {
    c.queues.clear();
    changed = true;
    return kz::Status::failed(KZRC_OBJECT_IN_USE, "no");
  });
  EXPECT_EQ(refused.reason(), KZRC_OBJECT_IN_USE);
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*reader, c).ok());
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.queues.size(), 2u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kz::broker::amqp::read_catalog(*reader, c).ok()) << "reads repeat";
}

// Writers take turns on the lock: no change is lost.
TEST(Catalog, ConcurrentWritersLoseNothing) {
  auto first = kztest::connect(node(), "CAT2");
  ASSERT_TRUE(first && kz::broker::amqp::declare_catalog(*first).ok());
  constexpr int kWriters = 4, kEach = 3;
  std::vector<std::unique_ptr<kz::broker::amqp::Connection>> conns;
  for (int w = 0; w < kWriters; ++w) conns.push_back(kztest::connect(node(), "CAT2"));
  std::vector<std::thread> threads;
  std::vector<kz::Status> results(kWriters * kEach);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "Q" + std::to_string(w) + "." + std::to_string(i);
        results[w * kEach + i] = kz::broker::amqp::update_catalog(*conns[w], [&](Catalog& c, bool& changed) {
          c.queues[name] = entry("local");
          changed = true;
          return kz::Status{};
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const kz::Status& st : results) EXPECT_TRUE(st.ok()) << st.text();
  Catalog c;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*first, c).ok());
  EXPECT_EQ(c.queues.size(), size_t{kWriters * kEach});
  EXPECT_EQ(c.version, uint64_t{kWriters * kEach});
}

// A writer that holds the lock too long: the others give up within their
// timeout; once its connection is gone, the lock is free.
TEST(Catalog, ALockHeldTooLong) {
  auto holder = kztest::connect(node(), "CAT3");
  auto writer = kztest::connect(node(), "CAT3", 1000ms);
  ASSERT_TRUE(holder && writer && kz::broker::amqp::declare_catalog(*holder).ok());
  std::string tag;
  ASSERT_TRUE(holder->lock(kz::broker::amqp::kCatalogLock, tag).ok());
  auto change = [](Catalog& c, bool& changed) {
    c.qmgr = "CAT3";
    changed = true;
    return kz::Status{};
  };
  const auto start = std::chrono::steady_clock::now();
  kz::Status st = kz::broker::amqp::update_catalog(*writer, change);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE) << st.text();
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
  holder.reset();
  st = kz::broker::amqp::update_catalog(*writer, change);
  EXPECT_TRUE(st.ok()) << st.text();
}

// The broker's refusals on the writer's connection while it holds the lock
// (a look at a queue that is not there, a declare that clashes) cost a
// channel, never the lock: another writer still waits.
TEST(Catalog, ARefusalUnderTheLockKeepsIt) {
  auto holder = kztest::connect(node(), "CAT5");
  auto writer = kztest::connect(node(), "CAT5", 1000ms);
  ASSERT_TRUE(holder && writer && kz::broker::amqp::declare_catalog(*holder).ok());
  kz::broker::amqp::QueueDeclaration classic;
  classic.name = "CAT5.CLASSIC";
  classic.kind = QueueKind::Classic;
  ASSERT_TRUE(holder->declare(classic).ok());
  Catalog known;
  kz::broker::amqp::CatalogWriter w(*holder, known);
  ASSERT_TRUE(w.begin().ok());
  kz::broker::amqp::QueueInfo info;
  EXPECT_EQ(holder->inspect("CAT5.NONE", info).reason(), KZRC_UNKNOWN_OBJECT_NAME);
  kz::broker::amqp::QueueDeclaration clash = classic;
  clash.kind = QueueKind::Quorum;
  EXPECT_FALSE(holder->declare(clash).ok());
  kz::Status st = kz::broker::amqp::update_catalog(*writer, [](Catalog& c, bool& changed) {
    c.qmgr = "OTHER";
    changed = true;
    return kz::Status{};
  });
  EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE) << st.text();
  EXPECT_TRUE(w.write([](Catalog& c, bool& changed) {
                 c.qmgr = "CAT5";
                 changed = true;
                 return kz::Status{};
               }).ok());
}

// Records of changes: a write costs what it changes, readers from scratch
// and readers that follow agree with the writer, and a whole record comes
// again once the changes outgrow the last one.
TEST(Catalog, WritesCostWhatTheyChange) {
  auto writer = kztest::connect(node(), "CAT4");
  auto follower = kztest::connect(node(), "CAT4");
  ASSERT_TRUE(writer && follower && kz::broker::amqp::declare_catalog(*writer).ok());
  Catalog known, followed;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*follower, followed).ok());
  auto set = [&](const std::string& name, const std::string& descr) {
    return kz::broker::amqp::update_catalog(*writer, known, [&](Catalog& c, bool& changed) {
      c.queues[name] = entry("local", descr + std::string(200, '.'));
      changed = true;
      return kz::Status{};
    });
  };
  auto agree = [&](const char* when) {
    Catalog fresh;
    ASSERT_TRUE(kz::broker::amqp::read_catalog(*follower, fresh).ok()) << when;
    ASSERT_TRUE(kz::broker::amqp::read_catalog(*follower, followed).ok()) << when;
    for (const Catalog* c : {&fresh, &followed}) {
      EXPECT_EQ(c->version, known.version) << when;
      EXPECT_EQ(c->descr, known.descr) << when;
      ASSERT_EQ(c->queues.size(), known.queues.size()) << when;
      for (const auto& [name, q] : known.queues) {
        const CatalogEntry* b = c->find(name);
        ASSERT_TRUE(b) << when << " " << name;
        EXPECT_EQ(*b, q) << when << " " << name;
      }
      EXPECT_EQ(c->authorities, known.authorities) << when;
    }
  };
  const int64_t first_base = known.base;
  int64_t last_base = -1;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(set("Q." + std::to_string(i), "first").ok()) << i;
    if (i % 97 == 0) agree("while defining");
    if (known.base == last_base) {
      // A record of changes: one entry's worth, however many there are.
      std::vector<kz::broker::amqp::StreamRecord> tail;
      ASSERT_TRUE(writer->read_tail(kz::broker::amqp::kCatalogStream, 2s, tail).ok());
      ASSERT_FALSE(tail.empty());
      EXPECT_LT(tail.back().body.size(), 1024u) << "write " << i;
    }
    last_base = known.base;
  }
  EXPECT_NE(known.base, first_base) << "a whole record again once the changes outgrew it";
  agree("after defining");
  ASSERT_TRUE(set("Q.7", "second").ok());
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, known, [](Catalog& c, bool& changed) {
                c.queues.erase("Q.8");
                c.descr = "described";
                changed = true;
                return kz::Status{};
              }).ok());
  agree("after a change and a removal");
  // Authority entries travel in records of changes of their own.
  for (const char* removed : {"", "user a qmgr"}) {
    const int64_t base = known.base;
    ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, known, [&](Catalog& c, bool& changed) {
                  c.authorities.erase(removed);
                  c.authorities["user b qmgr"] = entry(removed);
                  if (!*removed) c.authorities["user a qmgr"] = entry("a");
                  changed = true;
                  return kz::Status{};
                }).ok());
    EXPECT_EQ(known.base, base) << "a record of changes";
    agree(*removed ? "after an authority entry's removal" : "after authority entries");
  }
  EXPECT_EQ(known.authorities.size(), 1u);
  EXPECT_FALSE(known.find("Q.8"));
  EXPECT_EQ(known.find("Q.7")->text("descr")->substr(0, 6), "second");
}

// A catalog of whole records alone (as a writer before records of changes
// left it) reads as before and takes changes.
TEST(Catalog, WholeRecordsAloneReadAndTakeChanges) {
  auto c = kztest::connect(node(), "CAT5");
  ASSERT_TRUE(c && kz::broker::amqp::declare_catalog(*c).ok());
  Catalog old;
  old.version = 7;
  old.qmgr = "CAT5";
  old.queues["OLD.A"] = entry("local");
  ASSERT_TRUE(c->append(kz::broker::amqp::kCatalogStream, kz::broker::amqp::encode_catalog(old)).ok());
  old.version = 8;
  old.queues["OLD.B"] = entry("alias");
  ASSERT_TRUE(c->append(kz::broker::amqp::kCatalogStream, kz::broker::amqp::encode_catalog(old)).ok());
  Catalog read;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*c, read).ok());
  EXPECT_EQ(read.version, 8u);
  EXPECT_TRUE(read.find("OLD.A") && read.find("OLD.B"));
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*c, [](Catalog& cat, bool& changed) {
                cat.queues["NEW"] = entry("model");
                changed = true;
                return kz::Status{};
              }).ok());
  Catalog after;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*c, after).ok());
  EXPECT_EQ(after.version, 9u);
  EXPECT_EQ(after.qmgr, "CAT5");
  EXPECT_TRUE(after.find("OLD.A") && after.find("OLD.B") && after.find("NEW"));
}

// Anyone who may publish can append a well-formed record too, and the
// authority records say who may do what: a reader that names their writer
// takes them from that writer's records alone, following or from scratch,
// while other writers' records still change the rest.
TEST(Catalog, AuthoritiesComeFromTheirWriterAlone) {
  std::string out;
  const kztest::BrokerUser other_user{"cat-other", "secret-of-cat-other", "CAT8", ".*", ".*", ".*", {}};
  ASSERT_TRUE(kztest::make_broker_user(node(), other_user, out)) << out;
  kztest::TempDir dir;
  kz::broker::amqp::Secret password;
  ASSERT_TRUE(kz::broker::amqp::read_password_file(kztest::password_file_of(other_user, dir.path()),
                                                   password)
                  .ok());
  kz::Status st;
  auto other = kztest::connect_to(kztest::address_of(node(), other_user), password, st);
  ASSERT_TRUE(other) << st.text();
  auto writer = kztest::connect(node(), "CAT8");
  ASSERT_TRUE(writer && kz::broker::amqp::declare_catalog(*writer).ok());
  auto grant = [](const std::string& who) {
    return [who](Catalog& c, bool& changed) {
      c.authorities.clear();
      c.authorities["a"] = entry("local", who);
      changed = true;
      return kz::Status{};
    };
  };
  Catalog followed;
  followed.authority_writer = node().user();
  auto seen = [&](const char* when, const std::string& want) {
    Catalog fresh;
    fresh.authority_writer = node().user();
    ASSERT_TRUE(kz::broker::amqp::read_catalog(*writer, fresh).ok()) << when;
    ASSERT_TRUE(kz::broker::amqp::read_catalog(*writer, followed).ok()) << when;
    for (const Catalog* c : {&fresh, &followed}) {
      ASSERT_TRUE(c->authorities.count("a")) << when;
      EXPECT_EQ(c->authorities.at("a").text("descr"), want) << when;
    }
  };
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, grant("mine")).ok());
  seen("its writer's", "mine");
  // A reader that names a writer who wrote none has none.
  Catalog stranger;
  stranger.authority_writer = other_user.name;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kz::broker::amqp::read_catalog(*writer, stranger).ok());
    EXPECT_TRUE(stranger.authorities.empty()) << i;
  }

  // Another login's whole record, as its writes are while the catalog is small.
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*other, [](Catalog& c, bool& changed) {
                c.queues["OTHER.Q"] = entry("local");
                c.authorities["a"] = entry("local", "forged");
                changed = true;
                return kz::Status{};
              }).ok());
  seen("after another's whole record", "mine");
  EXPECT_TRUE(followed.find("OTHER.Q")) << "the rest of it is taken";
  // And its record of changes.
  kz::broker::amqp::FieldTable t;
  t.int64("format", 2);
  t.int64("version", static_cast<int64_t>(followed.version) + 1);
  t.int64("base", followed.base);
  local_entry(t.table("set").table("OTHER.R"));
  kz::broker::amqp::FieldTable& forged = t.table("authorities").table("a");
  forged.text("type", "local");
  forged.text("descr", "forged again");
  ASSERT_TRUE(other->append(kz::broker::amqp::kCatalogStream, record_of(t)).ok());
  seen("after another's record of changes", "mine");
  EXPECT_TRUE(followed.find("OTHER.R"));
  // A reader that names no writer takes them from whoever wrote them.
  Catalog any;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*writer, any).ok());
  EXPECT_EQ(any.authorities.at("a").text("descr"), "forged again");

  ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, grant("mine again")).ok());
  seen("its writer's again", "mine again");
}

// Anyone who may publish can append to the stream. What is not a catalog
// record is skipped, by readers from scratch and by readers that follow
// alike, and the state the records before made is kept; records of changes
// to a whole record that was skipped are skipped with it. A writer that
// passed over one writes a whole record, and readers read clean again.
TEST(Catalog, UnreadableRecordsAreSkipped) {
  auto writer = kztest::connect(node(), "CAT6");
  auto follower = kztest::connect(node(), "CAT6");
  ASSERT_TRUE(writer && follower && kz::broker::amqp::declare_catalog(*writer).ok());
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, add_queue("GOOD")).ok());
  // Readers with the layer above's check, which an entry of no type fails.
  auto checked = [] {
    Catalog c;
    c.readable = typed;
    return c;
  };
  Catalog followed = checked();
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*follower, followed).ok());
  const uint64_t version = followed.version;

  // Each made from the good state's whole record and the offsets of the
  // records before it.
  using Make = std::function<std::string(int64_t base, const std::vector<int64_t>& before)>;
  auto text = [](std::string t) -> Make { return [t](int64_t, auto&) { return t; }; };
  const struct Case {
    const char* what;
    Make make;
  } cases[] = {
      {"14 bytes of junk", text("not a catalog!")},
      {"a JSON text", text(R"({"format":1,"version":99,"qmgr":{"name":"CAT6"},"queues":{}})")},
      {"a field table that is no catalog record",
       [](int64_t, auto&) {
         kz::broker::amqp::FieldTable t;
         t.text("kind", "another tool's");
         return record_of(t);
       }},
      {"a whole record with an entry that is no table",
       [](int64_t, auto&) {
         kz::broker::amqp::FieldTable t;
         t.int64("format", 1);
         t.int64("version", 99);
         t.table("queues").text("BAD.WHOLE", "not a table");
         return record_of(t);
       }},
      {"changes with an entry of no type",
       [](int64_t base, auto&) {
         kz::broker::amqp::FieldTable t;
         t.int64("format", 2);
         t.int64("version", 99);
         t.int64("base", base);
         t.table("set").table("BAD.ENTRY").text("type", "no such type");
         return record_of(t);
       }},
      {"changes to the whole record skipped before",
       [](int64_t, const std::vector<int64_t>& before) {
         kz::broker::amqp::FieldTable t;
         t.int64("format", 2);
         t.int64("version", 100);
         t.int64("base", before.at(3));
         local_entry(t.table("set").table("ON.BAD.WHOLE"));
         return record_of(t);
       }},
  };
  std::vector<int64_t> offsets;
  for (const Case& c : cases) {
    ASSERT_TRUE(writer->append(kz::broker::amqp::kCatalogStream, c.make(followed.base, offsets)).ok())
        << c.what;
    offsets.push_back(newest_offset(*writer));
    Catalog fresh = checked();
    kz::Status st = kz::broker::amqp::read_catalog(*follower, fresh);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.text();
    st = kz::broker::amqp::read_catalog(*follower, followed);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.text();
    for (const Catalog* cat : {&fresh, &followed}) {
      EXPECT_EQ(cat->version, version) << c.what;
      EXPECT_EQ(cat->queues.size(), 1u) << c.what;
      EXPECT_TRUE(cat->find("GOOD")) << c.what;
    }
    EXPECT_EQ(followed.skipped, std::vector<int64_t>{offsets.back()}) << c.what;
    EXPECT_EQ(fresh.skipped, offsets) << c.what;
  }

  Catalog known = checked();
  ASSERT_TRUE(kz::broker::amqp::update_catalog(*writer, known, add_queue("AFTER")).ok());
  std::vector<kz::broker::amqp::StreamRecord> tail;
  ASSERT_TRUE(writer->read_tail(kz::broker::amqp::kCatalogStream, 2s, tail).ok());
  Catalog whole;
  EXPECT_TRUE(kz::broker::amqp::decode_catalog(tail.back().body, whole).ok()) << "written whole";
  Catalog fresh = checked();
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*follower, fresh).ok());
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*follower, followed).ok());
  for (const Catalog* cat : {&fresh, &followed}) {
    EXPECT_TRUE(cat->skipped.empty());
    EXPECT_EQ(cat->unreadable, 0u);
    EXPECT_EQ(cat->version, version + 1);
    EXPECT_TRUE(cat->find("GOOD") && cat->find("AFTER"));
    EXPECT_EQ(cat->queues.size(), 2u);
  }
}

// A holder the broker never drops (it stopped: heartbeats are off) keeps
// the lock only for its lease. A writer that waits meanwhile is told the
// lock and its holder; one that waits longer takes the lock once the lease
// ran out; and the holder's write after that is refused.
TEST(Catalog, AStalledHolderLosesTheLockWithItsLease) {
  LeaseSetting lease("1500");
  auto holder = kztest::connect(node(), "CAT7");
  auto impatient = kztest::connect(node(), "CAT7", 500ms);
  auto patient = kztest::connect(node(), "CAT7", 10s);
  ASSERT_TRUE(holder && impatient && patient && kz::broker::amqp::declare_catalog(*holder).ok());
  Catalog held;
  kz::broker::amqp::CatalogWriter stalled(*holder, held);
  ASSERT_TRUE(stalled.begin().ok());
  // From here the holder's connection is left alone, as a stopped process's.

  kz::Status st = kz::broker::amqp::update_catalog(*impatient, add_queue("IMPATIENT"));
  EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE) << st.text();
  EXPECT_NE(st.text().find("SYSTEM.KZ.CATALOG.LOCK"), std::string::npos) << st.text();
  const std::string me = "AStalledHolderLosesTheLockWithItsLease (pid " +
                         std::to_string(::getpid()) + " on ";
  EXPECT_NE(st.text().find(me), std::string::npos) << st.text();

  const auto start = std::chrono::steady_clock::now();
  st = kz::broker::amqp::update_catalog(*patient, add_queue("PATIENT"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_LT(took, 1500ms + 1500ms);

  st = stalled.write(add_queue("STALLED"));
  EXPECT_EQ(st.reason(), KZRC_OBJECT_IN_USE) << st.text();
  EXPECT_NE(st.text().find("lost"), std::string::npos) << st.text();
  Catalog after;
  ASSERT_TRUE(kz::broker::amqp::read_catalog(*impatient, after).ok());
  EXPECT_TRUE(after.find("PATIENT"));
  EXPECT_FALSE(after.find("STALLED"));
  EXPECT_FALSE(after.find("IMPATIENT"));
}

}  // namespace
