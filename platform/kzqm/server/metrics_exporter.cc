#include "kzqm/server/metrics_exporter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <CivetServer.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <vector>

#include "wire/address.h"
#include "wire/socket.h"
#include "kzqm/server/refuse.h"

namespace kz::kzqm::server {

using admin::Metrics;

using kz::Status;
namespace pm = prometheus;

namespace {

// Relaxed is enough: each counter is read for itself, and a scrape is not a snapshot of them all
// at one moment.
double value(const Metrics::Counter& c) {
  return static_cast<double>(c.load(std::memory_order_relaxed));
}

pm::MetricFamily family(const char* name, const char* help, pm::MetricType type) {
  return pm::MetricFamily{name, help, type, {}};
}

pm::MetricFamily counter(const char* name, const char* help, const Metrics::Counter& c) {
  pm::MetricFamily f = family(name, help, pm::MetricType::Counter);
  f.metric.emplace_back().counter.value = value(c);
  return f;
}

// The numeric form the HTTP server listens on ("127.0.0.1:9100"), after
// checking that every address the host name stands for is loopback. IPv4
// only: the HTTP server of Debian's library does not listen on IPv6.
Status loopback_bind(const kz::Address& a, std::string& out) {
  // Also the answer when the host has no IPv4 address, as with ::1.
  const Status beyond = refuse("--metrics " + a.text() +
                               ": the metrics endpoint listens on loopback only (127.0.0.1)");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(a.host.c_str(), nullptr, &hints, &res) != 0 || !res) return beyond;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> keep(res, ::freeaddrinfo);
  for (const addrinfo* r = res; r; r = r->ai_next) {
    const in_addr& ip = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
    if ((ntohl(ip.s_addr) >> 24) != 127) return beyond;
  }
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, host,
              sizeof host);
  // Only the first address of the list is listened on. It goes out as a number, so the HTTP server
  // has no name to resolve again to something unchecked.
  out = std::string(host) + ":" + std::to_string(a.port);
  return {};
}

Status bind_address(const std::string& address, kz::Address& a, std::string& bind) {
  if (Status st = kz::parse_address(address, a); !st.ok())
    return refuse("bad metrics address '" + address + "': " + st.text());
  if (a.kind != kz::Address::Kind::Tcp)
    return refuse("bad metrics address '" + address + "': use tcp:127.0.0.1:PORT");
  return loopback_bind(a, bind);
}

// A client that holds a connection open without finishing its request keeps
// one HTTP worker from everyone else: enough workers that a few such clients
// leave some for the scrapes, and a deadline on the request's reading so
// that the ones they take come back soon. A collector on this host sends its
// request at once; the deadline does not bound writing the answer.
constexpr const char* kHttpWorkers = "8";
constexpr const char* kRequestDeadlineMs = "1000";

// Every error answer (a request not in within the deadline, a path other
// than /metrics) is written here: the library's own stamps the time with
// gmtime(), whose one buffer its workers would share.
int answer_error(mg_connection* conn, int status, const char*) {
  const std::string body = "Error " + std::to_string(status) + ": " +
                           mg_get_response_code_text(conn, status) + "\n";
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: %zu\r\nConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), body.size());
  mg_write(conn, body.data(), body.size());
  return 0;  // answered: the library adds nothing
}

const CivetCallbacks& http_callbacks() {
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks c;
    c.http_error = answer_error;
    return c;
  }();
  return callbacks;
}

}  // namespace

Status MetricsExporter::check(const std::string& address) {
  kz::Address a;
  std::string bind;
  return bind_address(address, a, bind);
}

// Builds every family afresh at each scrape from the counters and gauges.
class MetricsExporter::Families final : public pm::Collectable {
 public:
  Families(const Metrics& m, GaugeSource g) : m_(m), gauges_(std::move(g)) {}

  std::vector<pm::MetricFamily> Collect() const override {
    std::vector<pm::MetricFamily> out;
    if (std::optional<Gauges> g = gauges_()) {
      pm::MetricFamily depth = family("kzqm_queue_depth", "Messages on each local queue",
                                      pm::MetricType::Gauge);
      for (const auto& [queue, n] : g->depth) {
        pm::ClientMetric& c = depth.metric.emplace_back();
        c.label.push_back({"queue", queue});
        c.gauge.value = static_cast<double>(n);
      }
      out.push_back(std::move(depth));
      pm::MetricFamily open = family("kzqm_connections", "Client connections open now",
                                     pm::MetricType::Gauge);
      open.metric.emplace_back().gauge.value = static_cast<double>(g->connections);
      out.push_back(std::move(open));
    }
    out.push_back(counter("kzqm_connections_total", "Client connections accepted",
                          m_.connections));
    out.push_back(counter("kzqm_puts_total", "Messages put by clients", m_.puts));
    out.push_back(counter("kzqm_gets_total", "Messages got by clients (browses not counted)",
                          m_.gets));
    out.push_back(counter("kzqm_commits_total", "Units of work committed", m_.commits));
    out.push_back(counter("kzqm_backouts_total",
                          "Units of work backed out, by the client or for a failed commit",
                          m_.backouts));
    pm::MetricFamily commands = family("kzqm_commands_total",
                                       "KZSC commands run by the command server, by result",
                                       pm::MetricType::Counter);
    static const char* const kResult[Metrics::kResults] = {"ok", "warning", "failed", "refused"};
    for (size_t i = 0; i < Metrics::kResults; ++i) {
      pm::ClientMetric& c = commands.metric.emplace_back();
      c.label.push_back({"result", kResult[i]});
      c.counter.value = value(m_.commands[i]);
    }
    out.push_back(std::move(commands));
    pm::MetricFamily refusals = family("kzqm_not_authorized_total",
                                       "Verbs and commands refused for want of a right",
                                       pm::MetricType::Counter);
    for (auto [on, c] : {std::pair<const char*, const Metrics::Counter*>{"verb", &m_.verb_refusals},
                         {"command", &m_.command_refusals}}) {
      pm::ClientMetric& m = refusals.metric.emplace_back();
      m.label.push_back({"on", on});
      m.counter.value = value(*c);
    }
    out.push_back(std::move(refusals));
    out.push_back(counter("kzqm_audited_commands_total",
                          "Requests to the command server written to the audit trail",
                          m_.audited_commands));
    pm::MetricFamily latency = family("kzqm_commit_duration_seconds",
                                      "Time a commit takes, its store transaction included",
                                      pm::MetricType::Histogram);
    pm::ClientMetric& h = latency.metric.emplace_back();
    uint64_t cumulative = 0;
    for (size_t i = 0; i < m_.commit_buckets.size(); ++i) {
      cumulative += m_.commit_buckets[i].load(std::memory_order_relaxed);
      const double bound = i < Metrics::kCommitBounds.size()
                               ? Metrics::kCommitBounds[i]
                               : std::numeric_limits<double>::infinity();
      h.histogram.bucket.push_back({cumulative, bound});
    }
    // The count is the buckets' total, so that the two agree in every scrape.
    h.histogram.sample_count = cumulative;
    h.histogram.sample_sum = value(m_.commit_nanos) / 1e9;
    out.push_back(std::move(latency));
    return out;
  }

 private:
  // Not owned: the server resets its exporter before its engine, whose metrics these are.
  const Metrics& m_;
  GaugeSource gauges_;
};

Status MetricsExporter::start(const std::string& address, const Metrics& counters,
                              GaugeSource gauges, std::unique_ptr<MetricsExporter>& out) {
  kz::Address a;
  std::string bind;
  if (Status st = bind_address(address, a, bind); !st.ok()) return st;
  auto e = std::make_unique<MetricsExporter>(Key());
  e->families_ = std::make_shared<Families>(counters, std::move(gauges));
  try {
    e->exposer_ = std::make_unique<pm::Exposer>(std::vector<std::string>{
        "listening_ports", bind, "num_threads", kHttpWorkers, "request_timeout_ms",
        kRequestDeadlineMs},
        &http_callbacks());
  } catch (const std::exception& ex) {
    return refuse("cannot serve metrics on tcp:" + bind + ": " + ex.what());
  }
  e->exposer_->RegisterCollectable(e->families_);
  const std::vector<int> ports = e->exposer_->GetListeningPorts();
  e->port_ = static_cast<uint16_t>(ports.empty() ? a.port : ports.front());
  e->where_ = "tcp:" + bind.substr(0, bind.rfind(':')) + ":" + std::to_string(e->port_);
  out = std::move(e);
  return {};
}

MetricsExporter::MetricsExporter(Key) {}
// The HTTP server's listening thread looks for the stop only when a
// connection arrives or every two seconds; connections made while it stops
// wake it, so that stopping does not wait those seconds.
MetricsExporter::~MetricsExporter() {
  // start() failed before there was a listener, so there is nothing to stop.
  if (!exposer_) return;
  std::atomic<bool> gone{false};
  std::thread poke([&gone, port = port_] {
    while (!gone.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kz::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd.valid()) ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  });
  // Blocks until the HTTP server has ended, while the other thread keeps connecting. Only then is
  // that thread told to end; it must be joined here, as it reads the local gone.
  exposer_.reset();
  gone.store(true);
  poke.join();
}

}  // namespace kz::kzqm::server
