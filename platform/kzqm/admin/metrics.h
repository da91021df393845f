// Counters of what the queue manager did, for the metrics endpoint. The
// engine, the command server and the server bump them on their own thread;
// the exporter reads them from its HTTP thread, so each is a relaxed atomic:
// a bump costs one uncontended add.
#ifndef KZQM_ADMIN_METRICS_H
#define KZQM_ADMIN_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kz::kzqm::admin {

struct Metrics {
  using Counter = std::atomic<uint64_t>;

  // Upper bounds of the commit latency buckets, in seconds; one more bucket
  // holds everything above the last.
  static constexpr std::array<double, 10> kCommitBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                           0.005,  0.01,    0.025,  0.1,   1.0};
  // What a command's response came to: completion code 0, 1 and 2, and a
  // request refused before it ran (it could not be read).
  enum class Result { Ok, Warning, Failed, Refused };
  static constexpr size_t kResults = 4;

  Counter puts{0};
  Counter gets{0};
  Counter commits{0};
  Counter backouts{0};
  Counter connections{0};
  std::array<Counter, kResults> commands{};
  // Refused for want of a right: KZCONN and KZOPEN, and commands (KZS7011E).
  Counter verb_refusals{0};
  Counter command_refusals{0};
  // Commands the command server wrote an audit line for.
  Counter audited_commands{0};
  std::array<Counter, kCommitBounds.size() + 1> commit_buckets{};
  Counter commit_count{0};
  Counter commit_nanos{0};

  static void bump(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

  void command(Result r) { bump(commands[static_cast<size_t>(r)]); }

  void commit_took(std::chrono::nanoseconds d) {
    const double s = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < kCommitBounds.size() && s > kCommitBounds[i]) ++i;
    bump(commit_buckets[i]);
    bump(commit_count);
    commit_nanos.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed);
  }
};

}  // namespace kz::kzqm::admin

#endif
