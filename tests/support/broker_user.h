// Test helper: a broker user on a test node with the virtual-host
// permissions and tags a case needs, for tests that run one table of cases
// as several broker users. Each call is a few rabbitmqctl runs (half a
// second each): make users once per fixture. Not thread-safe.
#ifndef TESTS_SUPPORT_BROKER_USER_H
#define TESTS_SUPPORT_BROKER_USER_H

#include <string>
#include <vector>

#include "process.h"
#include "rabbitmq_node.h"

namespace kztest {

struct BrokerUser {
  std::string name;
  std::string password;
  std::string vhost;
  // The broker's three patterns: configure (declare, delete), write
  // (publish to an exchange), read (consume, get, bind).
  std::string configure = "^$", write = "^$", read = "^$";
  std::vector<std::string> tags;  // administrator, monitoring, ...
};

// Makes (or, there already, changes) the user; false with rabbitmqctl's
// answer in out.
inline bool make_broker_user(RabbitNode& node, const BrokerUser& u, std::string& out) {
  if (node.ctl({"add_user", u.name, u.password}, &out) != 0 &&
      node.ctl({"change_password", u.name, u.password}, &out) != 0)
    return false;
  if (node.ctl({"set_permissions", "-p", u.vhost, u.name, u.configure, u.write, u.read}, &out) != 0)
    return false;
  std::vector<std::string> tags = {"set_user_tags", u.name};
  tags.insert(tags.end(), u.tags.begin(), u.tags.end());
  return node.ctl(tags, &out) == 0;
}

// The user's address on node (KZSERVER for the verbs, kzsc and ADMCMDC).
inline std::string address_of(const RabbitNode& node, const BrokerUser& u) {
  return "amqp://" + u.name + "@" + node.node_address() + "/" + u.vhost;
}

// Writes the user's password file (mode 600) in dir: its path, for
// KZ_AMQP_PASSWORD_FILE; empty when it cannot be written.
inline std::string password_file_of(const BrokerUser& u, const std::string& dir) {
  const std::string path = dir + "/" + u.name + ".password";
  return write_file(path, u.password + "\n") ? path : std::string();
}

// The patterns of a user who may only put requests on the command queue
// (through the default exchange, which publishes are checked against) and
// make and read reply queues named prefix*.
inline BrokerUser command_writer(std::string name, std::string vhost, const std::string& prefix) {
  BrokerUser u;
  u.name = name;
  u.password = "secret-of-" + name;
  u.vhost = std::move(vhost);
  u.configure = "^" + prefix + ".*";
  u.write = "^amq\\.default$";
  u.read = "^" + prefix + ".*";
  return u;
}

}  // namespace kztest

#endif
