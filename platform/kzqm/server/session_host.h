// What a session uses of the server that owns it: the engine and the lock
// around every call into it, the memory budget, the limits and the access
// token, the log, and its two calls back. The server builds one host once
// it is open and keeps it for as long as any session lives; the members are
// safe to use as their own headers say (the engine only under the lock).
#ifndef KZQM_SERVER_SESSION_HOST_H
#define KZQM_SERVER_SESSION_HOST_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "kzqm/engine/engine.h"
#include "kzqm/server/memory_budget.h"

namespace kz::kzqm::server {

class Session;

// What a connection may take; docs/kzqm.md (limits and timeouts) explains each.
struct Limits {
  std::chrono::seconds handshake_timeout{10};  // connected, no Hello answered yet
  std::chrono::seconds idle_timeout{60};       // a frame begun, or an answer untaken
  size_t max_connections = 1000;
  size_t max_connections_per_user = 250;       // per uid on Unix, per address on TCP
  size_t memory_budget = size_t{512} << 20;    // input rooms and answers not yet taken
  size_t backlog = size_t{1} << 20;            // a connection's answers before it is not read
  size_t max_tls_handshakes = 64;              // running at a time; others wait their turn
  size_t max_tls_handshakes_per_address = 8;
};

struct SessionHost {
  engine::Engine& engine;
  std::mutex& engine_mutex;  // held around every call into the engine, from any thread
  MemoryBudget& budget;
  const Limits& limits;
  const std::string& token;  // what a TCP or TLS peer must send; empty: none
  std::function<void(const std::string&)> log;
  // From the session's own thread, once it has closed.
  std::function<void(Session*)> remove;
  // A checked local peer asked the queue manager to stop.
  std::function<void()> request_stop;
};

}  // namespace kz::kzqm::server

#endif
