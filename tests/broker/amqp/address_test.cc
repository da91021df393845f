// Broker addresses: the forms taken, the ones refused, and what they mean.
#include "broker/amqp/address.h"

#include <gtest/gtest.h>

namespace {

using kz::broker::amqp::BrokerAddress;
using kz::broker::amqp::parse_address;

TEST(BrokerAddress, TakesTheForms) {
  struct Case {
    const char* what;
    const char* text;
    const char* user;
    std::vector<std::pair<std::string, uint16_t>> nodes;
    const char* vhost;
    bool tls = false;
  } cases[] = {
      {"one node", "amqp://kz@h1:5701/QM1", "kz", {{"h1", 5701}}, "QM1"},
      {"no port: the standard one", "amqp://kz@h1/QM1", "kz", {{"h1", 5672}}, "QM1"},
      {"no vhost", "amqp://kz@h1:5701", "kz", {{"h1", 5701}}, ""},
      {"empty vhost", "amqp://kz@h1:5701/", "kz", {{"h1", 5701}}, ""},
      {"a list, in order",
       "amqp://kz@h1:5701,h2:5702,10.0.0.3:5703/QM1",
       "kz",
       {{"h1", 5701}, {"h2", 5702}, {"10.0.0.3", 5703}},
       "QM1"},
      {"IPv6",
       "amqp://kz@[::1]:5701,[fe80::2]/QM.A_%",
       "kz",
       {{"::1", 5701}, {"fe80::2", 5672}},
       "QM.A_%"},
      {"TLS", "amqps://kz@h1:5701,h2/QM1", "kz", {{"h1", 5701}, {"h2", 5671}}, "QM1", true},
      {"TLS, no port: the standard TLS one", "amqps://kz@h1/QM1", "kz", {{"h1", 5671}}, "QM1",
       true},
  };
  for (const Case& c : cases) {
    BrokerAddress a;
    ASSERT_TRUE(parse_address(c.text, a).ok()) << c.what;
    EXPECT_EQ(a.user, c.user) << c.what;
    ASSERT_EQ(a.nodes.size(), c.nodes.size()) << c.what;
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ(a.nodes[i].host, c.nodes[i].first) << c.what;
      EXPECT_EQ(a.nodes[i].port, c.nodes[i].second) << c.what;
      EXPECT_EQ(a.nodes[i].tls, c.tls) << c.what;
    }
    EXPECT_EQ(a.vhost, c.vhost) << c.what;
    BrokerAddress again;
    ASSERT_TRUE(parse_address(a.text(), again).ok()) << c.what << ": " << a.text();
    EXPECT_EQ(again.text(), a.text()) << c.what;
  }
}

TEST(BrokerAddress, RefusesTheRest) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"another scheme", "tcp:h1:5701"},
      {"no user", "amqp://h1:5701/QM1"},
      {"empty user", "amqp://@h1:5701/QM1"},
      {"no host", "amqp://kz@:5701/QM1"},
      {"empty node in the list", "amqp://kz@h1:5701,,h2/QM1"},
      {"port zero", "amqp://kz@h1:0/QM1"},
      {"port too large", "amqp://kz@h1:65536/QM1"},
      {"port not a number", "amqp://kz@h1:56x/QM1"},
      {"empty port", "amqp://kz@h1:/QM1"},
      {"vhost not a queue manager name", "amqp://kz@h1/QM/1"},
      {"vhost starting with a dot", "amqp://kz@h1/.QM"},
      {"vhost too long", "amqp://kz@h1/QMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"unclosed IPv6", "amqp://kz@[::1/QM1"},
      {"a scheme close to TLS", "amqpx://kz@h1/QM1"},
  };
  for (const Case& c : cases) {
    BrokerAddress a;
    kz::Status st = parse_address(c.text, a);
    EXPECT_EQ(st.reason(), KZRC_QMGR_NAME_UNKNOWN) << c.what;
  }
}

// The password comes from a file, never from the address; the refusal must
// not repeat what may be a password.
TEST(BrokerAddress, RefusesAPasswordWithoutRepeatingIt) {
  BrokerAddress a;
  kz::Status st = parse_address("amqp://kz:s3cr3t@h1:5701/QM1", a);
  EXPECT_EQ(st.reason(), KZRC_QMGR_NAME_UNKNOWN);
  // The refusal must still help the user: it leaves the password out but names the setting to use
  // in its place.
  EXPECT_EQ(st.text().find("s3cr3t"), std::string::npos) << st.text();
  EXPECT_NE(st.text().find("KZ_AMQP_PASSWORD_FILE"), std::string::npos) << st.text();
}

TEST(BrokerAddress, VhostDefaultsToTheQueueManager) {
  BrokerAddress a;
  ASSERT_TRUE(parse_address("amqp://kz@h1", a).ok());
  EXPECT_EQ(a.vhost_for("QM9"), "QM9");
  ASSERT_TRUE(parse_address("amqp://kz@h1/VH", a).ok());
  EXPECT_EQ(a.vhost_for("QM9"), "VH");
  EXPECT_TRUE(kz::broker::amqp::is_amqp_address("amqp://x"));
  EXPECT_TRUE(kz::broker::amqp::is_amqp_address("amqps://x"));
  EXPECT_FALSE(kz::broker::amqp::is_amqp_address("unix:/tmp/x"));
}

}  // namespace
