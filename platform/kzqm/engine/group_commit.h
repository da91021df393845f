// The commit writer: writes the units of work the engine hands it, every
// unit that arrived while the previous transaction was being written going
// into the next one, and reports each unit once its transaction is on disk.
// A unit that finds nothing written or waiting may be written by the caller
// itself (its leader), on its own thread and outside the engine's lock,
// which spares a lone committer the hand-off to the writer's thread and
// back; units that arrive meanwhile go to the writer's thread, so that many
// committers still share a sync. One transaction is written at a time, in
// the order the units came. submit() and lead() may be called from any
// thread; done runs on whichever thread wrote the unit.
#ifndef KZQM_ENGINE_GROUP_COMMIT_H
#define KZQM_ENGINE_GROUP_COMMIT_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/status.h"
#include "kzqm/engine/store.h"

namespace kz::kzqm::engine {

class GroupCommit {
 public:
  // Called with the unit's result: ok once it is durable, a failure when
  // nothing of it was written. led: written by a leader, on its thread
  // (the writer's thread otherwise).
  using Done = std::function<void(const kz::Status&, bool led)>;

  explicit GroupCommit(Store& store);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  // Writes what was submitted, reports it, then ends the thread.
  ~GroupCommit();

  // Queues a unit. True when the caller is to write it: may_lead was given
  // and nothing was being written or waiting. The caller then must call
  // lead() soon, without holding anything the units' done take.
  bool submit(UnitChanges changes, Done done, bool may_lead = false);
  // Writes what is queued as its leader, once; whatever came meanwhile
  // goes on to the writer's thread, and so does the leader's own batch when
  // another process holds the file's write lock.
  void lead();

 private:
  struct Unit {
    UnitChanges changes;
    Done done;
  };
  // Who writes the queue now.
  enum class Writer { none, leader, thread };
  void run();
  // Writes batch in one transaction and reports each unit; mu_ not held.
  // False, with nothing done, when a leader (not on_thread) finds the file
  // locked by another process.
  bool write(std::vector<Unit>& batch, bool on_thread);

  Store& store_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Unit> queued_;       // guarded by mu_
  Writer writer_ = Writer::none;   // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;             // last: started once the rest is ready
};

}  // namespace kz::kzqm::engine

#endif
