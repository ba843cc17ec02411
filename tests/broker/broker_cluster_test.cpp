// A three-node cluster loses the node that leads the inbound quorum queue
// (SIGKILL) while applications send to every node and two relays deliver:
// every send answered "OK" is delivered, duplicates come only from mails in
// hand, sends fail only while a new leader is elected, both relays go on,
// and the node rejoins when started again. Needs scripts/broker-start.sh
// --nodes 3; restarts a node, so nothing else may run meanwhile.

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker_end_to_end.h"

namespace quillpost::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Node {
  std::string folder;
  std::string name;  // the Erlang node name
  int amqpPort = 0;
  int httpPort = 0;
};

std::string EnvValue(const std::string& folder, const std::string& key) {
  std::ifstream in(folder + "/broker.env");
  const std::string prefix = "export " + key + "='";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
  }
  return {};
}

// The nodes that scripts/broker-start.sh --nodes started.
std::vector<Node> ClusterNodes() {
  std::vector<Node> nodes;
  const char* folder = std::getenv("QUILLPOST_TEST_BROKER_DIR");
  std::ifstream list(std::string(folder == nullptr ? "" : folder) + "/nodes");
  for (std::string line; std::getline(list, line);) {
    Node node{line, EnvValue(line, "RABBITMQ_NODENAME")};
    std::istringstream ports(EnvValue(line, "QUILLPOST_BROKER_PORTS"));
    ports >> node.amqpPort >> node.httpPort;
    nodes.push_back(node);
  }
  return nodes;
}

int NodeScript(const std::string& action, const Node& node) {
  const char* source = std::getenv("QUILLPOST_SOURCE_DIR");
  return RunProgram({std::string(source) + "/scripts/broker-node.sh", action, node.folder});
}

class BrokerCluster : public BrokerEndToEnd {
 protected:
  void SetUp() override {
    nodes_ = ClusterNodes();
    if (nodes_.size() < 3) {
      GTEST_SKIP() << "QUILLPOST_TEST_BROKER_DIR holds no cluster of three nodes";
    }
    BrokerEndToEnd::SetUp();
    // Quorum queues whatever the suite runs on; the inbound one declared
    // through the first node, which thus leads it.
    for (const std::string* path : {&inbound_, &retryA_, &retryB_, &dead_}) {
      queue::DeleteQueue(*path);
      const std::string name = path->substr(path->rfind('/') + 1);
      queue::CreateQueue(path == &inbound_ ? Through(nodes_[0], name) : *path,
                         queue::StoreAccess::Owner, queue::QueueType::Quorum);
    }
  }

  static std::string Through(const Node& node, const std::string& queue) {
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(node.amqpPort) + "/%2f/" + queue;
  }

  // A reading of the management interface of any node that answers.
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

  std::string QueueName() const { return inbound_.substr(inbound_.rfind('/') + 1); }

  // The node whose connection carries the relay's consumer of the inbound
  // queue (connections are named after their program and process).
  std::string InboundNodeOf(pid_t relay) const {
    const std::string wanted = "quillpost-smtp[" + std::to_string(relay) + "]";
    const json connections = Management("/api/connections?columns=name,node,user_provided_name");
    const json consumers = Management("/api/consumers/%2f");
    for (const json& consumer : consumers) {
      if (consumer.value("queue", json()).value("name", "") != QueueName() ||
          !consumer["channel_details"].is_object()) {
        continue;
      }
      for (const json& connection : connections) {
        if (connection.value("name", "") ==
                consumer["channel_details"].value("connection_name", "") &&
            connection.value("user_provided_name", "") == wanted) {
          return connection.value("node", "");
        }
      }
    }
    return {};
  }

  // Starts relays until one takes the inbound queue through a node that
  // wanted says yes to (each queue connects to a random node).
  RelayProcess& StartRelayOn(int smtpPort, const std::string& name,
                             const std::function<bool(const std::string&)>& wanted) {
    for (int attempt = 0;; ++attempt) {
      RelayProcess& relay =
          StartRelay(smtpPort, name, {"--retry-interval", "1", "--max-parallel-deliveries", "1"});
      std::string node;
      WaitFor([&] { return !(node = InboundNodeOf(relay.Pid())).empty(); }, 20s);
      if (wanted(node) || attempt == 20) {
        std::printf("relay %s takes the inbound queue through %s\n", name.c_str(), node.c_str());
        return relay;
      }
      relay.Stop(SIGTERM);
      relays_.pop_back();
    }
  }

  std::vector<Node> nodes_;
};

struct Refusal {
  Clock::time_point at;
  std::string why;
};

TEST_F(BrokerCluster, LosingTheLeadingNodeLosesNoConfirmedMail) {
  const Node& victim = nodes_[0];
  ASSERT_EQ(Management("/api/queues/%2f/" + QueueName()).value("leader", ""), victim.name);
  peer::SmtpPeer smtpA;
  peer::SmtpPeer smtpB;
  StartRelayOn(smtpA.Port(), "A", [&](const std::string& node) { return node == victim.name; });
  StartRelayOn(smtpB.Port(), "B",
               [&](const std::string& node) { return !node.empty() && node != victim.name; });

  // Applications that list the nodes in three orders: three senders, each
  // starting at a random node.
  const std::string queue = QueueName();
  std::vector<std::string> paths;
  for (std::size_t first = 0; first < nodes_.size(); ++first) {
    std::string hosts;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = nodes_[(first + i) % nodes_.size()];
      hosts +=
          (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(node.amqpPort);
    }
    paths.push_back("amqp://guest:guest@" + hosts + "/%2f/" + queue);
  }
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::set<std::string> confirmed;
  std::vector<Refusal> refusals;
  std::vector<std::thread> applications;
  for (std::size_t app = 0; app < paths.size(); ++app) {
    applications.emplace_back([&, app] {
      for (int i = 0; !stop; ++i) {
        Submission submission;
        submission.Initialise();
        submission.SetFrom("ann@example.org", "Ann Lee");
        submission.AddRecipient("bob@example.org");
        const std::string subject = "App " + std::to_string(app) + " mail " + std::to_string(i);
        submission.SetSubject(subject);
        submission.SetBody("Hello");
        const bool ok = std::string(submission.Send(paths[app])) == "OK";
        const std::lock_guard lock(mutex);
        if (ok) {
          confirmed.insert(subject);
        } else {
          refusals.push_back({Clock::now(), submission.LastSendFailure()});
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  const auto delivered = [&] { return smtpA.Messages().size() + smtpB.Messages().size(); };
  ASSERT_TRUE(WaitFor([&] { return delivered() >= 60; }, 60s));

  // Retries that come due while the cluster elects a leader: they wait in
  // quorum wait queues, and must reach the retry queue all the same.
  const std::string staging = inbound_ + "-staging";
  queue::CreateQueue(staging, queue::StoreAccess::Owner, queue::QueueType::Quorum);
  constexpr int kDelayed = 20;
  std::set<std::string> delayed;
  for (int i = 0; i < kDelayed; ++i) {
    if (SubmitTo(staging, "Delayed " + std::to_string(i)) == "OK") {
      delayed.insert("Delayed " + std::to_string(i));
    }
  }
  {
    auto receiver = queue::QueuePath(staging).Open(queue::Access::Receive);
    while (auto request = receiver->Receive(0ms)) {
      queue::Message retry{"Quillpost-Retry:3", request->Body(), 7};
      retry.notBefore = std::chrono::system_clock::now() + 2s;
      request->FinishAndSend(retryA_, retry);
    }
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
      << "after the kill: A " << smtpA.Messages().size() - atKillA << ", B "
      << smtpB.Messages().size() - atKillB;
  const auto recovered = Clock::now() - killed;

  ASSERT_EQ(NodeScript("start", victim), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const json online = Management("/api/queues/%2f/" + queue).value("online", json::array());
        return std::find(online.begin(), online.end(), victim.name) != online.end();
      },
      60s))
      << "the node did not rejoin the queue";
  stop = true;
  for (std::thread& application : applications) {
    application.join();
  }

  const auto all = [&] {
    std::map<std::string, int> subjects = Subjects(smtpA);
    for (const auto& [subject, count] : Subjects(smtpB)) {
      subjects[subject] += count;
    }
    return subjects;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto subjects = all();
        const auto arrived = [&](const std::string& subject) {
          return subjects.count(subject) != 0;
        };
        return std::all_of(confirmed.begin(), confirmed.end(), arrived) &&
               std::all_of(delayed.begin(), delayed.end(), arrived);
      },
      120s))
      << "delivered " << all().size() << " of " << confirmed.size() << " confirmed";
  std::this_thread::sleep_for(Patience(500ms));
  // A relay that loses its node may have one mail in hand, the other one its
  // own: each can go out twice.
  const int duplicates = Duplicates(all());
  EXPECT_LE(duplicates, 2);
  std::set<std::string> texts;
  for (const Refusal& refusal : refusals) {
    EXPECT_GE(refusal.at, killed) << refusal.why;
    EXPECT_LE(refusal.at - killed, 30s) << refusal.why;
    EXPECT_NE(refusal.why.find("broker amqp://127.0.0.1:"), std::string::npos) << refusal.why;
    texts.insert(refusal.why);
  }
  EXPECT_EQ(delayed.size(), static_cast<std::size_t>(kDelayed));
  std::printf(
      "sends answered OK %zu, refused %zu (within %.1f s of the kill), delivered %zu "
      "(relay A %zu, relay B %zu), duplicates %d; both relays delivered 20 more %.1f s "
      "after the kill\n",
      confirmed.size(), refusals.size(),
      refusals.empty() ? 0.0 : std::chrono::duration<double>(refusals.back().at - killed).count(),
      all().size(), smtpA.Messages().size(), smtpB.Messages().size(), duplicates,
      std::chrono::duration<double>(recovered).count());
  for (const std::string& text : texts) {
    std::printf("refused: %s\n", text.c_str());
  }
  for (const auto& relay : relays_) {
    EXPECT_TRUE(relay->Running());
  }
}

}  // namespace
}  // namespace quillpost::relay::testing
