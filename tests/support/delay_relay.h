// Test helper: a TCP relay that makes a slow link where the kernel has no
// delaying queue discipline (no tc netem): it listens on 127.0.0.1, connects
// each client on to a target from a source address of its choosing, passes
// what the client sends at once and holds what the target sends for a fixed
// delay. Loss, if wanted, is added below it (NetLab::lose on the source
// address). Used by the partition suite. Its own threads; start and stop
// from one thread.
#ifndef TESTS_SUPPORT_DELAY_RELAY_H
#define TESTS_SUPPORT_DELAY_RELAY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kztest {

class DelayRelay {
 public:
  DelayRelay(std::string target_ip, uint16_t target_port, std::string source_ip,
             std::chrono::milliseconds delay);
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() { stop(); }

  // Listens on a free port of 127.0.0.1; false when it cannot.
  bool start();
  // Closes the listener and every relayed connection, and joins the threads.
  void stop();
  uint16_t port() const { return port_; }
  // Connections relayed so far.
  size_t relayed() const { return relayed_; }

 private:
  struct Pair;
  void accept_loop();

  std::string target_ip_, source_ip_;
  uint16_t target_port_, port_ = 0;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> relayed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
};

}  // namespace kztest

#endif
