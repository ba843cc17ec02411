// quillpost-submit run as a program, the way scripts and cron jobs run it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillpost/submission.h"
#include "run_program.h"
#include "temp_store.h"
#include "worked_example.h"

namespace quillpost {
namespace {

using testing::ProgramResult;
using testing::TempStore;

class SubmitTool : public ::testing::Test {
 protected:
  ProgramResult Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
    return testing::RunProgram(QUILLPOST_SUBMIT_PROGRAM, args, store_.Folder(), input);
  }

  static std::vector<std::string> Complete(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--from", "cron@example.org", "--name",    "Cron",
                                  "--to",   "ops@example.org",  "--subject", "Nightly run"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempStore store_;
};

TEST_F(SubmitTool, PrintWritesTheExampleDocumentAndSendsNothing) {
  TempStore::CreateQueue("kvr_mailer");
  const ProgramResult result =
      Run({"--from", "sender-address", "--name", "Sender Name", "--to", "first-recipient", "--to",
           "second-recipient", "--subject", "Monthly figures & notes", "--body",
           "See the attached figures.", "--attach", "C:\\out\\figures.xls", "--print"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, std::string(testing::kExampleDocument) + "\n");
  // The relative attachment path is worth a warning.
  EXPECT_NE(result.err.find("relative"), std::string::npos);
  EXPECT_TRUE(TempStore::Drain("kvr_mailer").empty());
}

TEST_F(SubmitTool, SendsToTheInboundQueueWithTheBodyFromStandardInput) {
  TempStore::CreateQueue("kvr_mailer");
  const std::string input = "line one\nline two & more\n";
  const ProgramResult result = Run(Complete(), &input);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "OK\n");
  const auto messages = TempStore::Drain("kvr_mailer");
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].label, "Quillpost-Inbound");
  EXPECT_EQ(messages[0].priority, 7);
  EXPECT_NE(messages[0].body.find("<BODY>line one\nline two &amp; more\n</BODY>"),
            std::string::npos)
      << messages[0].body;
}

TEST_F(SubmitTool, BodySources) {
  TempStore::CreateQueue("other");
  const auto bodyFile = store_.Folder() / "body.txt";
  std::ofstream(bodyFile) << "from a file";
  ProgramResult result = Run(Complete({"--body-file", bodyFile.string(), "--queue=other"}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  // Standard input is /dev/null here: an empty body, which is still a body.
  result = Run(Complete({"--queue", "other"}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  const auto messages = TempStore::Drain("other");
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_NE(messages[0].body.find("<BODY>from a file</BODY>"), std::string::npos);

  result = Run(Complete({"--body-file", (store_.Folder() / "missing.txt").string()}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.err.find("missing.txt"), std::string::npos);
  result = Run(Complete({"--body-file", store_.Folder().string()}));  // a folder
  EXPECT_EQ(result.exitStatus, 2);

  // Endless or oversized sources are read no further than a request can carry.
  result = Run(Complete({"--body-file", "/dev/zero"}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.err.find("too large"), std::string::npos) << result.err;
  const std::string oversized(kMaxPlainDocumentBytes + 1, 'x');
  result = Run(Complete(), &oversized);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.err.find("standard input is too large"), std::string::npos) << result.err;
  EXPECT_TRUE(TempStore::Drain("other").empty());
}

TEST_F(SubmitTool, ExitStatusFollowsTheAnswer) {
  ProgramResult result = Run({"--to", "ops@example.org", "--body", "b"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "ERR - No from name or address specified.\n");

  result = Run({"--from", "a@example.org", "--to", "ops@example.org", "--body", "b"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "ERR - No subject set for message.\n");

  // No queue was created in this store: the answer stays the library's, the
  // cause goes to standard error.
  result = Run(Complete({"--body", "b"}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "ERR - Internal error sending message to MSMQ\n");
  EXPECT_EQ(result.err.rfind("quillpost-submit: there is no queue 'kvr_mailer' in store " +
                                 store_.Folder().string(),
                             0),
            0U)
      << result.err;
}

TEST_F(SubmitTool, BadUsageExitsWithTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"--to"},
           {"stray"},
           {"--name", "Nobody"},
           {"--body", "a", "--body-file", "b"},
           {"--subject", "a", "--subject", "b"},
           {"--print=yes"},
       }) {
    const ProgramResult result = Run(args);
    EXPECT_EQ(result.exitStatus, 2) << args[0];
    EXPECT_TRUE(result.out.empty()) << args[0];
    EXPECT_NE(result.err.find("--help"), std::string::npos) << args[0];
  }
  // A value that a request cannot carry is bad input too.
  const ProgramResult result = Run(Complete({"--body", "bell\a", "--print"}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_TRUE(result.out.empty());
}

TEST_F(SubmitTool, HelpExplainsEveryOption) {
  const ProgramResult result = Run({"--help"});
  EXPECT_EQ(result.exitStatus, 0);
  for (const char* option : {"--from", "--name", "--to", "--subject", "--body", "--body-file",
                             "--attach", "--queue", "--print", "kvr_mailer"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

// A copy of the library without its modules beside it: a send to a broker
// fails with the module's name, and one to a store still works.
TEST_F(SubmitTool, AMissingModuleFailsOnlyTheSendsThatNeedIt) {
  TempStore::CreateQueue("kvr_mailer");
  const std::filesystem::path alone = store_.Folder() / "alone";
  std::filesystem::create_directory(alone);
  std::filesystem::copy_file(QUILLPOST_MAILER_LIBRARY, alone / "libmailer.so.1");
  ::setenv("LD_LIBRARY_PATH", alone.c_str(), 1);
  const std::string input = "text\n";
  const ProgramResult broker =
      Run(Complete({"--queue", "amqp://guest:guest@127.0.0.1:1/%2f/kvr_mailer"}), &input);
  const ProgramResult store = Run(Complete(), &input);
  ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(broker.out, std::string(kAnswerInternalError) + "\n");
  EXPECT_NE(broker.err.find((alone / "quillpost/quillpost-queue-broker.so").string()),
            std::string::npos)
      << broker.err;
  EXPECT_EQ(store.out, "OK\n") << store.err;
  EXPECT_EQ(TempStore::Drain("kvr_mailer").size(), 1U);
}

}  // namespace
}  // namespace quillpost
