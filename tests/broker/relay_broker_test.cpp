// Relays that share the queues of one broker: every mail goes out once, and a
// relay killed in the middle of its work loses nothing.

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "broker_end_to_end.h"

namespace quillpost::relay::testing {
namespace {

TEST_F(BrokerEndToEnd, TwoRelaysShareTheStreamAndDeliverEachMailOnce) {
  constexpr int kMails = 100;
  peer::SmtpPeer smtp;
  StartRelay(smtp.Port(), "first");
  StartRelay(smtp.Port(), "second");
  for (int i = 0; i < kMails; ++i) {
    ASSERT_EQ(Submit(SubjectOf(i)), "OK");
  }
  ASSERT_TRUE(WaitFor([&] { return smtp.Messages().size() >= kMails; }, 60s))
      << smtp.Messages().size();
  std::this_thread::sleep_for(Patience(300ms));
  const auto subjects = Subjects(smtp);
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMails));
  EXPECT_EQ(Duplicates(subjects), 0);
  EXPECT_EQ(Waiting(inbound_), 0u);
  EXPECT_EQ(CountLog("Unable to receive from queue"), 0u);
}

TEST_F(BrokerEndToEnd, ARelayKilledMidStreamLosesNothing) {
  constexpr int kMails = 150;
  peer::SmtpPeer smtp;
  // One mail at a time, so that one mail at most is in hand at the kill.
  const std::vector<std::string> oneAtATime = {"--max-parallel-deliveries", "1"};
  RelayProcess& victim = StartRelay(smtp.Port(), "victim", oneAtATime);
  std::thread submitter([this] {
    for (int i = 0; i < kMails; ++i) {
      EXPECT_EQ(Submit(SubjectOf(i)), "OK");
    }
  });
  ASSERT_TRUE(WaitFor([&] { return smtp.Messages().size() >= 30; }, 60s));
  victim.Stop(SIGKILL);
  const std::size_t beforeKill = smtp.Messages().size();
  StartRelay(smtp.Port(), "survivor", oneAtATime);
  submitter.join();

  ASSERT_TRUE(WaitFor([&] { return Subjects(smtp).size() == kMails; }, 60s))
      << Subjects(smtp).size();
  std::this_thread::sleep_for(Patience(300ms));
  // Only the mail in hand at the kill can go out twice: the server had it
  // before the relay could acknowledge it.
  EXPECT_LE(Duplicates(Subjects(smtp)), 1);
  EXPECT_EQ(Waiting(inbound_), 0u);
  std::printf("delivered before the kill: %zu\n", beforeKill);
}

TEST_F(BrokerEndToEnd, TheRelayLogsBrokerQueuesWithoutTheirCredentials) {
  // A request that cannot be dispatched goes to the dead-letter queue with a
  // log line naming the queue it came from.
  queue::QueuePath(retryA_).Open(queue::Access::Send)->Send({"Quillpost-Retry:3", "<x/>", 7});
  StartRelay(FreePort(), "relay");
  const std::string undispatchable = "Request cannot be dispatched; moved to dead-letter queue";
  ASSERT_TRUE(WaitFor([&] { return CountLog(undispatchable) == 1; })) << ReadFile(logFile_);
  EXPECT_EQ(Waiting(dead_), 1u);
  for (const auto& [message, data] : ReadLog(logFile_)) {
    EXPECT_EQ(data.find("guest"), std::string::npos) << message << " - " << data;
    if (message == undispatchable) {
      EXPECT_NE(data.find("Queue=amqp://127.0.0.1:"), std::string::npos) << data;
    }
  }
  EXPECT_EQ(relays_.back()->ErrorOutput().find("guest"), std::string::npos);
}

TEST_F(BrokerEndToEnd, SendsFromManyThreadsAreEachConfirmedForThemselves) {
  // Pipelined on one connection: each answer is its own message's confirm,
  // and sends to a missing queue fail alone among them, wherever their
  // returns fall among the confirms.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  constexpr int kEveryMissing = 5;
  std::atomic<int> answeredOk{0};
  std::atomic<int> missingRefused{0};
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    senders.emplace_back([&, thread] {
      for (int i = 0; i < kEach; ++i) {
        const std::string subject = SubjectOf(thread * kEach + i);
        if ((thread + i) % kEveryMissing == 0) {
          missingRefused += SubmitTo(inbound_ + "-missing", subject) ==
                                    "ERR - Internal error sending message to MSMQ"
                                ? 1
                                : 0;
        } else {
          answeredOk += Submit(subject) == "OK" ? 1 : 0;
        }
      }
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  constexpr int kMissing = kThreads * kEach / kEveryMissing;
  EXPECT_EQ(missingRefused.load(), kMissing);
  EXPECT_EQ(answeredOk.load(), kThreads * kEach - kMissing);
  EXPECT_TRUE(WaitFor([&] { return Waiting(inbound_) == kThreads * kEach - kMissing; }))
      << Waiting(inbound_);
}

TEST(BrokerSubmission, ADeadBrokerAnswersTheInternalErrorText) {
  Submission submission;
  submission.Initialise();
  submission.SetFrom("ann@example.org", "Ann Lee");
  submission.AddRecipient("bob@example.org");
  submission.SetSubject("Nobody listens");
  submission.SetBody("Hello");
  const std::string queue =
      "amqp://guest:guest@127.0.0.1:" + std::to_string(FreePort()) + "/%2f/kvr_mailer";
  EXPECT_EQ(std::string(submission.Send(queue)), "ERR - Internal error sending message to MSMQ");
}

}  // namespace
}  // namespace quillpost::relay::testing
