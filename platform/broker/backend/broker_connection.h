// The client verbs on the broker: one kz::kzic::Connection over one AMQP
// layer connection, its object handles, and the catalog entries it read.
// Made by the broker backend (broker_backend.cc). One thread at a time, as
// every Connection of libkzic.so.
#ifndef KZ_BROKER_BACKEND_BROKER_CONNECTION_H
#define KZ_BROKER_BACKEND_BROKER_CONNECTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/admin/queue_entry.h"
#include "broker/amqp/catalog.h"
#include "broker/amqp/connection.h"
#include "kzic/backend.h"
#include "kzqm/admin/queue_verbs.h"
#include "wire/message_context.h"

namespace kz::broker::backend {

using admin::CatalogQueue;

class BrokerConnection final : public kz::kzic::Connection {
 public:
  BrokerConnection(std::unique_ptr<amqp::Connection> c, std::string qmgr, amqp::Catalog catalog);
  ~BrokerConnection() override;

  kz::Status open(KZOD& od, KZLONG options, KZHOBJ& hobj) override;
  kz::Status close(KZHOBJ hobj, KZLONG options) override;
  kz::Status put(KZHOBJ hobj, KZMD& md, KZPMO& pmo, std::span<const uint8_t> data) override;
  kz::Status get(KZHOBJ hobj, KZMD& md, KZGMO& gmo, std::span<uint8_t> buffer,
                 KZLONG& data_length) override;
  kz::Status inquire(KZHOBJ hobj, std::span<const KZLONG> selectors, std::span<KZLONG> ints,
                     std::span<KZCHAR> chars) override;
  kz::Status set(KZHOBJ hobj, std::span<const KZLONG> selectors, std::span<const KZLONG> ints,
                 std::span<const KZCHAR> chars) override;
  kz::Status commit() override;
  kz::Status backout() override;
  kz::Status disconnect() override;

 private:
  struct Handle : kzqm::admin::OpenModes {
    std::string queue;  // the broker queue: an alias resolved
    KZLONG options = 0;
    bool owns_temporary = false;  // made by this open: deleted at its close
    // A message whose get failed for truncation: first in line for the
    // next get on this handle, still unacknowledged.
    std::optional<amqp::Delivery> held;
  };

  kz::Status find(KZHOBJ hobj, Handle*& out);
  // The definition of a queue as this connection knows it: its own
  // temporary queues, then the catalog; a queue the catalog does not name
  // has the default attributes.
  CatalogQueue definition(const std::string& queue) const;
  kz::Status make_dynamic(const CatalogQueue& model, const std::string& pattern,
                          std::string& name, bool& temporary);
  kz::Status put_through_election(const std::string& queue, const CatalogQueue& def,
                                  const KZMD& md, std::string_view body, bool syncpoint);
  void drop_held(Handle& h);
  // After a backout: what the unit of work got is back on its queues.
  void forget_syncpoint_held();

  std::unique_ptr<amqp::Connection> c_;
  std::string qmgr_;
  amqp::Catalog catalog_;
  std::map<std::string, CatalogQueue> temporary_;  // this connection's temporary queues
  std::map<KZHOBJ, Handle> handles_;
  KZHOBJ next_hobj_ = 1;
  uint64_t boot_us_ = 0;  // this connection's own start, its process mixed in
  kz::wire::MessageContext context_;  // of its puts, from qmgr_ and boot_us_
};

}  // namespace kz::broker::backend

#endif
