// kzbroker serve: the command server on a broker. Takes KZSC requests off
// the virtual host's command queue through the AMQP layer, each once it has
// run with kzqm's command server against the broker's administration model
// (at least once: a request whose instance ends first runs again on the
// next; never for a sender that has stopped waiting), and connects again
// through the node list when a connection is lost. Used by kzbroker's
// main; one thread, stopped by another through the stop flag.
#ifndef KZ_BROKER_KZBROKER_SERVE_H
#define KZ_BROKER_KZBROKER_SERVE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "broker/amqp/address.h"
#include "broker/amqp/secret.h"

namespace kz::broker::kzbroker {

struct ServeOptions {
  std::string address;                        // amqp://USER@HOST:PORT[,...]/VHOST, as given
  std::vector<std::string> management_urls;   // http(s)://HOST:PORT of the management API, in order
  std::chrono::milliseconds timeout{30000};   // each broker call
  std::chrono::milliseconds poll{500};        // how often a waiting get looks at stop
  // The connection's heartbeat: a stopped instance loses the command queue
  // to the next within three intervals. 0: none (TCP keepalive only).
  std::chrono::seconds heartbeat{5};
  // amqp:// and http:// beyond loopback, the password in the clear
  // (--allow-plain or KZ_AMQP_ALLOW_PLAIN=1).
  bool allow_plain = false;
};

// Serves until stop is set; returns 0 then, or 1 when it cannot start (a
// bad address, no password, a plain address beyond loopback not allowed,
// TLS settings that cannot be used, a virtual host that is not a queue
// manager). The password is needed even with a client certificate: the
// management API takes no certificate login.
// log: one line per event, no secrets.
int serve(const ServeOptions& options, const amqp::Secret& password,
          const std::atomic<bool>& stop, const std::function<void(const std::string&)>& log);

}  // namespace kz::broker::kzbroker

#endif
