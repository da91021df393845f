#include "kzqm/engine/group_commit.h"

#include <iterator>

namespace kz::kzqm::engine {

GroupCommit::GroupCommit(Store& store) : store_(store), thread_([this] { run(); }) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool GroupCommit::submit(UnitChanges changes, Done done, bool may_lead) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(Unit{std::move(changes), std::move(done)});
    if (writer_ == Writer::none) {
      if (may_lead) {
        writer_ = Writer::leader;
        return true;
      }
      writer_ = Writer::thread;
      notify = true;
    }
  }
  if (notify) wake_.notify_all();
  return false;
}

void GroupCommit::lead() {
  std::unique_lock lock(mu_);
  std::vector<Unit> batch;
  batch.swap(queued_);
  lock.unlock();
  // A leader never waits for another process's lock on the file (a sync
  // alone is short): the writer's thread waits for it instead, and the
  // leader's thread goes on serving.
  const bool written = write(batch, false);
  lock.lock();
  if (!written)
    queued_.insert(queued_.begin(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
  writer_ = queued_.empty() ? Writer::none : Writer::thread;
  // When stopping, the writer's thread waits for the leader to finish.
  const bool notify = writer_ == Writer::thread || stopping_;
  lock.unlock();
  if (notify) wake_.notify_all();
}

void GroupCommit::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] {
      return writer_ == Writer::thread || (stopping_ && writer_ == Writer::none);
    });
    if (writer_ == Writer::none) {
      if (queued_.empty()) return;  // stopping, and everything written
      writer_ = Writer::thread;
    }
    while (!queued_.empty()) {
      std::vector<Unit> batch;
      batch.swap(queued_);
      lock.unlock();
      write(batch, true);
      lock.lock();
    }
    writer_ = Writer::none;
  }
}

bool GroupCommit::write(std::vector<Unit>& batch, bool on_thread) {
  std::vector<const UnitChanges*> units;
  units.reserve(batch.size());
  for (const Unit& u : batch) units.push_back(&u.changes);
  std::vector<kz::Status> results;
  if (!store_.write_units(units, results, on_thread)) return false;
  for (size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i], !on_thread);
  return true;
}

}  // namespace kz::kzqm::engine
