// Test helper: connections of the broker's AMQP layer to a test node
// (rabbitmq_node.h), and queue names no other test uses. For programs that
// link the layer (kzamqp). Not thread-safe.
#ifndef TESTS_SUPPORT_BROKER_SESSION_H
#define TESTS_SUPPORT_BROKER_SESSION_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "broker/amqp/address.h"
#include "broker/amqp/connection.h"
#include "broker/amqp/tls.h"
#include "broker/amqp/secret.h"
#include "rabbitmq_node.h"

namespace kztest {

inline kz::broker::amqp::Secret node_password(const RabbitNode& node) {
  kz::broker::amqp::Secret s;
  kz::Status st = kz::broker::amqp::read_password_file(node.password_file(), s);
  EXPECT_TRUE(st.ok()) << st.text();
  return s;
}

// A connection to address's nodes and vhost (the node's own when empty),
// or null with st saying why.
inline std::unique_ptr<kz::broker::amqp::Connection> connect_to(
    const std::string& address, const kz::broker::amqp::Secret& password, kz::Status& st,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  kz::broker::amqp::BrokerAddress a;
  st = kz::broker::amqp::parse_address(address, a);
  if (!st.ok()) return nullptr;
  kz::broker::amqp::ConnectOptions o;
  o.timeout = timeout;
  o.allow_plain = kz::broker::amqp::plain_allowed_setting();  // as a client of the same environment
  o.client_name = ::testing::UnitTest::GetInstance()->current_test_info()
                      ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                      : "test";
  std::unique_ptr<kz::broker::amqp::Connection> c;
  st = kz::broker::amqp::Connection::open(a, a.vhost, password, o, c);
  return c;
}

// A working connection to the node's vhost (or vhost), the test failing if none.
inline std::unique_ptr<kz::broker::amqp::Connection> connect(
    RabbitNode& node, const std::string& vhost = {},
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  kz::Status st;
  const std::string address = node.address(vhost.empty() ? node.vhost() : vhost);
  auto c = connect_to(address, node_password(node), st, timeout);
  // A node just booted on a loaded machine may take a first login longer
  // than a test's timeout: once more, with room, before the test fails.
  if (!c && st.reason() == KZRC_QMGR_NOT_AVAILABLE)
    c = connect_to(address, node_password(node), st, 3 * timeout);
  EXPECT_TRUE(st.ok()) << st.text();
  return c;
}

// What a queue shows once it shows what is wanted, or after two seconds:
// the broker counts some things a moment late (a quorum queue's consumers
// after a cancel, its messages after a backout).
inline kz::broker::amqp::QueueInfo await_queue(
    kz::broker::amqp::Connection& c, const std::string& queue,
    const std::function<bool(const kz::broker::amqp::QueueInfo&)>& wanted) {
  kz::broker::amqp::QueueInfo info;
  for (int i = 0; i < 200 && c.inspect(queue, info).ok() && !wanted(info); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return info;
}
inline uint32_t await_consumers(kz::broker::amqp::Connection& c, const std::string& queue, uint32_t n) {
  return await_queue(c, queue, [&](const kz::broker::amqp::QueueInfo& i) { return i.consumers == n; })
      .consumers;
}
inline uint32_t await_depth(kz::broker::amqp::Connection& c, const std::string& queue, uint32_t n) {
  return await_queue(c, queue, [&](const kz::broker::amqp::QueueInfo& i) { return i.depth == n; }).depth;
}

// NAME.<test name>: each test its own queues.
inline std::string queue_name(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return name + "." + (info ? info->name() : "none");
}

}  // namespace kztest

#endif
