#include "broker/backend/kept_connections.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>

#include "broker/amqp/secret.h"
#include "broker/amqp/tls.h"

namespace kz::broker::backend {

namespace {

// A connection kept longer than this many at once is closed: a process
// keeps one per queue manager and thread that connected at the same time.
constexpr size_t kMaxKept = 8;
constexpr std::chrono::milliseconds kDefaultKeep{10000};

// The table whose lock fork() takes: the broker backend's one.
std::atomic<KeptConnections*> forking_table{nullptr};
std::once_flag fork_handlers;

}  // namespace

std::chrono::milliseconds KeptConnections::limit() {
  const char* t = std::getenv(kKeepSetting);
  char* end = nullptr;
  const long ms = t ? std::strtol(t, &end, 10) : -1;
  return t && *t && !*end && ms >= 0 ? std::chrono::milliseconds(ms) : kDefaultKeep;
}

KeptConnections::KeptConnections() {
  forking_table.store(this);
  std::call_once(fork_handlers,
                 [] { ::pthread_atfork(before_fork, after_fork, after_fork); });
}

KeptConnections::~KeptConnections() {
  KeptConnections* self = this;
  forking_table.compare_exchange_strong(self, nullptr);
  std::vector<Kept> gone;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    gone = std::move(kept_);
  }
  wake_.notify_all();
  if (reaper_ && reaper_pid_ == ::getpid()) reaper_->join();
  else (void)reaper_.release();  // the parent's thread, not in this process
  drop(std::move(gone));
}

void KeptConnections::before_fork() {
  if (KeptConnections* t = forking_table.load()) t->mutex_.lock();
}

void KeptConnections::after_fork() {
  if (KeptConnections* t = forking_table.load()) t->mutex_.unlock();
}

void KeptConnections::reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::vector<Kept> gone = expired_locked(std::chrono::steady_clock::now());
    if (!gone.empty()) {
      lock.unlock();
      drop(std::move(gone));  // a polite close takes a round trip: outside the lock
      lock.lock();
      continue;
    }
    if (kept_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto oldest = kept_.front().since;
    for (const Kept& k : kept_) oldest = std::min(oldest, k.since);
    wake_.wait_until(lock, oldest + limit());
  }
}

void KeptConnections::drop(std::vector<Kept> gone) {
  for (Kept& k : gone) {
    // A forked child must not close its parent's connection (the close
    // would reach the broker over the shared socket) nor join threads it
    // does not have: it leaves the object as it is.
    if (k.pid != ::getpid()) (void)k.session.release();
  }
}

std::vector<KeptConnections::Kept> KeptConnections::expired_locked(
    std::chrono::steady_clock::time_point now) {
  std::vector<Kept> gone;
  const auto keep = limit();
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->pid != ::getpid() || now - it->since >= keep) {
      gone.push_back(std::move(*it));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::unique_ptr<Session> KeptConnections::take(const std::string& key) {
  std::vector<Kept> gone;
  std::unique_ptr<Session> found;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    gone = expired_locked(std::chrono::steady_clock::now());
    // The newest first: it is the likeliest to be warm.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->key != key) continue;
      Kept k = std::move(*it);
      kept_.erase(std::next(it).base());
      if (k.session->c->quiet()) {
        found = std::move(k.session);
        break;
      }
      gone.push_back(std::move(k));
      break;
    }
  }
  drop(std::move(gone));  // closed outside the lock: a polite close takes a round trip
  return found;
}

void KeptConnections::give(const std::string& key, std::unique_ptr<Session> s) {
  std::vector<Kept> gone;
  if (limit().count() == 0) return;  // closed here, as before keeping
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto now = std::chrono::steady_clock::now();
    gone = expired_locked(now);
    kept_.push_back(Kept{key, std::move(s), ::getpid(), now});
    if (kept_.size() > kMaxKept) {
      gone.push_back(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
    if (!reaper_ || reaper_pid_ != ::getpid()) {
      (void)reaper_.release();  // a parent's, after fork(): not ours to join
      reaper_ = std::make_unique<std::thread>([this] { reap(); });
      reaper_pid_ = ::getpid();
    }
  }
  wake_.notify_one();
  drop(std::move(gone));
}

std::string connection_key(const std::string& address, const std::string& vhost,
                           const std::string& qmgr, int64_t timeout_ms, const kz::Secret& password) {
  // Drawn once per process: the digest says whether two passwords are the
  // same here, and nothing that another process could test a guess against.
  static const std::array<unsigned char, 32> digest_key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) k.fill(0);
    return k;
  }();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), digest_key.data(), static_cast<int>(digest_key.size()),
       reinterpret_cast<const unsigned char*>(password.c_str()), password.size(), mac, &mac_len);
  std::string key;
  for (const char* name : {"KZ_TLS_CA", amqp::kCertFileVariable, amqp::kKeyFileVariable,
                           amqp::kAllowPlainVariable}) {
    const char* v = std::getenv(name);
    key += std::string(v ? v : "") + '\n';
  }
  key += address + '\n' + vhost + '\n' + qmgr + '\n' + std::to_string(timeout_ms) + '\n';
  key.append(reinterpret_cast<const char*>(mac), mac_len);
  return key;
}

}  // namespace kz::broker::backend
