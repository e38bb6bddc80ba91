/*
 * Runs exit operations in child processes, since each one ends the process that calls it, and
 * compares the captured standard output and exit code in the parent. Performance data is
 * registered inside the child's body, before the exit call that writes it. The cases go from exact
 * small blocks to one larger than a pipe holds and to an output that nobody reads.
 */
#include "verdict/Exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "verdict/PerformanceData.h"
#include "verdict/Threshold.h"
#include "verdict/test_child.h"

namespace verdict {
namespace {

using testing::RunInChild;

TEST(Exit, StatusBlockAndCode) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string out;
    int code;
  } cases[] = {
      {"plain", [] { Exit(OK, "fine"); }, "OK - fine\n", 0},
      {"long output, no final line break",
       [] { LongExit(Critical, "bad", "first line\nsecond line"); },
       "Critical - bad\nfirst line\nsecond line", 2},
      {"performance data",
       [] {
         NewPerformanceData("a", 1);
         Exit(Warning, "w");
       },
       "Warning - w|'a'=1;;;; \n", 1},
      {"performance data and long output",
       [] {
         NewPerformanceData("a", 1).Unit("s");
         // Unset fields keep their semicolons: with only the warning and the maximum given, the
         // critical and minimum places stay empty, as in "x;@10:20;;;1".
         NewPerformanceDataString("b c", "x").Warn(NewThreshold("@10:20").first).Max(1);
         LongExit(Unknown, "u", "more\n");
       },
       "Unknown - u|'a'=1s;;;; 'b c'=x;@10:20;;;1 \nmore\n", 3},
      {"nothing escaped but bars", [] { LongExit(OK, "a|b\nc - %s %d", "||\n%f"); },
       "OK - a\u00a6b\nc - %s %d\n\u00a6\u00a6\n%f", 0},
      {"bars of the message, not of the performance data",
       [] {
         NewPerformanceData("up{job=~\"a|b\"}", 1);
         Exit(Critical, "Query: 'up{job=~\"a|b\"}'");
       },
       "Critical - Query: 'up{job=~\"a\u00a6b\"}'|'up{job=~\"a|b\"}'=1;;;; \n", 2},
      {"empty texts", [] { LongExit(Critical, "", ""); }, "Critical - \n", 2},
      {"error", [] { ExitOnError(ErrNoStates()); },
       "Unknown - The given States do not contain a State\n", 3},
      {"threshold error", [] { ExitOnError(NewThreshold(" 1e3 ").second); },
       "Unknown - This threshold syntax is not supported: 1e3\n", 3},
      {"error with performance data",
       [] {
         // ExitOnError ends through Exit, so entries registered before the error are still written
         // after its text.
         NewPerformanceData("up", 0);
         ExitOnError(ErrReversedRange());
       },
       "Unknown - First argument is bigger then second|'up'=0;;;; \n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunInChild(c.body);
    // A child that hangs ends the whole test here, as its output and code would mean nothing; the
    // mismatches below let the later cases run.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.code);
  }
}

TEST(Exit, ExitOnErrorWithoutErrorReturnsSilently) {
  auto r = RunInChild([] {
    ExitOnError(Error());
    ExitOnError(NewThreshold("10").second);
  });
  EXPECT_EQ(r.out, "");
  // kBodyReturned shows that the body ran to its end, which empty output alone would not prove.
  EXPECT_EQ(r.exitCode, testing::kBodyReturned);
}

// Far more than a pipe holds, in more pieces than one write takes (single entries between
// committed batches), also when standard output was left non-blocking.
TEST(Exit, LargeBlockIsWrittenWhole) {
  std::string longOutput;
  // Adds up to 1,088,890 bytes: six fixed characters in each of 100,000 lines, plus 488,890
  // digits.
  for (int i = 0; i < 100000; ++i) longOutput += "line " + std::to_string(i) + "\n";
  std::string perf;
  for (int i = 0; i < 2000; ++i)
    perf += "'p" + std::to_string(i) + "'=" + std::to_string(i) + ";;;; ";
  const std::string want = "Warning - big|" + perf + "\n" + longOutput;
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    auto r = RunInChild([&] {
      if (nonBlocking)
        ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
      // Each round registers one entry alone and the next nine as a batch, so i = 10 gives p10,
      // then p11 to p19. The expected text relies on this order.
      for (int i = 0; i < 2000; i += 10) {
        NewPerformanceData("p" + std::to_string(i), i);
        performanceDataBatch batch;
        for (int j = i + 1; j < i + 10; ++j)
          batch.Add("p" + std::to_string(j), j, nullptr, nullptr);
        batch.Commit();
      }
      LongExit(Warning, "big", longOutput);
    });
    EXPECT_EQ(r.out.size(), want.size());
    // Compared as a bool so that a failure doesn't print both megabyte-long texts; the size check
    // above gives a readable hint.
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.exitCode, 1);
  }
}

// Nobody reads standard output: the write fails, and the exit code is still the state's.
TEST(Exit, ClosedStandardOutputKeepsTheCode) {
  auto r = RunInChild([] { LongExit(Critical, "gone", std::string(200000, 'x')); },
                      std::chrono::seconds(20), /*closeStdoutReader=*/true);
  // Signal 0 means SIGPIPE did not kill the child before it could set its code.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 2);

  auto ignored = RunInChild(
      [] {
        ::signal(SIGPIPE, SIG_IGN);
        Exit(Warning, "gone");
      },
      std::chrono::seconds(20), true);
  EXPECT_EQ(ignored.exitCode, 1);
}

}  // namespace
}  // namespace verdict
