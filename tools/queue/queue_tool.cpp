#include "queue_tool.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <stdexcept>

#include "activitylog/log_entry.h"
#include "cli/shown_argument.h"
#include "message_json.h"
#include "message_report.h"
#include "message_times.h"
#include "progress_line.h"
#include "queue/admin/queue_admin.h"
#include "queue/message_name.h"
#include "queue/path_name.h"
#include "queue/queue.h"
#include "relay_id_lookup.h"
#include "request_summary.h"

namespace quillpost::queue {
namespace {

constexpr const char* kUsage = R"(usage: quillpost-queue [--store STORE] COMMAND [ARGUMENTS]

Administers message queues and the messages on them.

Commands on queues:
  create [--group] [--type TYPE] QUEUE...
                                    create queues (and their store when it is new;
                                    --group lets the owner's group use a new store;
                                    --type quorum makes replicated queues on a
                                    broker's cluster, classic is the default)
  delete QUEUE...                   delete queues with every message on them
  list [--json]                     the store, and every queue of it with the number
                                    of messages waiting and in hand
  peek [--bodies] [--limit N] [--json] QUEUE
                                    the messages of a queue in receive order:
                                    id, priority, size, state, label (and body)
  purge QUEUE                       remove every waiting message of a queue
  move FROM TO                      move every waiting message of FROM to the end of
                                    TO, in one step (re-injecting failed mail)

Commands on single messages of the store (ID as peek and mailq show it, or
the relay's id of the request, as its log lines show it: Id=16 hex digits):
  show [--json] ID                  queue, label, priority, age, tries left, next
                                    try, sender, recipients, subject, attachments
                                    and last failure of a message
  retry ID [QUEUE]                  send a waiting message back to the relay's
                                    inbound queue (QUEUE, default kvr_mailer) as a
                                    new request, due at once
  remove ID...                      remove waiting messages
  move ID QUEUE                     move a waiting message to the end of QUEUE
  mailq                             every message of the store, as mailq lists
                                    them (also when run as mailq)

An id names one message of its store for as long as it exists: it stays the
same when the relay moves the message between its queues (retries, deferral,
the dead-letter queue) and is never given to another message. A message in
hand (a relay is working on it) cannot be removed or moved.

QUEUE is a queue path name: a plain name (letters, digits, _ - .) for a queue of
the store, file:///store-folder/queue-name, or a queue on a broker:
amqp://user:password@host:port/vhost/queue-name (amqps:// for TLS; the default
virtual host is written %2f). On a broker, peek shows waiting messages only,
and list and the commands on single messages need the broker's management
interface (see docs/queues.md). A queue named like an id is moved whole with
its full path name.

Options:
  --store STORE   the store for plain names, list, mailq and ids: a folder, a
                  file:// URL, or a broker's amqp://user:password@host:port/vhost.
                  Default: $QUILLPOST_QUEUE_STORE (the same forms),
                  else $QUILLPOST_STORE, else $XDG_DATA_HOME/quillpost,
                  else ~/.local/share/quillpost.
  --json          (list, peek, show) one JSON document for monitoring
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
  QueueType type = QueueType::Classic;
  bool bodies = false;
  bool json = false;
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

QueueType ParseType(const std::string& text) {
  if (text == "classic") {
    return QueueType::Classic;
  }
  if (text == "quorum") {
    return QueueType::Quorum;
  }
  throw UsageError("--type is classic or quorum, not '" + text + "'");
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
    } else if (argument == "--type" && line.command == "create") {
      line.type = ParseType(value());
    } else if (argument == "--bodies" && line.command == "peek") {
      line.bodies = true;
    } else if (argument == "--json" &&
               (line.command == "list" || line.command == "peek" || line.command == "show")) {
      line.json = true;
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
  // A store that names a broker may hold its password, which a command line
  // shows to every user of the machine and the environment does not.
  if (const char* store = std::getenv("QUILLPOST_QUEUE_STORE");
      line.store.empty() && store != nullptr) {
    line.store = store;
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

// The message that given names: its id, or the relay's id of its request
// (as the relay's log lines show it). Text that names two messages, one by
// each, names neither: the command refuses rather than guess.
std::string MessageId(const CommandLine& line, const std::string& given) {
  if (!LooksLikeMessageName(given)) {
    return given;
  }
  std::vector<std::string> ids = FindByRelayId(line.store, given);
  if (std::all_of(given.begin(), given.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::find(ids.begin(), ids.end(), given) == ids.end() && FindMessage(line.store, given)) {
    ids.push_back(given);
  }
  if (ids.size() > 1) {
    std::string list;
    for (const std::string& id : ids) {
      list += (list.empty() ? "" : ", ") + id;
    }
    throw UsageError("'" + given + "' names more than one message (ids " + list +
                     "); give the id of the one you mean");
  }
  return ids.empty() ? given : ids.front();
}

// An id as a store gives them (a number) or a broker (24 hex digits), or the
// relay's id of a request (16 hex digits).
bool IsId(const std::string& operand) {
  if (LooksLikeMessageName(operand)) {
    return true;
  }
  const auto all = [&operand](auto test) {
    return !operand.empty() && std::all_of(operand.begin(), operand.end(), test);
  };
  return all([](char c) { return c >= '0' && c <= '9'; }) ||
         (operand.size() == 24 &&
          all([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

void List(const CommandLine& line, std::ostream& out) {
  Expect(line, 0, 0);
  const std::string store = DescribeStore(line.store);
  const std::vector<QueueInfo> queues = ListQueues(line.store);
  if (line.json) {
    out << ListJson(store, queues);
    return;
  }
  out << "store " << Shown(store) << '\n'
      << std::left << std::setw(32) << "QUEUE" << std::right << std::setw(10) << "WAITING"
      << std::setw(10) << "IN HAND" << '\n';
  for (const QueueInfo& queue : queues) {
    out << std::left << std::setw(32) << Shown(queue.name) << std::right << std::setw(10)
        << queue.waiting << std::setw(10) << queue.inHand << '\n';
  }
}

void Peek(const CommandLine& line, std::ostream& out) {
  Expect(line, 1, 1);
  const std::vector<PeekedMessage> messages =
      PeekQueue(PathFor(line, line.operands[0]), line.bodies, line.limit);
  if (line.json) {
    out << PeekJson(RedactPathName(line.operands[0]), messages, line.bodies);
    return;
  }
  // A store's ids are short numbers, a broker's 24 hex digits.
  int idWidth = 6;
  for (const PeekedMessage& message : messages) {
    idWidth = std::max(idWidth, static_cast<int>(message.id.size()));
  }
  out << std::right << std::setw(idWidth) << "ID" << std::setw(5) << "PRI" << std::setw(10)
      << "SIZE"
      << "  " << std::left << std::setw(9) << "STATE"
      << "LABEL\n";
  for (const PeekedMessage& message : messages) {
    out << std::right << std::setw(idWidth) << (message.id.empty() ? "-" : message.id)
        << std::setw(5) << message.priority << std::setw(10) << message.size << "  " << std::left
        << std::setw(9) << (message.inHand ? "in hand" : "waiting") << Shown(message.label) << '\n';
    WriteMessageTimes(out, message);
    if (line.bodies) {
      out << (message.bodyLeftOut
                  ? "(not read: larger than " + std::to_string(kMaxReceivedBodyBytes) + " bytes)"
                  : Shown(message.body))
          << "\n\n";
    }
  }
}

void Show(const CommandLine& line, std::ostream& out) {
  Expect(line, 1, 1);
  const std::optional<LocatedMessage> found =
      FindMessage(line.store, MessageId(line, line.operands[0]));
  if (!found) {
    throw NoSuchMessage("there is no message " + Shown(line.operands[0]) + " in the store");
  }
  if (line.json) {
    out << ShowJson(*found);
  } else {
    WriteMessageReport(out, *found);
  }
}

void MoveCommand(const CommandLine& line, std::ostream& out, ProgressLine& progress) {
  Expect(line, 2, 2);
  if (IsId(line.operands[0])) {
    const std::string id = MessageId(line, line.operands[0]);
    MoveMessage(line.store, id, line.operands[1]);
    out << "moved message " << id << " to " << Shown(line.operands[1]) << '\n';
    return;
  }
  const std::size_t moved = MoveMessages(
      PathFor(line, line.operands[0]), PathFor(line, line.operands[1]),
      [&progress](std::size_t done, std::size_t total) { progress.Update(done, total); });
  out << "moved " << moved << " messages\n";
}

int Run(const CommandLine& line, std::ostream& out, std::ostream& err, bool terminal) {
  if (line.command == "create") {
    Expect(line, 1, std::numeric_limits<std::size_t>::max());
    for (const std::string& queue : line.operands) {
      const bool created = CreateQueue(
          PathFor(line, queue), line.group ? StoreAccess::Group : StoreAccess::Owner, line.type);
      out << (created ? "created " : "already exists: ") << RedactPathName(queue) << '\n';
    }
  } else if (line.command == "delete") {
    Expect(line, 1, std::numeric_limits<std::size_t>::max());
    for (const std::string& queue : line.operands) {
      DeleteQueue(PathFor(line, queue));
      out << "deleted " << RedactPathName(queue) << '\n';
    }
  } else if (line.command == "list") {
    List(line, out);
  } else if (line.command == "peek") {
    Peek(line, out);
  } else if (line.command == "show") {
    Show(line, out);
  } else if (line.command == "mailq") {
    Expect(line, 0, 0);
    DescribeStore(line.store);  // a missing store is an error, not an empty queue
    WriteMailq(out, line.store);
  } else if (line.command == "retry") {
    Expect(line, 1, 2);
    const std::string inbound =
        line.operands.size() == 2 ? line.operands[1] : std::string(kRelayInboundQueue);
    const std::string id = MessageId(line, line.operands[0]);
    MoveMessage(line.store, id, inbound, {std::string(kNewRequestLabel), true});
    out << "message " << id << " is due again on " << Shown(inbound) << '\n';
  } else if (line.command == "remove") {
    Expect(line, 1, std::numeric_limits<std::size_t>::max());
    for (const std::string& given : line.operands) {
      const std::string id = MessageId(line, given);
      RemoveMessage(line.store, id);
      out << "removed message " << id << '\n';
    }
  } else if (line.command == "purge") {
    Expect(line, 1, 1);
    ProgressLine progress(err, terminal, "purging");
    const std::size_t purged = PurgeQueue(
        PathFor(line, line.operands[0]),
        [&progress](std::size_t done, std::size_t total) { progress.Update(done, total); });
    out << "removed " << purged << " waiting messages\n";
  } else if (line.command == "move") {
    ProgressLine progress(err, terminal, "moving");
    MoveCommand(line, out, progress);
  } else if (line.command.empty()) {
    throw UsageError("no command given");
  } else {
    throw UsageError("unknown command '" + line.command + "'");
  }
  return 0;
}

}  // namespace

int RunQueueTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 bool terminal) {
  try {
    const CommandLine line = Parse(arguments);
    if (line.help) {
      out << kUsage;
      return 0;
    }
    return Run(line, out, err, terminal);
  } catch (const UsageError& error) {
    err << "quillpost-queue: " << error.what() << "\n(see quillpost-queue --help)\n";
    return 2;
  } catch (const QueueError& error) {
    err << "quillpost-queue: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace quillpost::queue
