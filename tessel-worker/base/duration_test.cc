#include "tessel-worker/base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(Duration, EveryCountEndsUpBetweenZeroAndACentury) {
  EXPECT_EQ(boundedSeconds(-5), 0s);
  EXPECT_EQ(boundedSeconds(10), 10s);
  EXPECT_EQ(boundedSeconds(std::numeric_limits<int64_t>::max()), kForever);
  EXPECT_EQ(bounded(-1ms), 0ms);
  EXPECT_EQ(bounded(1500ms), 1500ms);
  EXPECT_EQ(bounded(std::chrono::milliseconds::max()), kForever);
  EXPECT_EQ(bounded(std::chrono::nanoseconds::max()), kForever);
  EXPECT_EQ(bounded(std::chrono::hours::max()), kForever);
  // The point of the bound: a deadline this far out is still later than now.
  auto now = std::chrono::steady_clock::now();
  EXPECT_GT(now + bounded(std::chrono::milliseconds::max()), now);
  EXPECT_GT(now + boundedSeconds(std::numeric_limits<int64_t>::max()), now);
}

}  // namespace
}  // namespace tessel
