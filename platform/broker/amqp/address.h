// Broker addresses: "amqp://USER@HOST:PORT[,HOST:PORT...][/VHOST]", the
// nodes of one cluster tried in order at connect; "amqps://..." the same
// over TLS (tls.h). The password never appears here (see secret.h). Used by
// the AMQP layer and kzbroker; plain values.
#ifndef KZ_BROKER_AMQP_ADDRESS_H
#define KZ_BROKER_AMQP_ADDRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "wire/status.h"

namespace kz::broker::amqp {

inline constexpr uint16_t kDefaultPort = 5672;
inline constexpr uint16_t kDefaultTlsPort = 5671;

struct Node {
  std::string host;
  uint16_t port = kDefaultPort;
  bool tls = false;  // amqps: TLS, the node's certificate checked
};

struct BrokerAddress {
  std::string user;
  std::vector<Node> nodes;  // at least one
  std::string vhost;        // empty: the queue manager's name
  std::string text() const;
  bool tls() const { return !nodes.empty() && nodes.front().tls; }
  // The virtual host a connection to queue manager qmgr uses.
  const std::string& vhost_for(const std::string& qmgr) const {
    return vhost.empty() ? qmgr : vhost;
  }
};

// True for "amqp://" and "amqps://" addresses, whatever follows.
bool is_amqp_address(const std::string& text);

// The virtual host, when given, follows the queue manager name rules
// (kz::valid_qmgr_name): it is the queue manager's name. A password in the
// address ("USER:PASSWORD@") is refused. Errors are KZRC_QMGR_NAME_UNKNOWN.
kz::Status parse_address(const std::string& text, BrokerAddress& out);

}  // namespace kz::broker::amqp

#endif
