#include "verdict/Timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/test_child.h"

namespace verdict {
namespace {

using namespace std::chrono_literals;
using testing::RunInChild;

// Keeps the main flow busy until the limit ends the process; returns only if it never does.
void idle() { std::this_thread::sleep_for(30s); }

TEST(StartTimeout, FiresAsUnknown) {
  struct Case {
    std::chrono::duration<double> d;
    std::string out;
  } cases[] = {
      {0s, "Unknown - Timeout reached after 0.000000s\n"},
      {-1.5s, "Unknown - Timeout reached after -1.500000s\n"},
      {50ms, "Unknown - Timeout reached after 0.050000s\n"},
      {std::chrono::duration<double>(0.0000004), "Unknown - Timeout reached after 0.000000s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = RunInChild([&] {
      StartTimeout(c.d);
      idle();
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 3);
  }
}

TEST(StartTimeout, PrintsTheRegisteredPerformanceData) {
  auto r = RunInChild([] {
    NewPerformanceData("a", 1);
    StartTimeout(20ms);
    NewPerformanceData("b", 2);
    idle();
  });
  EXPECT_EQ(r.out, "Unknown - Timeout reached after 0.020000s|'a'=1;;;; 'b'=2;;;; \n");
  EXPECT_EQ(r.exitCode, 3);
}

// StartTimeout returns at once, and an earlier exit of the main flow wins.
TEST(StartTimeout, ReturnsAtOnce) {
  auto r = RunInChild(
      [] {
        StartTimeout(1h);
        Exit(OK, "done");
      },
      10s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "OK - done\n");
  EXPECT_EQ(r.exitCode, 0);
}

void spin(std::chrono::microseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// "'e0'=0;;;; 'e1'=1;;;; ..." with at least `min` entries, numbered from zero.
::testing::AssertionResult wellFormedPerf(const std::string& perf, int min) {
  int n = 0;
  size_t pos = 0;
  while (pos < perf.size()) {
    std::string want = "'e" + std::to_string(n) + "'=" + std::to_string(n) + ";;;; ";
    if (perf.compare(pos, want.size(), want) != 0)
      return ::testing::AssertionFailure() << "entry " << n << " malformed in: " << perf;
    pos += want.size();
    ++n;
  }
  if (n < min) return ::testing::AssertionFailure() << "only " << n << " entries: " << perf;
  return ::testing::AssertionSuccess();
}

// The main flow and the limit reach their exit operations at about the same moment, again and
// again: every run writes exactly one whole status block, and its code matches its state.
TEST(StartTimeout, RacesWithTheMainFlowExitExactlyOnce) {
  constexpr int kRuns = 300;
  const auto budget = std::chrono::steady_clock::now() + 40s;
  int mainWon = 0, timerWon = 0;
  for (int i = 0; i < kRuns && std::chrono::steady_clock::now() < budget; ++i) {
    const auto mainDelay = std::chrono::microseconds((i * 37) % 400);
    auto r = RunInChild([&] {
      for (int k = 0; k < 3; ++k) NewPerformanceData("e" + std::to_string(k), k);
      StartTimeout(0s);
      // Keep registering while the limit may be printing.
      auto until = std::chrono::steady_clock::now() + mainDelay;
      for (int k = 3; std::chrono::steady_clock::now() < until; ++k)
        NewPerformanceData("e" + std::to_string(k), k);
      LongExit(Critical, "main", "long\noutput");
    });
    ASSERT_FALSE(r.timedOut) << "run " << i;
    const std::string mainHead = "Critical - main|", mainTail = "\nlong\noutput";
    const std::string timerHead = "Unknown - Timeout reached after 0.000000s|";
    if (r.exitCode == 2) {
      ++mainWon;
      ASSERT_EQ(r.out.compare(0, mainHead.size(), mainHead), 0) << r.out;
      ASSERT_GE(r.out.size(), mainHead.size() + mainTail.size());
      ASSERT_EQ(r.out.substr(r.out.size() - mainTail.size()), mainTail) << r.out;
      ASSERT_TRUE(wellFormedPerf(
          r.out.substr(mainHead.size(), r.out.size() - mainHead.size() - mainTail.size()), 3));
    } else {
      ASSERT_EQ(r.exitCode, 3) << "run " << i << " signal " << r.signal << ": " << r.out;
      ++timerWon;
      ASSERT_EQ(r.out.compare(0, timerHead.size(), timerHead), 0) << r.out;
      ASSERT_EQ(r.out.back(), '\n') << r.out;
      ASSERT_TRUE(
          wellFormedPerf(r.out.substr(timerHead.size(), r.out.size() - timerHead.size() - 1), 3));
    }
  }
  std::cout << "main flow won " << mainWon << ", limit won " << timerWon << "\n";
}

// A normal process end also counts as the exit: a limit firing meanwhile writes nothing, or
// it wins and the process ends with its code.
TEST(StartTimeout, RacesWithNormalProcessEnd) {
  const auto budget = std::chrono::steady_clock::now() + 40s;
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < budget; ++i) {
    const auto delay = std::chrono::microseconds((i * 37) % 400);
    auto r = RunInChild([&] {
      StartTimeout(0s);
      spin(delay);
      std::exit(5);
    });
    ASSERT_FALSE(r.timedOut);
    if (r.exitCode == 5) {
      ASSERT_EQ(r.out, "") << "run " << i;
    } else {
      ASSERT_EQ(r.exitCode, 3) << "run " << i;
      ASSERT_EQ(r.out, "Unknown - Timeout reached after 0.000000s\n");
    }
  }
}

}  // namespace
}  // namespace verdict
