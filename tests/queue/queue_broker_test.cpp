// What only a broker does: credentials that stay out of error texts, labels
// longer than the type property, and connections that break.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "eventlog/event_log.h"
#include "queue/admin/queue_admin.h"
#include "queue/broker/broker_address.h"
#include "queue/queue.h"
#include "queue_test_support.h"
#include "tcp_proxy.h"

namespace quillpost::queue {
namespace {

using std::chrono::milliseconds;
using testing::BrokerSpace;
using testing::Readable;
using testing::TcpProxy;

class Counter : public ArrivalSink {
 public:
  void Arrived(OpenQueue&, long) override { ++reports; }
  int reports = 0;
};

class QueueBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestBroker().empty()) {
      GTEST_SKIP() << "QUILLPOST_TEST_AMQP is not set: no test broker";
    }
    path_ = space_.Create("kvr_mailer");
  }

  // The same queue reached through a proxy on another port (to the broker's
  // first node, on a cluster).
  std::string Through(const TcpProxy& proxy, const std::string& path) const {
    const BrokerQueueName name = ParseBrokerQueuePath(path);
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.Port()) + "/%2f/" + name.queue;
  }

  int BrokerPort() const { return ParseBrokerQueuePath(path_).broker.nodes.at(0).port; }

  // Waits on the descriptor as an event loop would until counter has a report.
  static bool LoopUntilReported(OpenQueue& queue, const Counter& counter, milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (counter.reports == 0 && std::chrono::steady_clock::now() < deadline) {
      if (Readable(queue.NotificationDescriptor(), milliseconds(20))) {
        queue.DeliverNotification();
      }
    }
    return counter.reports > 0;
  }

  BrokerSpace space_;
  std::string path_;
};

TEST_F(QueueBroker, CredentialsStayOutOfErrorTexts) {
  const BrokerQueueName name = ParseBrokerQueuePath(path_);
  const std::string wrongPassword =
      "amqp://guest:Wr0ngSecret@127.0.0.1:" + std::to_string(BrokerPort()) + "/%2f/" + name.queue;
  TcpProxy closed(BrokerPort());
  closed.Refuse(true);
  const std::string unreachable =
      "amqp://guest:Wr0ngSecret@127.0.0.1:" + std::to_string(closed.Port()) + "/%2f/" + name.queue;
  for (const std::string& path : {wrongPassword, unreachable}) {
    try {
      QueuePath(path).Open(Access::Send);
      ADD_FAILURE() << "opened " << RedactPathName(path);
    } catch (const NoSuchQueue&) {
      ADD_FAILURE() << "a broker that cannot be reached is not a missing queue";
    } catch (const QueueError& error) {
      EXPECT_EQ(std::string(error.what()).find("Wr0ngSecret"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("127.0.0.1"), std::string::npos) << error.what();
    }
  }
  auto queue = QueuePath(path_).Open(Access::Receive);
  EXPECT_EQ(queue->PathName().find("guest"), std::string::npos) << queue->PathName();
  try {
    QueuePath(space_.Path("absent")).Open(Access::Send);
    ADD_FAILURE() << "opened a missing queue";
  } catch (const NoSuchQueue& error) {
    EXPECT_EQ(std::string(error.what()).find("guest"), std::string::npos) << error.what();
  }
}

TEST_F(QueueBroker, LabelsLongerThanTheTypePropertyComeBackWhole) {
  std::string wide;
  for (std::size_t i = 0; i < kMaxLabelLength; ++i) {
    wide += "é";
  }
  QueuePath(path_).Open(Access::Send)->Send({wide, "body", 7});
  QueuePath(path_).Open(Access::Send)->Send({std::string(kMaxLabelLength, 'x'), "", 6});
  auto queue = QueuePath(path_).Open(Access::Receive);
  auto first = queue->Receive(milliseconds(1000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Label(), wide);
  EXPECT_EQ(first->Body(), "body");
  EXPECT_EQ(PeekQueue(path_, false).at(0).label, std::string(kMaxLabelLength, 'x'));
  first->Finish();
}

TEST_F(QueueBroker, AnArmedReceiverReconnectsByItselfAndReportsOnce) {
  std::vector<std::string> logged;
  eventlog::ScopedSink sink([&logged](std::string_view text) { logged.emplace_back(text); });
  TcpProxy proxy(BrokerPort());
  auto queue = QueuePath(Through(proxy, path_)).Open(Access::Receive);
  const int descriptor = queue->NotificationDescriptor();
  Counter counter;
  queue->EnableNotification(counter);

  // The broker goes away: the loss is noticed through the descriptor.
  proxy.Refuse(true);
  proxy.Cut();
  EXPECT_FALSE(LoopUntilReported(*queue, counter, milliseconds(1500)));
  // Sent meanwhile by someone who still reaches the broker.
  QueuePath(path_).Open(Access::Send)->Send({"while away", "", 7});
  // Re-arming while away neither fails nor reports.
  EXPECT_NO_THROW(queue->EnableNotification(counter));
  EXPECT_FALSE(LoopUntilReported(*queue, counter, milliseconds(500)));

  proxy.Refuse(false);
  ASSERT_TRUE(LoopUntilReported(*queue, counter, milliseconds(10000)));
  EXPECT_EQ(counter.reports, 1);
  EXPECT_EQ(queue->NotificationDescriptor(), descriptor);
  auto message = queue->Receive(milliseconds(0));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Label(), "while away");
  message->Finish();

  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("lost the connection"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("is back"), std::string::npos) << logged[1];
  for (const std::string& entry : logged) {
    EXPECT_EQ(entry.find("guest"), std::string::npos) << entry;
  }
}

TEST_F(QueueBroker, AMessageInHandOfABrokenConnectionReturnsToItsQueue) {
  eventlog::ScopedSink quiet([](std::string_view) {});
  QueuePath(path_).Open(Access::Send)->Send({"precious", "mail", 7});
  TcpProxy proxy(BrokerPort());
  auto queue = QueuePath(Through(proxy, path_)).Open(Access::Receive);
  auto held = queue->Receive(milliseconds(1000));
  ASSERT_TRUE(held);
  proxy.Cut();

  // Finishing cannot succeed any more: the broker has the message back.
  auto other = QueuePath(path_).Open(Access::Receive);
  auto again = other->Receive(milliseconds(5000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Label(), "precious");
  EXPECT_THROW(held->Finish(), QueueError);
  EXPECT_THROW(held->FinishAndSend(space_.Create("kvr_mailer_rA"), {"x", "y", 7}), QueueError);
  again->Finish();
  EXPECT_TRUE(PeekQueue(space_.Path("kvr_mailer_rA"), false).empty());
}

TEST_F(QueueBroker, AMessagePushedJustBeforeTheConnectionBrokeIsStillHandedOver) {
  eventlog::ScopedSink quiet([](std::string_view) {});
  TcpProxy proxy(BrokerPort());
  auto queue = QueuePath(Through(proxy, path_)).Open(Access::Receive);
  Counter counter;
  queue->EnableNotification(counter);
  QueuePath(path_).Open(Access::Send)->Send({"pushed", "mail", 7});
  // The push waits on the socket, unread, when the connection breaks.
  ASSERT_TRUE(Readable(queue->NotificationDescriptor(), milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(200));
  proxy.Refuse(true);
  proxy.Cut();

  queue->DeliverNotification();
  EXPECT_EQ(counter.reports, 1);
  auto message = queue->Receive(milliseconds(0));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Label(), "pushed");
  EXPECT_THROW(message->Finish(), QueueError);
}

TEST_F(QueueBroker, SendingFailsPlainlyWhenTheBrokerIsAway) {
  TcpProxy proxy(BrokerPort());
  auto sender = QueuePath(Through(proxy, path_)).Open(Access::Send);
  sender->Send({"first", "", 7});
  proxy.Refuse(true);
  proxy.Cut();
  EXPECT_THROW(sender->Send({"lost?", "", 7}), QueueError);
  EXPECT_THROW(QueuePath(Through(proxy, path_)).Open(Access::Send), QueueError);
  proxy.Refuse(false);
  // A later send reconnects by itself.
  EXPECT_NO_THROW(sender->Send({"second", "", 7}));
  std::vector<std::string> labels;
  for (const PeekedMessage& message : PeekQueue(path_, false)) {
    labels.push_back(message.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second"}));
}

TEST_F(QueueBroker, AKeptConnectionThatBrokeWhileIdleIsNotUsedAgain) {
  TcpProxy proxy(BrokerPort());
  const std::string proxied = Through(proxy, path_);
  // A queue opened and closed per message, as the submission library does.
  for (int i = 0; i < 20; ++i) {
    auto sender = QueuePath(proxied).Open(Access::Send);
    sender->Send({"m" + std::to_string(i), "", 3});
    sender->Close();
  }
  // The broker went away and came back while no queue was open.
  proxy.Cut();
  std::this_thread::sleep_for(milliseconds(100));
  auto sender = QueuePath(proxied).Open(Access::Send);
  EXPECT_NO_THROW(sender->Send({"after", "", 3}));
  EXPECT_EQ(PeekQueue(path_, false).size(), 21u);
}

TEST_F(QueueBroker, TlsQueuesTrustOnlyACertificateTheyCanCheck) {
  const char* tls = std::getenv("QUILLPOST_TEST_AMQPS");
  const char* ca = std::getenv("QUILLPOST_TEST_AMQP_CA");
  if (tls == nullptr || ca == nullptr) {
    GTEST_SKIP() << "QUILLPOST_TEST_AMQPS is not set: the test broker has no TLS listener";
  }
  const std::string path = std::string(tls) + "/" + ParseBrokerQueuePath(path_).queue;
  ::unsetenv("QUILLPOST_AMQP_CA_FILE");
  try {
    QueuePath(path).Open(Access::Send);
    ADD_FAILURE() << "trusted a certificate of an unknown authority";
  } catch (const QueueError& error) {
    EXPECT_EQ(std::string(error.what()).find("guest"), std::string::npos) << error.what();
  }

  ::setenv("QUILLPOST_AMQP_CA_FILE", ca, 1);
  auto receiver = QueuePath(path).Open(Access::Receive);
  Counter counter;
  receiver->EnableNotification(counter);
  QueuePath(path).Open(Access::Send)->Send({"secure", std::string(100000, 's'), 7});
  const bool reported = LoopUntilReported(*receiver, counter, milliseconds(5000));
  ::unsetenv("QUILLPOST_AMQP_CA_FILE");
  ASSERT_TRUE(reported);
  auto message = receiver->Receive(milliseconds(0));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Label(), "secure");
  EXPECT_EQ(message->Body().size(), 100000u);
  message->Finish();
}

}  // namespace
}  // namespace quillpost::queue
