#include "tessel-worker/pool/scaling.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(Scaling, Utilization) {
  EXPECT_EQ(workerUtilization(0, 0), 0);
  EXPECT_EQ(workerUtilization(2, 3), 66);  // truncated
  EXPECT_EQ(workerUtilization(3, 3), 100);
}

TEST(Scaling, ShrinkOnlyAboveTheMinimumBelowNinetyPercentAndPastTheIdleTimeout) {
  struct Case {
    int64_t workers, active, minWorker;
    bool shrink;
  } cases[] = {
      {10, 8, 1, true},   // 80 % busy
      {10, 9, 1, false},  // 90 % busy
      {3, 0, 3, false},   // at the minimum
      {0, 0, 0, false},   // nothing to stop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shrinkAllowed(c.workers, c.active, c.minWorker), c.shrink)
        << c.workers << " " << c.active;
  }
  EXPECT_TRUE(idleLongEnough(11, 10));
  EXPECT_FALSE(idleLongEnough(10, 10));  // idle exactly the timeout
  EXPECT_EQ(shrinkRate(2, 5), 2);
  EXPECT_EQ(shrinkRate(0, 5), 5);
  EXPECT_EQ(shrinkRate(-1, 0), 0);
}

TEST(Scaling, OneIdleQueueWorkerStaysBesideBusyOnes) {
  struct Case {
    int64_t workers, active, minWorker;
    bool stop;
  } cases[] = {
      {10, 8, 1, true},  // two idle: one may go
      {9, 8, 1, false},  // the last idle one stays
      {3, 0, 1, true},   // none busy: down to the minimum
      {1, 0, 0, true},   // down to a minimum of none
      {1, 0, 1, false},  // at the minimum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayStopOneMore(c.workers, c.active, c.minWorker), c.stop)
        << c.workers << " " << c.active << " " << c.minWorker;
  }
}

TEST(Scaling, GrowOnlyWhenEveryWorkerIsBusyAndBelowTheMaximum) {
  EXPECT_TRUE(growAllowed(4, 4, 5));
  EXPECT_FALSE(growAllowed(4, 3, 5));  // one idle
  EXPECT_FALSE(growAllowed(5, 5, 5));  // at the maximum
  EXPECT_TRUE(growAllowed(0, 0, 1));   // an empty pool counts as fully busy
  EXPECT_FALSE(growAllowed(0, 0, 0));
}

TEST(Scaling, BalooningFromSeventyPercent) {
  EXPECT_FALSE(balooningUtilization(69));
  EXPECT_TRUE(balooningUtilization(70));
}

}  // namespace
}  // namespace tessel
