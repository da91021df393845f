#include "kzqm/server/memory_budget.h"

namespace kz::kzqm::server {

bool MemoryBudget::take(size_t n) {
  std::lock_guard lock(mu_);
  const size_t held = held_.load(std::memory_order_relaxed);
  if (n > limit_ || held > limit_ - n) return false;
  held_.store(held + n, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::charge(size_t n) {
  std::lock_guard lock(mu_);
  held_.store(held_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void MemoryBudget::give(size_t n) {
  std::deque<std::pair<asio::any_io_executor, std::function<void()>>> all;
  {
    std::lock_guard lock(mu_);
    const size_t held = held_.load(std::memory_order_relaxed);
    held_.store(n < held ? held - n : 0, std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_release);
    // While spent, nothing more fits and nobody is served: no one to wake.
    if (waiting_.empty() || held_.load(std::memory_order_relaxed) > limit_) return;
    all.swap(waiting_);
  }
  // Everyone tries again, oldest first; who still does not fit waits anew.
  for (auto& [ex, resume] : all) asio::post(ex, std::move(resume));
}

void MemoryBudget::wait(uint64_t seen, asio::any_io_executor ex, std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    // Given back since the caller looked (on another thread): try again now.
    if (gen_.load(std::memory_order_relaxed) == seen) {
      waiting_.emplace_back(std::move(ex), std::move(resume));
      return;
    }
  }
  asio::post(ex, std::move(resume));
}

}  // namespace kz::kzqm::server
