#pragma once

// Broker path names: amqp://user:password@host:port/vhost/queue (amqps:// for
// TLS). The user and password are credentials: they are never part of an error
// text or log line; Display() gives the form that may be shown.
//
// A cluster is named by the nodes a client may reach it through, separated by
// commas, each with its own port or the default one:
// amqp://user@host1:5672,host2,host3:5673/vhost/queue.

#include <cstddef>
#include <string>
#include <vector>

#include "queue/queue.h"  // RedactPathName

namespace quillpost::queue {

struct BrokerNode {
  std::string host;
  int port = 0;

  // host:port, an IPv6 address in brackets.
  std::string Display() const;
  bool operator==(const BrokerNode&) const = default;
};

struct BrokerAddress {
  bool tls = false;
  std::vector<BrokerNode> nodes;  // at least one
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost;

  // amqp://host:port,host:port/vhost, without credentials.
  std::string Display() const;
  // amqp://host:port/vhost of one of the nodes, without credentials.
  std::string DisplayNode(std::size_t node) const;
  // The same nodes (in any order), virtual host and user: one connection can
  // reach both.
  bool SameBroker(const BrokerAddress& other) const;
};

struct BrokerQueueName {
  BrokerAddress broker;
  std::string queue;

  // amqp://host:port/vhost/queue, without credentials.
  std::string Display() const;
};

// Throws QueueError naming what is wrong (never quoting the credentials).
BrokerQueueName ParseBrokerQueuePath(const std::string& pathName);
// A broker and virtual host without a queue: amqp://user:pw@host:port/vhost.
BrokerAddress ParseBrokerStoreName(const std::string& storeName);

}  // namespace quillpost::queue
