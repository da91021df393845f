// The broker node of a test program, started by its test environment.
#pragma once

#include "rabbitmq_node.h"

inline kztest::RabbitNode& node() { return kztest::RabbitEnvironment::node(); }
