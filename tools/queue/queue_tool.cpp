#include "queue_tool.h"

#include <charconv>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <stdexcept>

#include "activitylog/log_entry.h"
#include "cli/shown_argument.h"
#include "message_times.h"
#include "queue/admin/queue_admin.h"
#include "queue/path_name.h"
#include "queue/queue.h"

namespace quillpost::queue {
namespace {

constexpr const char* kUsage = R"(usage: quillpost-queue [--store STORE] COMMAND [ARGUMENTS]

Administers message queues.

Commands:
  create [--group] QUEUE...         create queues (and their store when it is new;
                                    --group lets the owner's group use a new store)
  delete QUEUE...                   delete queues with every message on them
  list                              every queue of the store, with the number of
                                    messages waiting and in hand
  peek [--bodies] [--limit N] QUEUE the messages of a queue in receive order:
                                    priority, size, state, label (and body)
  purge QUEUE                       remove every waiting message of a queue
  move FROM TO                      move every waiting message of FROM to the end of
                                    TO, in one step (re-injecting failed mail)

QUEUE is a queue path name: a plain name (letters, digits, _ - .) for a queue of
the store, file:///store-folder/queue-name, or a queue on a broker:
amqp://user:password@host:port/vhost/queue-name (amqps:// for TLS; the default
virtual host is written %2f). On a broker, peek shows waiting messages only,
and list needs the broker's management interface (see docs/queues.md).

Options:
  --store STORE   the store for plain names and for list: a folder, a file://
                  URL, or a broker's amqp://user:password@host:port/vhost.
                  Default: $QUILLPOST_STORE, else $XDG_DATA_HOME/quillpost,
                  else ~/.local/share/quillpost.
  -h, --help      show this text
  --version       show the version (as the only argument)
)";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  std::string store;
  std::string command;
  std::vector<std::string> operands;
  bool group = false;
  bool bodies = false;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool help = false;
};

std::size_t ParseLimit(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw UsageError("--limit needs a whole number, not '" + text + "'");
  }
  return value;
}

CommandLine Parse(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) {
        throw UsageError(argument + " needs a value");
      }
      return arguments[++i];
    };
    if (argument == "-h" || argument == "--help") {
      line.help = true;
    } else if (argument == "--store") {
      line.store = value();
    } else if (argument == "--group" && line.command == "create") {
      line.group = true;
    } else if (argument == "--bodies" && line.command == "peek") {
      line.bodies = true;
    } else if (argument == "--limit" && line.command == "peek") {
      line.limit = ParseLimit(value());
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw UsageError("unknown option " + cli::ShownArgument(argument));
    } else if (line.command.empty()) {
      line.command = argument;
    } else {
      line.operands.push_back(argument);
    }
  }
  return line;
}

// A plain name belongs to the chosen store; anything else is a full path name.
std::string PathFor(const CommandLine& line, const std::string& queue) {
  if (line.store.empty() || !IsValidQueueName(queue)) {
    return queue;
  }
  return QueuePathIn(line.store, queue);
}

// Names, labels and bodies come from whoever could write to the queue: shown
// escaped as the activity log shows them, so that no line break or terminal
// control sequence in them reaches the administrator's terminal.
std::string Shown(const std::string& text) {
  return activitylog::EscapeForLog(text);
}

void Expect(const CommandLine& line, std::size_t least, std::size_t most) {
  if (line.operands.size() < least || line.operands.size() > most) {
    throw UsageError("wrong number of arguments for " + line.command);
  }
}

int Run(const CommandLine& line, std::ostream& out) {
  if (line.command == "create") {
    Expect(line, 1, std::numeric_limits<std::size_t>::max());
    for (const std::string& queue : line.operands) {
      const bool created =
          CreateQueue(PathFor(line, queue), line.group ? StoreAccess::Group : StoreAccess::Owner);
      out << (created ? "created " : "already exists: ") << RedactPathName(queue) << '\n';
    }
  } else if (line.command == "delete") {
    Expect(line, 1, std::numeric_limits<std::size_t>::max());
    for (const std::string& queue : line.operands) {
      DeleteQueue(PathFor(line, queue));
      out << "deleted " << RedactPathName(queue) << '\n';
    }
  } else if (line.command == "list") {
    Expect(line, 0, 0);
    out << std::left << std::setw(32) << "QUEUE" << std::right << std::setw(10) << "WAITING"
        << std::setw(10) << "IN HAND" << '\n';
    for (const QueueInfo& queue : ListQueues(line.store)) {
      out << std::left << std::setw(32) << Shown(queue.name) << std::right << std::setw(10)
          << queue.waiting << std::setw(10) << queue.inHand << '\n';
    }
  } else if (line.command == "peek") {
    Expect(line, 1, 1);
    const std::vector<PeekedMessage> messages =
        PeekQueue(PathFor(line, line.operands[0]), line.bodies, line.limit);
    out << std::right << std::setw(6) << "#" << std::setw(5) << "PRI" << std::setw(10) << "SIZE"
        << "  " << std::left << std::setw(9) << "STATE"
        << "LABEL\n";
    std::size_t number = 0;
    for (const PeekedMessage& message : messages) {
      out << std::right << std::setw(6) << ++number << std::setw(5) << message.priority
          << std::setw(10) << message.size << "  " << std::left << std::setw(9)
          << (message.inHand ? "in hand" : "waiting") << Shown(message.label) << '\n';
      WriteMessageTimes(out, message);
      if (line.bodies) {
        out << Shown(message.body) << "\n\n";
      }
    }
  } else if (line.command == "purge") {
    Expect(line, 1, 1);
    out << "removed " << PurgeQueue(PathFor(line, line.operands[0])) << " waiting messages\n";
  } else if (line.command == "move") {
    Expect(line, 2, 2);
    out << "moved "
        << MoveMessages(PathFor(line, line.operands[0]), PathFor(line, line.operands[1]))
        << " messages\n";
  } else if (line.command.empty()) {
    throw UsageError("no command given");
  } else {
    throw UsageError("unknown command '" + line.command + "'");
  }
  return 0;
}

}  // namespace

int RunQueueTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  try {
    const CommandLine line = Parse(arguments);
    if (line.help) {
      out << kUsage;
      return 0;
    }
    return Run(line, out);
  } catch (const UsageError& error) {
    err << "quillpost-queue: " << error.what() << "\n(see quillpost-queue --help)\n";
    return 2;
  } catch (const QueueError& error) {
    err << "quillpost-queue: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace quillpost::queue
