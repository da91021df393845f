#include "kzqm/server/tls_turns.h"

namespace kz::kzqm::server {

namespace {

std::string handshakes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " handshake" : " handshakes");
}

}  // namespace

TlsTurns::TlsTurns(size_t in_all, size_t per_address, std::function<void(const std::string&)> log)
    : in_all_(in_all), per_address_(per_address), log_(std::move(log)) {}

bool TlsTurns::may_run(const Address& a) const {
  return running_ < in_all_ && a.running < per_address_;
}

void TlsTurns::run(Address& a) {
  ++running_;
  ++a.running;
}

// Nothing that may run waits: a turn that comes free goes to the first
// waiting one that may take it, so only a new address can run at once.
std::optional<TlsTurns::Waiting> TlsTurns::arrive(Waiting w) {
  Address& a = addresses_[w.peer.key];
  if (may_run(a)) {
    run(a);
    return w;
  }
  if (a.running >= per_address_) {
    if (a.waited++ == 0)
      log_("TLS handshake limit of " + std::to_string(per_address_) + " for " + w.peer.key +
           " reached: its further handshakes wait their turn");
  } else if (waited_++ == 0) {
    log_("TLS handshake limit of " + std::to_string(in_all_) +
         " reached: further handshakes wait their turn");
  }
  ++a.waiting;
  waiting_.push_back(std::move(w));
  return std::nullopt;
}

std::optional<TlsTurns::Waiting> TlsTurns::ended(const std::string& address) {
  if (auto it = addresses_.find(address); it != addresses_.end() && it->second.running > 0) {
    --it->second.running;
    --running_;
    forget_if_idle(address);
  }
  if (running_ >= in_all_) return std::nullopt;
  for (auto i = waiting_.begin(); i != waiting_.end(); ++i) {
    Address& a = addresses_[i->peer.key];
    if (!may_run(a)) continue;
    run(a);
    return take(i);
  }
  return std::nullopt;
}

// They wait in the order accepted: the longest waiting is at the front.
std::vector<TlsTurns::Waiting> TlsTurns::accepted_before(Clock::time_point then) {
  std::vector<Waiting> out;
  while (!waiting_.empty() && waiting_.front().accepted <= then) out.push_back(take(waiting_.begin()));
  return out;
}

std::deque<TlsTurns::Waiting> TlsTurns::take_all() {
  std::deque<Waiting> all;
  all.swap(waiting_);
  for (auto& entry : addresses_) entry.second.waiting = 0;
  return all;
}

TlsTurns::Waiting TlsTurns::take(std::deque<Waiting>::iterator i) {
  Waiting w = std::move(*i);
  waiting_.erase(i);
  const std::string& key = w.peer.key;
  Address& a = addresses_[key];
  --a.waiting;
  if (a.waiting == 0 && a.waited > 0) {
    log_(key + " is under its TLS handshake limit again; " + handshakes(a.waited) + " waited");
    a.waited = 0;
  }
  if (waiting_.empty() && waited_ > 0) {
    log_("under the TLS handshake limit again; " + handshakes(waited_) + " waited");
    waited_ = 0;
  }
  forget_if_idle(key);
  return w;
}

void TlsTurns::forget_if_idle(const std::string& address) {
  auto it = addresses_.find(address);
  if (it != addresses_.end() && it->second.running == 0 && it->second.waiting == 0 &&
      it->second.waited == 0)
    addresses_.erase(it);
}

}  // namespace kz::kzqm::server
