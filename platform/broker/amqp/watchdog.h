// Bounds every broker call by our own deadline: a Guard still armed when
// its deadline passes has the socket shut down, and the blocked call returns.
// Used by Connection; guards are made on the connection's thread.
#ifndef KZ_BROKER_AMQP_WATCHDOG_H
#define KZ_BROKER_AMQP_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kz::broker::amqp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max(): no limit

// rabbitmq-c 0.11 waits without limit inside some calls (a publish on a dead
// link, any method sent to a broker that reads nothing), which no poll of
// ours can bound. One thread per watchdog.
class Watchdog {
 public:
  Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  class Guard {
   public:
    // A guard with Deadline::max() guards nothing.
    Guard(Watchdog& w, int fd, Deadline deadline);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    Watchdog* w_ = nullptr;
  };

  // The socket was shut down because a call overran; stays set.
  bool fired() const;

 private:
  void run(std::stop_token stop);

  mutable std::mutex m_;
  std::condition_variable_any cv_;
  int fd_ = -1;
  bool armed_ = false;
  bool fired_ = false;
  Deadline deadline_{};
  // What the thread sleeps until: arming wakes it only for an earlier
  // deadline, so a busy connection costs two uncontended locks per call.
  Deadline sleeping_until_ = Deadline::max();
  std::jthread thread_;
};

}  // namespace kz::broker::amqp

#endif
