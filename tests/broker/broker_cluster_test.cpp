// A three-node cluster loses the node that leads the inbound quorum queue
// (SIGKILL) while applications send through every node and two relays
// deliver. Needs scripts/broker-start.sh --nodes 3; kills and restarts a
// node, so nothing else may run meanwhile.

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "broker_end_to_end.h"

namespace quillpost::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Node {
  std::string folder, name;
  int amqpPort = 0, httpPort = 0;
};

class BrokerCluster : public BrokerEndToEnd {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("QUILLPOST_TEST_BROKER_DIR");
    std::ifstream list(std::string(folder == nullptr ? "" : folder) + "/nodes");
    for (Node node; list >> node.folder >> node.name >> node.amqpPort >> node.httpPort;) {
      nodes_.push_back(node);
    }
    if (nodes_.size() < 3) {
      GTEST_SKIP() << "QUILLPOST_TEST_BROKER_DIR holds no cluster of three nodes";
    }
    BrokerEndToEnd::SetUp();
    // Quorum queues, the inbound one declared through the first node, which
    // thus leads it.
    for (const std::string* path : {&inbound_, &retryA_, &retryB_, &dead_}) {
      queue::DeleteQueue(*path);
      queue::CreateQueue(path == &inbound_ ? Through(nodes_[0], Name(*path)) : *path,
                         queue::StoreAccess::Owner, queue::QueueType::Quorum);
    }
  }

  static std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  static std::string Through(const Node& node, const std::string& queue) {
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(node.amqpPort) + "/%2f/" + queue;
  }
  int NodeScript(const std::string& action, const Node& node) const {
    return RunProgram({std::string(std::getenv("QUILLPOST_SOURCE_DIR")) + "/scripts/broker-node.sh",
                       action, node.folder});
  }

  // What the management interface of any node that answers says.
  json Management(const std::string& path) const {
    for (const Node& node : nodes_) {
      std::string out;
      if (RunProgram({"/usr/bin/curl", "-sf", "-u", "guest:guest",
                      "http://127.0.0.1:" + std::to_string(node.httpPort) + path},
                     &out) == 0) {
        return json::parse(out, nullptr, false);
      }
    }
    return json();
  }

  // The node through which the relay consumes the inbound queue (the broker
  // names connections after their program and process).
  std::string InboundNodeOf(pid_t relay) const {
    const std::string wanted = "quillpost-smtp[" + std::to_string(relay) + "]";
    const json connections = Management("/api/connections?columns=name,node,user_provided_name");
    for (const json& consumer : Management("/api/consumers/%2f")) {
      if (consumer["queue"].value("name", "") != Name(inbound_) ||
          !consumer["channel_details"].is_object()) {
        continue;
      }
      for (const json& connection : connections) {
        if (connection.value("user_provided_name", "") == wanted &&
            connection.value("name", "") ==
                consumer["channel_details"].value("connection_name", "")) {
          return connection.value("node", "");
        }
      }
    }
    return {};
  }

  // Starts relays until one consumes the inbound queue through a node that
  // wanted accepts: each queue of a relay connects to a random node.
  void StartRelayOn(int smtpPort, const std::function<bool(const std::string&)>& wanted) {
    for (int attempt = 0;; ++attempt) {
      RelayProcess& relay = StartRelay(smtpPort, "relay" + std::to_string(attempt),
                                       {"--retry-interval", "1", "--max-parallel-deliveries", "1"});
      std::string node;
      WaitFor([&] { return !(node = InboundNodeOf(relay.Pid())).empty(); }, 20s);
      if (wanted(node) || attempt == 20) {
        return;
      }
      relay.Stop(SIGTERM);
      relays_.pop_back();
    }
  }

  std::vector<Node> nodes_;
};

TEST_F(BrokerCluster, LosingTheLeadingNodeLosesNoConfirmedMail) {
  const Node& victim = nodes_[0];
  ASSERT_EQ(Management("/api/queues/%2f/" + Name(inbound_)).value("leader", ""), victim.name);
  peer::SmtpPeer smtpA;
  peer::SmtpPeer smtpB;
  StartRelayOn(smtpA.Port(), [&](const std::string& node) { return node == victim.name; });
  StartRelayOn(smtpB.Port(), [&](const std::string& n) { return !n.empty() && n != victim.name; });

  // Three applications, each naming the nodes from another one first.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::set<std::string> confirmed;
  std::vector<std::pair<Clock::time_point, std::string>> refusals;
  std::vector<std::thread> applications;
  for (std::size_t app = 0; app < nodes_.size(); ++app) {
    std::string hosts;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      hosts += (i == 0 ? "127.0.0.1:" : ",127.0.0.1:") +
               std::to_string(nodes_[(app + i) % nodes_.size()].amqpPort);
    }
    applications.emplace_back(
        [&, app, path = "amqp://guest:guest@" + hosts + "/%2f/" + Name(inbound_)] {
          for (int i = 0; !stop; ++i) {
            const std::string subject = "App " + std::to_string(app) + " mail " + std::to_string(i);
            std::string failure;
            const bool ok = SubmitTo(path, subject, &failure) == "OK";
            const std::lock_guard lock(mutex);
            if (ok) {
              confirmed.insert(subject);
            } else {
              refusals.emplace_back(Clock::now(), failure);
            }
            std::this_thread::sleep_for(20ms);
          }
        });
  }
  ASSERT_TRUE(
      WaitFor([&] { return smtpA.Messages().size() + smtpB.Messages().size() >= 60; }, 60s));

  // Retries that come due while the cluster elects a leader: they wait in a
  // quorum wait queue, and must reach the retry queue all the same.
  const std::string staging = inbound_ + "-staging";
  queue::CreateQueue(staging, queue::StoreAccess::Owner, queue::QueueType::Quorum);
  for (int i = 0; i < 20; ++i) {
    if (SubmitTo(staging, "Delayed " + std::to_string(i)) == "OK") {
      const std::lock_guard lock(mutex);
      confirmed.insert("Delayed " + std::to_string(i));
    }
  }
  // Moved through the node to be lost, which thus leads the wait queue.
  for (auto receiver =
           queue::QueuePath(Through(victim, Name(staging))).Open(queue::Access::Receive);
       auto request = receiver->Receive(0ms);) {
    queue::Message retry{"Quillpost-Retry:3", request->Body(), 7};
    retry.notBefore = std::chrono::system_clock::now() + 2s;
    request->FinishAndSend(Through(victim, Name(retryA_)), retry);
  }
  queue::DeleteQueue(staging);

  const Clock::time_point killed = Clock::now();
  ASSERT_EQ(NodeScript("kill", victim), 0);
  const std::size_t atKillA = smtpA.Messages().size();
  const std::size_t atKillB = smtpB.Messages().size();
  EXPECT_TRUE(WaitFor(
      [&] {
        return smtpA.Messages().size() >= atKillA + 20 && smtpB.Messages().size() >= atKillB + 20;
      },
      90s))
      << "relay A delivered " << smtpA.Messages().size() - atKillA << ", B "
      << smtpB.Messages().size() - atKillB << " after the kill";
  ASSERT_EQ(NodeScript("start", victim), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const json online =
            Management("/api/queues/%2f/" + Name(inbound_)).value("online", json::array());
        return std::find(online.begin(), online.end(), victim.name) != online.end();
      },
      60s))
      << "the node did not rejoin the queue";
  stop = true;
  for (std::thread& application : applications) {
    application.join();
  }

  std::map<std::string, int> delivered;
  const auto allDelivered = [&] {
    delivered = Subjects(smtpA);
    for (const auto& [subject, count] : Subjects(smtpB)) {
      delivered[subject] += count;
    }
    return std::all_of(confirmed.begin(), confirmed.end(),
                       [&](const std::string& subject) { return delivered.count(subject) != 0; });
  };
  if (!WaitFor(allDelivered, 120s)) {
    for (const std::string& subject : confirmed) {
      EXPECT_NE(delivered.count(subject), 0u) << subject << " was not delivered";
    }
    for (const std::string* path : {&inbound_, &retryA_, &retryB_, &dead_}) {
      std::printf("%s: %zu waiting\n", Name(*path).c_str(), Waiting(*path));
    }
    // Where the broker thinks a missing mail is: held unacknowledged by a
    // channel, or gone.
    std::printf("inbound queue: %s\nchannels: %s\n",
                Management("/api/queues/%2f/" + Name(inbound_) +
                           "?columns=messages,messages_ready,messages_unacknowledged,consumers,"
                           "leader,online")
                    .dump()
                    .c_str(),
                Management("/api/channels?columns=name,node,messages_unacknowledged,"
                           "consumer_count,connection_details.user_provided_name")
                    .dump()
                    .c_str());
    for (const auto& relay : relays_) {
      std::printf("relay %d: %s\n", static_cast<int>(relay->Pid()), relay->ErrorOutput().c_str());
    }
    FAIL() << ReadFile(logFile_);
  }
  std::this_thread::sleep_for(Patience(500ms));
  allDelivered();
  // Each relay has at most one mail in hand; the one that loses its node may
  // send it twice, and so may the other, if its acknowledgement is lost.
  EXPECT_LE(Duplicates(delivered), 2);
  for (const auto& [at, why] : refusals) {
    EXPECT_TRUE(at >= killed && at - killed <= 30s) << why;
    EXPECT_NE(why.find("broker amqp://127.0.0.1:"), std::string::npos) << why;
  }
  for (const auto& relay : relays_) {
    EXPECT_TRUE(relay->Running());
  }
  std::printf(
      "answered OK %zu (20 of them retries), refused %zu, the last %.1f s after the "
      "kill; delivered %zu (relay A %zu, relay B %zu), duplicates %d\n",
      confirmed.size(), refusals.size(),
      refusals.empty() ? 0.0
                       : std::chrono::duration<double>(refusals.back().first - killed).count(),
      delivered.size(), smtpA.Messages().size(), smtpB.Messages().size(), Duplicates(delivered));
  if (!refusals.empty()) {
    std::printf("first refusal: %s\nlast refusal: %s\n", refusals.front().second.c_str(),
                refusals.back().second.c_str());
  }
}

}  // namespace
}  // namespace quillpost::relay::testing
