#include "broker/amqp/heartbeat.h"

namespace kz::broker::amqp {

HeartbeatKeeper::HeartbeatKeeper(std::recursive_mutex& in_use, std::chrono::seconds interval,
                                 std::function<void()> beat)
    : in_use_(in_use),
      every_(std::chrono::duration_cast<std::chrono::milliseconds>(interval) / 2),
      beat_(std::move(beat)),
      thread_([this](std::stop_token st) { run(st); }) {}

HeartbeatKeeper::~HeartbeatKeeper() {
  thread_.request_stop();
  thread_.join();
}

void HeartbeatKeeper::run(std::stop_token stop) {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait_for(lk, stop, every_, [] { return false; });
    if (stop.stop_requested()) return;
    // Inside rabbitmq-c the owner's call beats as it waits.
    std::unique_lock use(in_use_, std::try_to_lock);
    if (use.owns_lock()) beat_();
  }
}

}  // namespace kz::broker::amqp
