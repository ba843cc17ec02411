#pragma once

// Broker path names: amqp://user:password@host:port/vhost/queue (amqps:// for
// TLS). The user and password are credentials: they are never part of an error
// text or log line; Display() gives the form that may be shown.

#include <string>

#include "queue/queue.h"  // RedactPathName

namespace quillpost::queue {

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost;

  // amqp://host:port/vhost, without credentials.
  std::string Display() const;
  // The same broker, virtual host and user: one connection can reach both.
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
