// The one broker node of this test program. Its limit on message size is
// small, so that a test can go past it cheaply.
#include "rabbitmq_node.h"

namespace {

kztest::RabbitNodeOptions options() {
  kztest::RabbitNodeOptions o;
  o.cluster_name = "KZCLUSTER";
  o.config = {"max_message_size = 1048576"};
  o.vhosts = {"OTHER", "PLAIN", "CAT1", "CAT2", "CAT3", "CAT4", "CAT5", "CAT6", "CAT7", "CAT8"};
  o.closed_vhosts = {"FORBIDDEN"};
  return o;
}

auto* const broker = kztest::RabbitEnvironment::add(options());

}  // namespace
