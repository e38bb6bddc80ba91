// Channel wake-ups: a take must release a putter waiting for room or for its hand-over, also
// through SelectTake and when several channels share one condition variable; a value meant for
// one of several sleeping takers must reach that one.
#include "tessel-worker/base/channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "test_util.h"

namespace tessel {
namespace {

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps (waits on a condition), as /proc tells.
bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(Channel, TakesReleaseWaitingPutters) {
  enum class How { kTake, kTryTake, kTakeFor, kSelect };
  for (How how : {How::kTake, How::kTryTake, How::kTakeFor, How::kSelect}) {
    for (size_t capacity : {size_t{0}, size_t{1}}) {
      auto queue = std::make_shared<Channel<int>>(capacity);
      Channel<bool> other(0, queue->sync());
      if (capacity == 1) queue->Put(1);  // full: the next Put waits for room
      std::atomic<bool> done{false};
      std::atomic<pid_t> putterTid{0};
      std::thread putter([&] {
        putterTid = CurrentTid();
        queue->Put(2);
        done = true;
      });
      ASSERT_TRUE(testutil::WaitFor([&] { return queue->Size() == 1; }));
      // The putter waits, so that the take below has to wake it.
      ASSERT_TRUE(testutil::WaitFor([&] { return putterTid != 0 && Asleep(putterTid); }));
      std::optional<int> got;
      std::optional<bool> stop;
      auto take = [&] {
        switch (how) {
          case How::kTake:
            return std::optional<int>(queue->Take());
          case How::kTryTake:
            return queue->TryTake();
          case How::kTakeFor:
            return queue->TakeFor(std::chrono::seconds(5));
          case How::kSelect:
            EXPECT_EQ(SelectTake(other, stop, *queue, got), 1);
            return got;
        }
        return std::optional<int>();
      };
      EXPECT_EQ(take(), capacity == 1 ? 1 : 2) << static_cast<int>(how) << " " << capacity;
      EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }))
          << static_cast<int>(how) << " " << capacity;
      if (capacity == 1) {
        EXPECT_EQ(queue->TryTake(), 2);
      }
      putter.join();
    }
  }
}

TEST(Channel, SeveralIdleTakersEachGetOneValue) {
  auto queue = std::make_shared<Channel<int>>(100);
  Channel<bool> stop(0, queue->sync());
  std::atomic<int> sum{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      for (;;) {
        std::optional<bool> s;
        std::optional<int> v;
        if (SelectTake(stop, s, *queue, v) == 0) return;
        sum += *v;
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) queue->Put(i);
  EXPECT_TRUE(testutil::WaitFor([&] { return sum.load() == 500500; }));
  for (size_t i = 0; i < takers.size(); ++i) stop.Put(true);  // hand-over: one per taker
  for (auto& t : takers) t.join();
  EXPECT_TRUE(queue->Empty());
}

// Each taker has a stop channel of its own on the shared queue's sync, as the result senders
// do: a stop for one of several sleeping takers must wake that one, not just any.
TEST(Channel, StopForOneOfSeveralSleepingTakersReachesIt) {
  auto queue = std::make_shared<Channel<int>>(100);
  constexpr int kTakers = 4;
  std::vector<std::unique_ptr<Channel<bool>>> stops;
  // Room for one stop each, so that a stop that wakes the wrong taker fails the test instead of
  // hanging it.
  for (int i = 0; i < kTakers; ++i)
    stops.push_back(std::make_unique<Channel<bool>>(1, queue->sync()));
  std::atomic<int> ended{0}, values{0};
  std::vector<std::atomic<bool>> gone(kTakers);
  std::vector<std::atomic<pid_t>> tids(kTakers);
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      tids[i] = CurrentTid();
      for (;;) {
        std::optional<bool> s;
        std::optional<int> v;
        if (SelectTake(*stops[i], s, *queue, v) == 0) break;
        ++values;
      }
      gone[i] = true;
      ++ended;
    });
  }
  for (int i = 1; i <= 50; ++i) queue->Put(i);
  ASSERT_TRUE(testutil::WaitFor([&] { return values.load() == 50; }));
  ASSERT_TRUE(testutil::WaitFor([&] {
    for (auto& tid : tids)
      if (tid == 0 || !Asleep(tid)) return false;
    return true;
  }));  // all asleep again
  for (int i = kTakers - 1; i >= 0; --i) {
    stops[i]->Put(true);
    if (!testutil::WaitFor([&] { return gone[i].load(); })) {
      ADD_FAILURE() << "taker " << i << " did not see its stop";
      for (auto& t : takers) t.detach();  // asleep for good; the process ends with the test run
      return;
    }
    EXPECT_EQ(ended.load(), kTakers - i);
    // The rest still take values.
    if (i > 0) {
      int before = values.load();
      queue->Put(0);
      EXPECT_TRUE(testutil::WaitFor([&] { return values.load() == before + 1; })) << i;
    }
  }
  for (auto& t : takers) t.join();
}

TEST(Channel, SelectTakeUntilTimesOutEmptyAndPrefersTheFirst) {
  auto a = std::make_shared<Channel<int>>(2);
  Channel<int> b(2, a->sync());
  std::optional<int> x, y;
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_EQ(SelectTakeUntil(*a, x, b, y, std::optional(soon)), -1);
  b.Put(2);
  a.get()->Put(1);
  EXPECT_EQ(SelectTakeUntil(*a, x, b, y, std::optional(soon)), 0);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(SelectTakeUntil(*a, x, b, y, std::optional(soon)), 1);
  EXPECT_EQ(y, 2);
}

}  // namespace
}  // namespace tessel
