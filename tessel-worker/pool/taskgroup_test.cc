#include "tessel-worker/pool/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.h"

namespace tessel {
namespace {

TEST(TaskGroup, DestructionStopsWhatStillRunsAndJoinsEveryTask) {
  std::atomic<int> stops{0};
  std::atomic<bool> released{false};
  std::atomic<bool> longOneEnded{false};
  {
    TaskGroup group;
    group.start([] {}, [&] { ++stops; });  // ends at once: never asked to stop
    ASSERT_TRUE(testutil::WaitFor([&] { return group.running() == 0; }));
    group.start(
        [&] {
          while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          longOneEnded = true;
        },
        [&] {
          ++stops;
          released = true;
        });
    EXPECT_EQ(group.running(), 1u);
  }
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(longOneEnded);  // joined, not left behind
}

}  // namespace
}  // namespace tessel
