#include "kzqm/engine/group_commit.h"

namespace kz::kzqm::engine {

GroupCommit::GroupCommit(Store& store) : store_(store), thread_([this] { run(); }) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void GroupCommit::submit(UnitChanges changes, Done done) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(Unit{std::move(changes), std::move(done)});
  }
  wake_.notify_one();
}

void GroupCommit::run() {
  std::vector<Unit> batch;
  std::vector<const UnitChanges*> units;
  std::vector<kz::Status> results;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopping, and everything written
      batch.swap(queued_);
    }
    units.clear();
    for (const Unit& u : batch) units.push_back(&u.changes);
    // The loop below reads results[i] for batch[i], so it needs one result per unit, in order.
    store_.write_units(units, results);
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
    batch.clear();
  }
}

}  // namespace kz::kzqm::engine
