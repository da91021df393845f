#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

namespace kztest {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// One relayed connection: the client's socket, the target's, and what the
// target sent, each chunk with the time it may go on. An empty chunk is the
// target's end.
struct DelayRelay::Pair {
  int client = -1, server = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> held;
  bool done = false;
  std::thread up, down, out;

  ~Pair() {
    for (std::thread* t : {&up, &down, &out})
      if (t->joinable()) t->join();
    ::close(client);
    ::close(server);
  }
  void cut() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

DelayRelay::DelayRelay(std::string target_ip, uint16_t target_port, std::string source_ip,
                       std::chrono::milliseconds delay)
    : target_ip_(std::move(target_ip)),
      source_ip_(std::move(source_ip)),
      target_port_(target_port),
      delay_(delay) {}

bool DelayRelay::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = ipv4("127.0.0.1", 0);
  socklen_t len = sizeof sa;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return false;
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void DelayRelay::stop() {
  if (listener_ < 0) return;
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  std::vector<std::shared_ptr<Pair>> pairs;
  {
    std::lock_guard lock(mu_);
    pairs.swap(pairs_);
  }
  for (auto& p : pairs) p->cut();
  pairs.clear();  // joins each pair's threads
}

void DelayRelay::accept_loop() {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto p = std::make_shared<Pair>();
    p->client = client;
    p->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = ipv4(source_ip_, 0), to = ipv4(target_ip_, target_port_);
    if (p->server < 0 || ::bind(p->server, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(p->server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      p->cut();
      continue;  // the client sees its connection end, as a refused one
    }
    const int one = 1;
    ::setsockopt(p->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(p->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++relayed_;
    Pair* raw = p.get();
    raw->up = std::thread([raw] {
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(raw->client, buf, sizeof buf, 0)) > 0)
        if (!write_all(raw->server, buf, static_cast<size_t>(n))) break;
      ::shutdown(raw->server, SHUT_WR);
    });
    raw->down = std::thread([raw, delay = delay_] {
      char buf[16384];
      ssize_t n;
      do {
        n = ::recv(raw->server, buf, sizeof buf, 0);
        std::lock_guard lock(raw->mu);
        raw->held.emplace_back(Clock::now() + delay, n > 0 ? std::string(buf, n) : std::string());
        raw->cv.notify_all();
      } while (n > 0);
    });
    raw->out = std::thread([raw] {
      std::unique_lock lock(raw->mu);
      for (;;) {
        raw->cv.wait(lock, [raw] { return raw->done || !raw->held.empty(); });
        if (raw->held.empty()) return;  // cut
        auto [due, bytes] = raw->held.front();
        raw->held.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(due);
        if (bytes.empty() || !write_all(raw->client, bytes.data(), bytes.size())) {
          ::shutdown(raw->client, SHUT_WR);
          return;
        }
        lock.lock();
      }
    });
    std::lock_guard lock(mu_);
    pairs_.push_back(std::move(p));
  }
}

}  // namespace kztest
