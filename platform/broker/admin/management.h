// The broker's management HTTP API, read-only: the queues of a virtual host
// with their arguments, the cluster's nodes, the connections, a user's tags. Used by the
// broker's administration model (broker_model.h) for what AMQP cannot list.
// One thread at a time; the password is handed to libcurl only, never logged,
// and only over https:// or to loopback (tls.h has the rule and its setting).
#ifndef KZ_BROKER_ADMIN_MANAGEMENT_H
#define KZ_BROKER_ADMIN_MANAGEMENT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/amqp/secret.h"
#include "broker/amqp/tls.h"
#include "wire/status.h"

namespace kz::broker::admin {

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
  // urls: the API's base addresses ("http://HOST:PORT" or
  // "https://HOST:PORT"), tried in order on each call, so a node that is
  // down costs one failed connect. https:// checks the server with tls's
  // authorities and host name and shows its client certificate, if any;
  // http:// beyond loopback is refused (KZRC_NOT_AUTHORIZED, nothing sent)
  // unless allow_plain. password and tls (null: none, https:// refused)
  // must outlive this object.
  Management(std::vector<std::string> urls, std::string user, const amqp::Secret& password,
             std::chrono::milliseconds timeout, const amqp::TlsSettings* tls = nullptr,
             bool allow_plain = false);
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

  // Before serving: each address http:// or https://, an http:// one's host
  // loopback (unless allowed), and an https:// one given the authorities.
  kz::Status check_urls() const;

  // Every queue of vhost, sorted by name.
  kz::Status queues(const std::string& vhost, std::vector<BrokerQueue>& out);
  // One queue; nullopt when the broker has none of that name.
  kz::Status queue(const std::string& vhost, const std::string& name,
                   std::optional<BrokerQueue>& out);
  kz::Status cluster(const std::string& vhost, ClusterInfo& out);
  // The cluster's nodes alone, running or not.
  kz::Status nodes(std::vector<ClusterNode>& out);
  // The broker user's tags (administrator, monitoring, ...); none for a user
  // the broker does not know. Needs the administrator tag of this API's login.
  kz::Status user_tags(const std::string& user, std::vector<std::string>& out);

 private:
  kz::Status read_queues(const std::string& vhost, std::vector<BrokerQueue>& out);
  kz::Status read_queue(const std::string& vhost, const std::string& name,
                        std::optional<BrokerQueue>& out);
  kz::Status read_cluster(const std::string& vhost, ClusterInfo& out);
  kz::Status read_nodes(std::vector<ClusterNode>& out);
  kz::Status read_user_tags(const std::string& user, std::vector<std::string>& out);
  void secure(void* curl) const;
  // GETs path (already escaped); status 404 gives found false.
  kz::Status get(const std::string& path, std::string& body, bool& found);

  std::vector<std::string> urls_;
  std::string user_;
  const amqp::Secret& password_;
  std::chrono::milliseconds timeout_;
  const amqp::TlsSettings* tls_;
  bool allow_plain_;
};

// A path segment with every byte but the unreserved ones escaped.
std::string escape_segment(const std::string& text);

}  // namespace kz::broker::admin

#endif
