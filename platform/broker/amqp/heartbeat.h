// Keeps a connection's heartbeats going while its owner is busy elsewhere
// (a management API call, a command's own work): rabbitmq-c sends them only
// inside its own calls, and a broker that hears nothing for two or three
// intervals ends the connection. Used by Connection, whose thread holds
// in_use for as long as it is inside rabbitmq-c; the keeper's own thread
// beats only when it can take that lock at once. A stopped process stops
// both threads, so the broker still ends a stopped owner's connection.
#ifndef KZ_BROKER_AMQP_HEARTBEAT_H
#define KZ_BROKER_AMQP_HEARTBEAT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kz::broker::amqp {

class HeartbeatKeeper {
 public:
  // beat sends one heartbeat without blocking; it runs on the keeper's
  // thread, every half interval that in_use is free.
  HeartbeatKeeper(std::recursive_mutex& in_use, std::chrono::seconds interval,
                  std::function<void()> beat);
  HeartbeatKeeper(const HeartbeatKeeper&) = delete;
  HeartbeatKeeper& operator=(const HeartbeatKeeper&) = delete;
  // Stops and joins the thread: beat is not called afterwards.
  ~HeartbeatKeeper();

 private:
  void run(std::stop_token stop);

  std::recursive_mutex& in_use_;
  std::chrono::milliseconds every_;
  std::function<void()> beat_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace kz::broker::amqp

#endif
