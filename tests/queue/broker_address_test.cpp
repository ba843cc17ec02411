// Broker path names and the management interface's queue list: no broker
// needed.

#include "queue/broker/broker_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "queue/admin/management_reply.h"
#include "queue/queue.h"

namespace quillpost::queue {
namespace {

TEST(BrokerPathNames, NameABrokerAVirtualHostAndAQueue) {
  BrokerQueueName name =
      ParseBrokerQueuePath("amqp://ann:s%40cret@mq.example.org:5673/mail/kvr_mailer");
  EXPECT_FALSE(name.broker.tls);
  EXPECT_EQ(name.broker.nodes, (std::vector<BrokerNode>{{"mq.example.org", 5673}}));
  EXPECT_EQ(name.broker.user, "ann");
  EXPECT_EQ(name.broker.password, "s@cret");
  EXPECT_EQ(name.broker.vhost, "mail");
  EXPECT_EQ(name.queue, "kvr_mailer");
  EXPECT_EQ(name.Display(), "amqp://mq.example.org:5673/mail/kvr_mailer");

  name = ParseBrokerQueuePath("amqps://[::1]/%2f/q");
  EXPECT_TRUE(name.broker.tls);
  EXPECT_EQ(name.broker.nodes, (std::vector<BrokerNode>{{"::1", 5671}}));
  EXPECT_EQ(name.broker.user, "guest");
  EXPECT_EQ(name.broker.vhost, "/");
  EXPECT_EQ(name.Display(), "amqps://[::1]:5671/%2F/q");
  EXPECT_EQ(ParseBrokerQueuePath("amqp://h/v/q").broker.nodes.at(0).port, 5672);

  EXPECT_EQ(ParseBrokerStoreName("amqp://u:p@h:1/%2f/").vhost, "/");
  EXPECT_TRUE(ParseBrokerQueuePath("amqp://u:p@h/v/q")
                  .broker.SameBroker(ParseBrokerQueuePath("amqp://u:p@h:5672/v/other").broker));
  EXPECT_FALSE(ParseBrokerQueuePath("amqp://u:p@h/v/q")
                   .broker.SameBroker(ParseBrokerQueuePath("amqp://u:p@h/w/q").broker));
}

TEST(BrokerPathNames, NameTheNodesOfACluster) {
  const BrokerQueueName name =
      ParseBrokerQueuePath("amqp://ann:pw@mq1:5673,mq2,[::1]:5674/mail/kvr_mailer");
  EXPECT_EQ(name.broker.nodes,
            (std::vector<BrokerNode>{{"mq1", 5673}, {"mq2", 5672}, {"::1", 5674}}));
  EXPECT_EQ(name.Display(), "amqp://mq1:5673,mq2:5672,[::1]:5674/mail/kvr_mailer");
  EXPECT_EQ(name.broker.DisplayNode(1), "amqp://mq2:5672/mail");
  EXPECT_EQ(RedactPathName("amqp://ann:pw@mq1,mq2/mail/q"), "amqp://mq1,mq2/mail/q");
  EXPECT_TRUE(name.broker.SameBroker(
      ParseBrokerQueuePath("amqp://ann:pw@[::1]:5674,mq2:5672,mq1:5673/mail/q").broker));
  EXPECT_FALSE(
      name.broker.SameBroker(ParseBrokerQueuePath("amqp://ann:pw@mq1:5673/mail/q").broker));
  for (const char* bad : {"amqp://u:topsecret@h1,/v/q", "amqp://u:topsecret@,h2/v/q",
                          "amqp://u:topsecret@h1,h2:0/v/q"}) {
    EXPECT_THROW(ParseBrokerQueuePath(bad), QueueError) << bad;
  }
}

TEST(BrokerPathNames, MalformedNamesAreRefusedWithoutShowingTheirPassword) {
  for (const std::string& bad : std::vector<std::string>{
           "amqp://u:topsecret@host/q", "amqp://u:topsecret@host/v/q/extra",
           "amqp://u:topsecret@host//q", "amqp://u:topsecret@host:99999/v/q",
           "amqp://u:topsecret@host:x/v/q", "amqp://u:topsecret@/v/q",
           "amqp://u:topsecret@host/v/bad name", "amqp://u:topsecret@host/v/amq.gen",
           "amqp://u:topsecret@host/v%zz/q", "amqp://u:topsecret@[::1/v/q",
           "amqp://:topsecret@host/v/q", "amqp://u:topsecret@[[h]/v/q",
           "amqp://u:topsecret@h st/v/q", std::string("amqp://u:topsecret@h\0st/v/q", 27)}) {
    try {
      ParseBrokerQueuePath(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const QueueError& error) {
      EXPECT_EQ(std::string(error.what()).find("topsecret"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("u:"), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(ParseBrokerStoreName("amqp://host/v/q"), QueueError);
}

TEST(BrokerPathNames, AUserWithoutAPasswordTakesItFromThePasswordFile) {
  const std::string file = ::testing::TempDir() + "broker-password";
  std::ofstream(file) << "from file\n";
  ::setenv("QUILLPOST_BROKER_PASSWORD_FILE", file.c_str(), 1);
  EXPECT_EQ(ParseBrokerQueuePath("amqp://ann@mq/mail/q").broker.password, "from file");
  EXPECT_EQ(ParseBrokerQueuePath("amqp://ann:given@mq/mail/q").broker.password, "given");
  ::setenv("QUILLPOST_BROKER_PASSWORD_FILE", (file + "/absent").c_str(), 1);
  EXPECT_THROW(ParseBrokerQueuePath("amqp://ann@mq/mail/q"), QueueError);
  ::unsetenv("QUILLPOST_BROKER_PASSWORD_FILE");
  EXPECT_EQ(ParseBrokerQueuePath("amqp://ann@mq/mail/q").broker.password, "");
  std::remove(file.c_str());
}

TEST(BrokerPathNames, RedactionLeavesOnlyTheCredentialsOut) {
  EXPECT_EQ(RedactPathName("amqp://ann:pw@host:5672/%2f/q"), "amqp://host:5672/%2f/q");
  EXPECT_EQ(RedactPathName("amqps://a@b:pw@host/v/q"), "amqps://host/v/q");
  EXPECT_EQ(RedactPathName("amqp://host/v/q@x"), "amqp://host/v/q@x");
  EXPECT_EQ(RedactPathName("kvr_mailer"), "kvr_mailer");
  EXPECT_EQ(RedactPathName("file:///srv/q"), "file:///srv/q");
}

TEST(BrokerQueueList, ReadsNamesAndInHandCounts) {
  const auto queues = broker::ParseQueueList(
      R"([{"messages_unacknowledged":2,"name":"kvr_mailer","arguments":{"x":[1,{"y":null}]}},)"
      R"( {"name":"a\"b","idle_since":"2026-12-07 10:00:00","exclusive":false}])");
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].name, "kvr_mailer");
  EXPECT_EQ(queues[0].inHand, 2u);
  EXPECT_EQ(queues[1].name, "a\"b");
  EXPECT_EQ(queues[1].inHand, 0u);
  EXPECT_TRUE(broker::ParseQueueList(" [ ] ").empty());
  for (const char* bad : {"", "{}", "[{\"name\":1}]", "[{\"x\":1}]", "[{\"name\":\"q\"}", "[] x",
                          "[{\"name\":\"q\",}]", "[{\"name\":\"unterminated}]"}) {
    EXPECT_THROW(broker::ParseQueueList(bad), QueueError) << bad;
  }
}

TEST(BrokerQueueList, HostileAndTruncatedRepliesAreQueueErrors) {
  EXPECT_THROW(broker::ParseQueueList(std::string(1000000, '[')), QueueError);
  auto nested = [](int depth) {
    return R"([{"name":"q","arguments":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}]";
  };
  EXPECT_EQ(broker::ParseQueueList(nested(60)).size(), 1u);
  EXPECT_THROW(broker::ParseQueueList(nested(100)), QueueError);
  EXPECT_EQ(broker::ParseQueueList(R"([{"name":"q","messages_unacknowledged":1e300}])")[0].inHand,
            std::numeric_limits<std::size_t>::max());
  const std::string reply = R"([{"name":"kvr_mailer","messages_unacknowledged":2,"x":[{}]}])";
  for (std::size_t length = 0; length < reply.size(); ++length) {
    EXPECT_THROW(broker::ParseQueueList(reply.substr(0, length)), QueueError) << length;
  }
}

}  // namespace
}  // namespace quillpost::queue
