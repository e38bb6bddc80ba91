// The supervisor's event loop: one epoll set, an eventfd that wakes it from other threads, and
// an ordered set of timers. It knows nothing of children: it hands each ready descriptor, each
// wake-up and each due timer to its handler, by the key they were registered with.
//
// Thread safety: wake() may be called from any thread; everything else belongs to the one
// thread that runs the loop.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "tessel-worker/base/uniquefd.h"

namespace tessel {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timer {
    Clock::time_point when;
    uint64_t key;
    int kind;
    auto operator<=>(const Timer&) const = default;
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void onReady(uint64_t key) = 0;
    virtual void onWake() = 0;
    virtual void onTimer(const Timer& timer) = 0;
  };

  // Ends the process when the kernel refuses an epoll set or an eventfd: no child could be
  // supervised without them.
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Reports `fd` under `key` (any value but kWakeKey) when one of `events` is ready.
  bool watch(int fd, uint64_t key, uint32_t events);
  void unwatch(int fd);

  // Timers are unique by all three fields; cancelling one that is not set does nothing.
  void addTimer(const Timer& timer);
  void cancelTimer(const Timer& timer);

  // Makes the loop's current or next wait return (any thread).
  void wake();

  // Waits for the next events (until the first timer is due, rechecking at least once a minute
  // while one is set) and hands them to `handler`, then every timer that is due.
  void runOnce(Handler& handler);

  static constexpr uint64_t kWakeKey = ~uint64_t{0};

 private:
  UniqueFd epfd_;
  UniqueFd wakefd_;
  std::set<Timer> timers_;  // ordered: the first is the next due
  std::vector<epoll_event> events_ = std::vector<epoll_event>(256);
};

}  // namespace tessel
