#include "kzqm/server/memory_budget.h"

namespace kzqm {

bool MemoryBudget::take(size_t n) {
  if (n > limit_ || held_ > limit_ - n) return false;
  held_ += n;
  return true;
}

void MemoryBudget::give(size_t n) {
  held_ -= n < held_ ? n : held_;
  // While spent, nothing more fits and nobody is served: no one to wake.
  if (waiting_.empty() || spent()) return;
  // Everyone tries again, oldest first; who still does not fit waits anew.
  std::deque<std::function<void()>> all;
  all.swap(waiting_);
  asio::post(ex_, [all = std::move(all)] {
    for (const auto& resume : all) resume();
  });
}

void MemoryBudget::wait(std::function<void()> resume) { waiting_.push_back(std::move(resume)); }

}  // namespace kzqm
