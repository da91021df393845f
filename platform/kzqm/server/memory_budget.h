// What kzqm holds for its connections, against one limit: the rooms the
// sessions receive frames into and the answers their peers have not taken
// yet. A frame that needs more room waits until the budget can hold all of
// it; a session that finds the budget spent waits before serving more.
// Owned by the server, used by its sessions; engine thread only.
#ifndef KZQM_SERVER_MEMORY_BUDGET_H
#define KZQM_SERVER_MEMORY_BUDGET_H

#include <asio.hpp>

#include <cstddef>
#include <deque>
#include <functional>

namespace kzqm {

class MemoryBudget {
 public:
  MemoryBudget(asio::any_io_executor ex, size_t limit) : ex_(std::move(ex)), limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // n bytes more when they fit under the limit; false leaves nothing taken.
  bool take(size_t n);
  // n bytes more whether they fit or not: what is held already (an answer
  // made, a new connection's first room).
  void charge(size_t n) { held_ += n; }
  // Gives n bytes back; whoever waits tries again once the budget is no
  // longer spent.
  void give(size_t n);
  bool spent() const { return held_ > limit_; }
  size_t held() const { return held_; }
  size_t limit() const { return limit_; }
  // resume runs (posted) once bytes have been given back, at most once.
  void wait(std::function<void()> resume);

 private:
  asio::any_io_executor ex_;
  size_t limit_;
  size_t held_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace kzqm

#endif
