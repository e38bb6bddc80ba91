// Runs the real tessel_worker binary and checks its texts and exit codes.
#include "tessel-worker/process/tessel_worker.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tessel {
namespace {

testutil::RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), TESSEL_WORKER_BIN);
  return testutil::Run(args);
}

TEST(Program, UsageTextAndExitCode) {
  std::string golden = testutil::ReadFile(std::string(TESSEL_TEST_DATA) + "/usage.txt");
  ASSERT_FALSE(golden.empty());
  for (const char* flag : {"--help", "-h", "-H", "--HELP"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 3) << flag;
    EXPECT_EQ(r.out, golden) << flag;
  }
  EXPECT_EQ(usageText(), golden);
}

TEST(Program, VersionTextAndExitCode) {
  for (const char* flag : {"--version", "-v", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 3) << flag;
    EXPECT_TRUE(r.out.starts_with("tessel_worker - version 1.2.1 (Build: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
  }
}

TEST(Program, ConfigurationErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Error: no server specified\n"},
      {{"--server=a"}, "Error: no listen queues defined\n"},
      {{"--server=a", "--hosts"}, "Error: encryption enabled but no keys defined\n"},
      {{"--server=a", "--hosts", "--encryption=no", "-m"}, "Error: -m requires an argument\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Program, ParseMessagesUseInitialLayoutOnStdout) {
  auto r = run({"--help=", "stray", "--server=a"});
  // "--help=" is a setting, not the switch; the stray argument is logged in the initial layout.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find(" configuration_parser.cc:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stray is not a param!, ignoring\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[Error]"), std::string::npos);
}

}  // namespace
}  // namespace tessel
