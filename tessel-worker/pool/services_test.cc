#include "tessel-worker/pool/services.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "tessel-worker/job/readAndExecute.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// Destroying the services first ends the checks that still run, so that the queue-worker
// threads waiting on them can be joined, and only then the rest.
TEST(WorkerServices, DestructionEndsTheChecksItsTasksWaitOnAndJoinsThem) {
  testutil::TempDir dir;
  std::string pidFile = dir.File("pid");
  configurationStruct config;
  setDefaultValues(config);
  config.identifier = "services-test";
  std::atomic<bool> finished{false};
  answer got;
  auto start = std::chrono::steady_clock::now();
  {
    WorkerServices services;
    services.tasks().start([&] {
      receivedStruct job;
      job.typ = "service";
      job.timeout = 60;
      job.commandLine = "/bin/sh -c 'echo $$ > " + pidFile + "; exec sleep 60'";
      got = readAndExecute(job, config, services.supervisor());
      finished = true;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return testutil::ReadFile(pidFile).size() > 1; }));
  }
  EXPECT_TRUE(finished);
  // Bound, not timing: without the cancellation this waits for the 60 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
  // Gone, or a zombie waiting for its new parent (the sleep was the shell's child).
  std::string pid = testutil::ReadFile(pidFile);
  std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  EXPECT_TRUE(testutil::WaitFor([&] {
    std::string line = testutil::ReadFile(stat);
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
  })) << "the check still runs";
  EXPECT_EQ(got.returnCode, 2) << got.output;  // ended by a signal
}

TEST(WorkerServices, CurrentRecordAndArguments) {
  WorkerServices services({"tessel_worker", "--config=x"});
  EXPECT_EQ(services.arguments(), (std::vector<std::string>{"tessel_worker", "--config=x"}));
  EXPECT_EQ(services.currentConfig(), nullptr);
  auto c = std::make_shared<configurationStruct>();
  services.setCurrentConfig(c);
  EXPECT_EQ(services.currentConfig(), c);
}

}  // namespace
}  // namespace tessel
