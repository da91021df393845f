// The store's commit of several units of work in one transaction: each unit
// all or nothing, a failing one taking no other with it; every attribute of
// a definition there and back.
#include "kzqm/engine/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "queue_defs.h"

namespace {

using kz::kzqm::engine::MessageChange;
using kz::kzqm::engine::Store;
using kz::kzqm::engine::UnitChanges;

// The payload is derived from seq alone, so stored() can rebuild the expected text without keeping
// a copy: seq 3 gives eight bytes of 3 and "message 3". Change the text here and there together.
MessageChange insert(int64_t seq) {
  MessageChange c;
  c.insert = true;
  c.queue = "Q";
  c.seq = seq;
  c.md.assign(8, static_cast<uint8_t>(seq));
  c.data = "message " + std::to_string(seq);
  return c;
}

// Only seq is set, to name the row to remove; insert keeps its default.
MessageChange removal(int64_t seq) {
  MessageChange c;
  c.seq = seq;
  return c;
}

// A new store in a directory of its own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void fresh() {
    store_.reset();
    dir_ = std::make_unique<kztest::TempDir>();
    const std::string db = dir_->path() + "/qm.db";
    ASSERT_TRUE(Store::create(db, [](Store&) { return kz::Status{}; }).ok());
    ASSERT_TRUE(Store::open(db, store_).ok());
  }
  std::set<int64_t> stored() {
    std::set<int64_t> seqs;
    EXPECT_TRUE(store_
                    ->load_messages([&](kz::kzqm::engine::StoredMessage&& m) {
                      EXPECT_TRUE(m.intact) << m.seq;
                      EXPECT_EQ(m.data, "message " + std::to_string(m.seq));
                      seqs.insert(m.seq);
                    })
                    .ok());
    return seqs;
  }

  // Members are destroyed in reverse order, so store_ goes before the directory it uses.
  std::unique_ptr<kztest::TempDir> dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, EachUnitIsWrittenWholeOrNotAtAll) {
  struct Case {
    const char* what;
    std::vector<int64_t> before;     // rows there first
    std::vector<UnitChanges> units;
    std::vector<bool> ok;            // each unit's result
    std::set<int64_t> after;
  };
  const std::vector<Case> cases = {
      {"units together, each written", {}, {{insert(1), insert(2)}, {insert(3)}}, {true, true},
       {1, 2, 3}},
      {"a failing unit leaves nothing, the others are written",
       {10},
       {{insert(1)}, {insert(2), insert(10)}, {insert(3)}},
       {true, false, true},
       {1, 3, 10}},
      {"a lone failing unit leaves nothing", {10}, {{insert(4), insert(10)}}, {false}, {10}},
      {"removals beside inserts", {10, 11}, {{removal(10), insert(5)}, {removal(11)}}, {true, true},
       {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse the same seqs, so each needs an empty store.
    fresh();
    std::vector<UnitChanges> first;
    for (int64_t seq : c.before) first.push_back({insert(seq)});
    std::vector<const UnitChanges*> units;
    std::vector<kz::Status> results;
    // Pointers are taken only once first is full, since push_back may move its elements.
    for (const UnitChanges& u : first) units.push_back(&u);
    store_->write_units(units, results);
    units.clear();
    for (const UnitChanges& u : c.units) units.push_back(&u);
    store_->write_units(units, results);
    // Guards the indexing below, and shows that results from the seeding call were replaced, not
    // added to.
    ASSERT_EQ(results.size(), c.ok.size());
    for (size_t i = 0; i < results.size(); ++i)
      EXPECT_EQ(results[i].ok(), c.ok[i]) << "unit " << i << ": " << results[i].text();
    EXPECT_EQ(stored(), c.after);
  }
}

// Every attribute the rules give a column, each off its default, comes back
// as it was saved; one they give none (a broker's queue type) is not kept.
TEST_F(StoreTest, EveryAttributeOfADefinitionIsKept) {
  using kz::kzqm::admin::QueueType;
  std::vector<kz::kzqm::admin::QueueDef> saved;
  for (QueueType t : {QueueType::Local, QueueType::Model, QueueType::Alias}) {
    saved.push_back(kztest::off_default("Q" + std::to_string(static_cast<int>(t)), t,
                                        [](const kz::kzqm::admin::FieldRule& r) { return r.column; }));
    ASSERT_TRUE(store_->save_queue(saved.back()).ok());
  }
  std::vector<kz::kzqm::admin::QueueDef> loaded;
  ASSERT_TRUE(store_->load_queues(loaded).ok());
  EXPECT_EQ(loaded, saved);

  kz::kzqm::admin::QueueDef replicated = saved.front();
  replicated.replicated = true;
  ASSERT_TRUE(store_->save_queue(replicated).ok());
  loaded.clear();
  ASSERT_TRUE(store_->load_queues(loaded).ok());
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), saved.front()), 1);
}

}  // namespace
