#include "broker/amqp/watchdog.h"

#include <sys/socket.h>

namespace kz::broker::amqp {

Watchdog::Watchdog() : thread_([this](std::stop_token st) { run(st); }) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
  thread_.join();
}

Watchdog::Guard::Guard(Watchdog& w, int fd, Deadline deadline) {
  if (deadline == Deadline::max() || fd < 0) return;
  w_ = &w;
  std::lock_guard lk(w.m_);
  w.fd_ = fd;
  w.deadline_ = deadline;
  w.armed_ = true;
  if (deadline < w.sleeping_until_) w.cv_.notify_one();
}

Watchdog::Guard::~Guard() {
  if (!w_) return;
  std::lock_guard lk(w_->m_);
  w_->armed_ = false;
}

bool Watchdog::fired() const {
  std::lock_guard lk(m_);
  return fired_;
}

void Watchdog::run(std::stop_token stop) {
  std::unique_lock lk(m_);
  while (!stop.stop_requested()) {
    if (!armed_) {
      sleeping_until_ = Deadline::max();
      cv_.wait(lk, stop, [&] { return armed_; });
      continue;
    }
    if (Clock::now() >= deadline_) {
      // The guarded call still runs, so the descriptor is still open: it is
      // closed only after the guard is dropped, under this same lock.
      ::shutdown(fd_, SHUT_RDWR);
      fired_ = true;
      armed_ = false;
      continue;
    }
    sleeping_until_ = deadline_;
    const Deadline until = deadline_;
    cv_.wait_until(lk, stop, until, [&] { return armed_ && deadline_ < until; });
  }
}

}  // namespace kz::broker::amqp
