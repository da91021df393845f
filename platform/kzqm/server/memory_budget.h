// What kzqm holds for its connections, against one limit: the rooms the
// sessions receive frames into and the answers their peers have not taken
// yet. A frame that needs more room waits until the budget can hold all of
// it; a session that finds the budget spent waits before serving more.
// Owned by the server, shared by the sessions of every I/O thread: any
// thread; each resume runs on the executor its session gave.
#ifndef KZQM_SERVER_MEMORY_BUDGET_H
#define KZQM_SERVER_MEMORY_BUDGET_H

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace kz::kzqm::server {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // n bytes more when they fit under the limit; false leaves nothing taken.
  bool take(size_t n);
  // n bytes more whether they fit or not: what is held already (an answer
  // made, a new connection's first room).
  void charge(size_t n);
  // Gives n bytes back; whoever waits tries again once the budget is no
  // longer spent.
  void give(size_t n);
  bool spent() const { return held() > limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  // Counts the gives: read before a take or spent() that fails, and passed
  // to wait, it tells whether bytes came back in between.
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  // resume runs (posted to ex) once bytes have been given back since seen,
  // at most once.
  void wait(uint64_t seen, asio::any_io_executor ex, std::function<void()> resume);

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};   // written under mu_
  std::atomic<uint64_t> gen_{0};  // written under mu_
  std::mutex mu_;
  std::deque<std::pair<asio::any_io_executor, std::function<void()>>> waiting_;  // guarded by mu_
};

}  // namespace kz::kzqm::server

#endif
