// The broker's management HTTP API, read-only: the queues of a virtual host
// with their arguments, the cluster's nodes, the connections. Used by the
// broker's administration model (broker_model.h) for what AMQP cannot list.
// One thread at a time; the password is handed to libcurl only, never logged.
#ifndef KZ_BROKER_ADMIN_MANAGEMENT_H
#define KZ_BROKER_ADMIN_MANAGEMENT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/amqp/secret.h"
#include "wire/status.h"

namespace kzbroker {

// A queue as the broker holds it.
struct BrokerQueue {
  std::string name;
  std::string kind;          // x-queue-type: classic, quorum, stream
  bool exclusive = false;    // another connection's own (a temporary dynamic queue)
  int64_t max_length = -1;   // x-max-length; -1 none
  int32_t depth = 0;         // ready messages, as last sampled by the broker
  int32_t consumers = 0;
  bool defined = false;      // its kz-defined argument: made by a DEFINE
};

struct ClusterNode {
  std::string name;
  bool running = false;
};

struct ClusterInfo {
  std::string name;
  std::vector<ClusterNode> nodes;
  int32_t connections = 0;  // to the virtual host
};

class Management {
 public:
  // urls: the API's base addresses ("http://HOST:PORT"), tried in order on
  // each call, so a node that is down costs one failed connect.
  Management(std::vector<std::string> urls, std::string user, const kzamqp::Secret& password,
             std::chrono::milliseconds timeout);
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

  // Every queue of vhost, sorted by name.
  kz::Status queues(const std::string& vhost, std::vector<BrokerQueue>& out);
  // One queue; nullopt when the broker has none of that name.
  kz::Status queue(const std::string& vhost, const std::string& name,
                   std::optional<BrokerQueue>& out);
  kz::Status cluster(const std::string& vhost, ClusterInfo& out);
  // The cluster's nodes alone, running or not.
  kz::Status nodes(std::vector<ClusterNode>& out);

 private:
  kz::Status read_queues(const std::string& vhost, std::vector<BrokerQueue>& out);
  kz::Status read_queue(const std::string& vhost, const std::string& name,
                        std::optional<BrokerQueue>& out);
  kz::Status read_cluster(const std::string& vhost, ClusterInfo& out);
  kz::Status read_nodes(std::vector<ClusterNode>& out);
  // GETs path (already escaped); status 404 gives found false.
  kz::Status get(const std::string& path, std::string& body, bool& found);

  std::vector<std::string> urls_;
  std::string user_;
  const kzamqp::Secret& password_;
  std::chrono::milliseconds timeout_;
};

// A path segment with every byte but the unreserved ones escaped.
std::string escape_segment(const std::string& text);

}  // namespace kzbroker

#endif
