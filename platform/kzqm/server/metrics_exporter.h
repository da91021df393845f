// The metrics endpoint: an HTTP listener on a loopback address that answers
// every GET with the queue manager's figures in the Prometheus text format.
// Made and ended by the server; the HTTP worker threads read the counters
// directly and ask the server's thread for what only it may read (queue
// depths), several at once when scrapes overlap.
#ifndef KZQM_SERVER_METRICS_EXPORTER_H
#define KZQM_SERVER_METRICS_EXPORTER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kzqm/admin/metrics.h"
#include "wire/status.h"

namespace prometheus {
class Exposer;
}

namespace kz::kzqm::server {

// What is read on the server's thread at each scrape.
struct Gauges {
  std::map<std::string, int64_t> depth;  // per local queue
  uint64_t connections = 0;              // open now
};

// Called on an HTTP worker thread, on several at once; empty when the
// server cannot answer in time (it is stopping), and the scrape then has the
// counters only.
using GaugeSource = std::function<std::optional<Gauges>()>;

class MetricsExporter {
 public:
  // address is tcp:HOST:PORT with HOST a loopback address: the figures name
  // every queue and carry no access check, so they stay on this host.
  static kz::Status start(const std::string& address, const admin::Metrics& counters,
                          GaugeSource gauges, std::unique_ptr<MetricsExporter>& out);
  // Made only by start(); the key keeps everyone else out.
  class Key {
    friend class MetricsExporter;
    Key() = default;
  };
  explicit MetricsExporter(Key);
  // Whether start() would take the address, without listening.
  static kz::Status check(const std::string& address);
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;
  ~MetricsExporter();

  // Where it listens, as tcp:HOST:PORT.
  const std::string& where() const { return where_; }

 private:
  class Families;
  std::shared_ptr<Families> families_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string where_;
  uint16_t port_ = 0;
};

}  // namespace kz::kzqm::server

#endif
