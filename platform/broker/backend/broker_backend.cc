// The broker backend of libkzic.so, in a module of its own
// (libkzic_amqp.so) so that libkzic.so never needs the broker's C client:
// connecting reads the password, logs in to the address's nodes in turn,
// checks the name asked and reads the catalog. The one exported symbol is
// what libkzic.so's loader asks for (kzic/backend_module.h).
#include <chrono>
#include <memory>
#include <thread>

#include "broker/admin/queue_entry.h"
#include "broker/amqp/address.h"
#include "broker/amqp/catalog.h"
#include "broker/amqp/secret.h"
#include "broker/amqp/tls.h"
#include "broker/backend/broker_connection.h"
#include "kzic/backend_module.h"

namespace kz::broker::backend {

using amqp::BrokerAddress;
using amqp::Catalog;
using amqp::Clock;
using amqp::ConnectOptions;
using amqp::Connection;
using amqp::NodeCheck;
using amqp::Secret;
using amqp::parse_address;
using amqp::plain_allowed_setting;
using amqp::read_catalog;
using amqp::read_password;

namespace {

using kz::Status;

constexpr std::chrono::milliseconds kRetryPause{100};

class BrokerBackend final : public kz::kzic::Backend {
 public:
  Status connect(const kz::kzic::ConnectRequest& req,
                 std::unique_ptr<kz::kzic::Connection>& out) override {
    BrokerAddress address;
    if (Status st = parse_address(req.where.text(), address); !st.ok()) return st;
    const std::string vhost = address.vhost_for(req.qmgr);
    if (vhost.empty())
      return Status::failed(KZRC_QMGR_NAME_UNKNOWN,
                            "give the queue manager's name, or its virtual host in the address");
    ConnectOptions options;
    options.timeout = std::chrono::milliseconds(req.timeout_ms);
    options.client_name = program_invocation_short_name;
    // The whole connect, every node and every try, within the timeout.
    const auto end = Clock::now() + options.timeout;
    options.until = end;
    options.allow_plain = plain_allowed_setting();
    std::unique_ptr<Connection> c;
    Catalog catalog = admin::queue_catalog();
    // A node serves once it gives the catalog: one that takes the login and
    // cannot read it (cut off from the nodes holding it) is left for the next.
    bool answered = false;
    const NodeCheck serves = [&](Connection& node) -> Status {
      answered = true;
      if (!req.qmgr.empty() && req.qmgr != node.cluster_name() && req.qmgr != node.vhost())
        return Status::failed(KZRC_QMGR_NAME_MISMATCH, "the broker runs " + node.vhost() +
                                                           " (cluster " + node.cluster_name() +
                                                           ")");
      return read_catalog(node, catalog);
    };
    for (;;) {
      Status st;
      {
        // Read for each round of logins and wiped after it.
        Secret password;
        if (st = read_password(password); !st.ok()) return st;
        st = Connection::open(address, vhost, password, options, c, serves);
      }
      if (st.ok()) break;
      // Just after a node is lost, the catalog's stream may for a moment
      // have no replica serving on any node reached (the broker refuses the
      // read, or ends the connection): try again within the timeout.
      const bool passing = st.reason() == KZRC_QMGR_NOT_AVAILABLE ||
                           st.reason() == KZRC_UNEXPECTED_ERROR ||
                           st.reason() == KZRC_CONNECTION_BROKEN;
      if (!answered || !passing || Clock::now() + kRetryPause >= end) return st;
      answered = false;
      std::this_thread::sleep_for(kRetryPause);
    }
    std::string qmgr = catalog.qmgr.empty() ? c->vhost() : catalog.qmgr;
    out = std::make_unique<BrokerConnection>(std::move(c), std::move(qmgr), std::move(catalog));
    return {};
  }
};

}  // namespace

}  // namespace kz::broker::backend

extern "C" __attribute__((visibility("default"))) kz::kzic::Backend* kzic_backend_v1() {
  static kz::broker::backend::BrokerBackend backend;
  return &backend;
}
