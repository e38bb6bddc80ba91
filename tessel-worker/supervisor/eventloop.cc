/*
 * Each runOnce() sleeps in epoll until a descriptor, a wake() or the earliest timer, then
 * dispatches descriptors before due timers. The eventfd sits in the same epoll set under kWakeKey,
 * so another thread's write ends the sleep.
 */
#include "tessel-worker/supervisor/eventloop.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tessel-worker/base/error.h"

namespace tessel {

EventLoop::EventLoop()
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wakefd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epfd_.valid() || !wakefd_.valid() || !watch(wakefd_.get(), kWakeKey, EPOLLIN)) {
    std::fprintf(stderr, "supervisor: cannot create its event loop: %s\n",
                 errnoText(errno).c_str());
    std::abort();
  }
}

bool EventLoop::watch(int fd, uint64_t key, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::unwatch(int fd) {
  if (fd >= 0) ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::addTimer(const Timer& timer) { timers_.insert(timer); }

void EventLoop::cancelTimer(const Timer& timer) { timers_.erase(timer); }

void EventLoop::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakefd_.get(), &one, sizeof one);
  (void)n;  // a full counter already means a pending wake-up
}

void EventLoop::runOnce(Handler& handler) {
  int timeout = -1;
  if (!timers_.empty()) {
    auto left = timers_.begin()->when - Clock::now();
    // Rounded up: 0.3 ms left waits 1 ms, where truncation to 0 would spin until the timer is due.
    // An overdue timer clamps to 0, and 90 s to 60000 ms.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
  }
  int n = ::epoll_wait(epfd_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
  if (n < 0 && errno != EINTR) {
    std::fprintf(stderr, "supervisor: epoll_wait: %s\n", errnoText(errno).c_str());
    std::abort();
  }
  for (int i = 0; i < n; ++i) {
    if (events_[i].data.u64 == kWakeKey) {
      uint64_t v;
      // Resets the counter, or epoll would report it again at once; done before onWake() so a
      // wake() during the handler is kept.
      ssize_t r = ::read(wakefd_.get(), &v, sizeof v);
      (void)r;
      handler.onWake();
    } else {
      handler.onReady(events_[i].data.u64);
    }
  }
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->when <= now) {
    Timer t = *timers_.begin();
    // Erased before the call, since the handler may add or cancel timers.
    timers_.erase(timers_.begin());
    handler.onTimer(t);
  }
}

}  // namespace tessel
