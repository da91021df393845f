// Which TLS handshakes may run now: at most so many at a time in all and
// from one remote address, the others waiting in the order they came (and
// dropped by the caller when they have waited too long), an address at its
// limit never holding up another. Reaching a limit is logged once, and so is being under it again.
// Used by the server's main thread for its tls: listeners; one thread only.
#ifndef KZQM_SERVER_TLS_TURNS_H
#define KZQM_SERVER_TLS_TURNS_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kzqm/server/session.h"
#include "kzqm/server/transport.h"

namespace kz::kzqm::server {

class TlsTurns {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection whose handshake has not started; the socket is the main
  // thread's.
  struct Waiting {
    Transport::Socket socket;
    Peer peer;                   // peer.key is its address
    Clock::time_point accepted;  // its handshake's time runs from here
  };

  TlsTurns(size_t in_all, size_t per_address, std::function<void(const std::string&)> log);
  TlsTurns(const TlsTurns&) = delete;
  TlsTurns& operator=(const TlsTurns&) = delete;

  // A connection's handshake: returned when it may run now (it then counts
  // as running), else kept until its turn.
  std::optional<Waiting> arrive(Waiting w);
  // A running handshake of address ended: the one that may run in its
  // place, if any waits (it counts as running).
  std::optional<Waiting> ended(const std::string& address);
  // Those accepted before then, taken out, for the caller to drop.
  std::vector<Waiting> accepted_before(Clock::time_point then);
  // Stopping: every one that waits, taken out.
  std::deque<Waiting> take_all();

 private:
  struct Address {
    size_t running = 0;
    size_t waiting = 0;
    uint64_t waited = 0;  // since its limit was reached
  };
  bool may_run(const Address& a) const;
  void run(Address& a);
  // Takes out the waiting one at i, and logs the limits it leaves.
  Waiting take(std::deque<Waiting>::iterator i);
  void forget_if_idle(const std::string& address);

  const size_t in_all_, per_address_;
  std::function<void(const std::string&)> log_;
  size_t running_ = 0;
  uint64_t waited_ = 0;  // in all, since the limit in all was reached
  std::deque<Waiting> waiting_;
  std::map<std::string, Address> addresses_;
};

}  // namespace kz::kzqm::server

#endif
