// The commit writer: a thread of its own that writes the units of work the
// engine hands it, every unit that arrived while the previous transaction
// was being written going into the next one, and reports each unit once its
// transaction is on disk. The engine's thread never waits for a commit's
// sync. submit() may be called from any thread; done runs on the writer.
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
  // Called on the writer thread with the unit's result: ok once it is
  // durable, a failure when nothing of it was written.
  using Done = std::function<void(const kz::Status&)>;

  explicit GroupCommit(Store& store);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  // Writes what was submitted, reports it, then ends the thread.
  ~GroupCommit();

  void submit(UnitChanges changes, Done done);

 private:
  struct Unit {
    UnitChanges changes;
    Done done;
  };
  void run();

  Store& store_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Unit> queued_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread thread_;        // last: started once the rest is ready
};

}  // namespace kz::kzqm::engine

#endif
