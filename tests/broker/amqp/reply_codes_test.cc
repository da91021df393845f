// What a lost node's answers become: the texts the broker (3.10.8) sends for
// a queue or stream out of reach, as seen on a three-node cluster, against
// the same codes for other causes.
#include "broker/amqp/reply_codes.h"

#include <amqp.h>
#include <gtest/gtest.h>

#include "kzic.h"

namespace {

TEST(ReplyCodes, AQueueOutOfReachIsNotAvailable) {
  const struct Case {
    const char* what;
    uint16_t code;
    const char* text;
    int32_t reason;
  } cases[] = {
      {"a classic queue whose node is down", AMQP_NOT_FOUND,
       "NOT_FOUND - home node 'kzc1@localhost' of durable queue 'Q' in vhost 'QM1' is down or "
       "inaccessible",
       KZRC_QMGR_NOT_AVAILABLE},
      {"a queue that is not there", AMQP_NOT_FOUND, "NOT_FOUND - no queue 'Q' in vhost 'QM1'",
       KZRC_UNKNOWN_OBJECT_NAME},
      {"a stream read where its replica is not yet", AMQP_PRECONDITION_FAILED,
       "PRECONDITION_FAILED - queue 'queue 'S' in vhost 'QM1'' does not have a replica on the "
       "local node",
       KZRC_QMGR_NOT_AVAILABLE},
      {"a stream read where its replica is not running", AMQP_RESOURCE_ERROR,
       "RESOURCE_ERROR - queue 'S' in vhost 'QM1' does not have a running local replica",
       KZRC_QMGR_NOT_AVAILABLE},
      {"another resource error", AMQP_RESOURCE_ERROR, "RESOURCE_ERROR - out of memory",
       KZRC_RESOURCE_PROBLEM},
      {"a returned message", AMQP_NO_ROUTE, "NO_ROUTE", KZRC_UNKNOWN_OBJECT_NAME},
  };
  for (const Case& k : cases) {
    const kz::Status st = kz::broker::amqp::from_reply(k.code, k.text);
    EXPECT_EQ(st.reason(), k.reason) << k.what;
    EXPECT_NE(st.text().find(k.text), std::string::npos) << k.what;
  }
}

}  // namespace
