// Channel: a small bounded first-in-first-out queue for handing values between threads.
//
// Capacity N > 0 buffers up to N values; Put waits while the queue is full. Capacity 0 is a
// hand-over: Put waits until a taker has taken the value, and TryPut succeeds only when a taker
// is waiting at that moment. Several channels may share one ChannelSync (mutex and condition
// variable) so that one thread can wait for the first value of either (SelectTake), as a sender
// waits for "a result or a termination request". All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tessel {

struct ChannelSync {
  std::mutex mu;
  std::condition_variable cv;
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity,
                   std::shared_ptr<ChannelSync> sync = std::make_shared<ChannelSync>())
      : capacity_(capacity), sync_(std::move(sync)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::shared_ptr<ChannelSync>& sync() const { return sync_; }
  size_t capacity() const { return capacity_; }

  // Puts `v`, waiting while the channel is full (capacity 0: until a taker has taken it).
  void Put(T v) {
    std::unique_lock lock(sync_->mu);
    if (capacity_ == 0) {
      const uint64_t ticket = ++putSeq_;
      items_.push_back(std::move(v));
      sync_->cv.notify_all();
      sync_->cv.wait(lock, [&] { return taken_ >= ticket; });
      return;
    }
    sync_->cv.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(v));
    sync_->cv.notify_all();
  }

  // Puts `v` only if that needs no waiting; returns whether it was put.
  bool TryPut(T v) {
    std::lock_guard lock(sync_->mu);
    if (capacity_ == 0) {
      if (waitingTakers_ <= items_.size()) return false;
      ++putSeq_;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(v));
    sync_->cv.notify_all();
    return true;
  }

  T Take() {
    std::unique_lock lock(sync_->mu);
    ++waitingTakers_;
    sync_->cv.notify_all();
    sync_->cv.wait(lock, [&] { return !items_.empty(); });
    --waitingTakers_;
    return PopLocked();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(sync_->mu);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(sync_->mu);
    ++waitingTakers_;
    sync_->cv.notify_all();
    bool got = sync_->cv.wait_for(lock, timeout, [&] { return !items_.empty(); });
    --waitingTakers_;
    if (!got) return std::nullopt;
    return PopLocked();
  }

  size_t Size() const {
    std::lock_guard lock(sync_->mu);
    return items_.size();
  }
  bool Empty() const { return Size() == 0; }

  // Unlocked helpers for SelectTake; callers hold sync()->mu.
  bool emptyLocked() const { return items_.empty(); }
  T popLocked() { return PopLocked(); }
  void addWaiterLocked(int d) { waitingTakers_ += d; }

 private:
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    sync_->cv.notify_all();
    return v;
  }

  const size_t capacity_;
  std::shared_ptr<ChannelSync> sync_;
  std::deque<T> items_;
  size_t waitingTakers_ = 0;
  uint64_t putSeq_ = 0;  // hand-over puts so far (capacity 0)
  uint64_t taken_ = 0;   // values taken so far
};

// Waits until `a` or `b` holds a value and takes one from the first that has it (`a` first when
// both do). Both channels must share one ChannelSync. Returns 0 when the value came from `a`
// (stored in outA), 1 when from `b` (stored in outB).
template <class A, class B>
int SelectTake(Channel<A>& a, std::optional<A>& outA, Channel<B>& b, std::optional<B>& outB) {
  auto& sync = *a.sync();
  std::unique_lock lock(sync.mu);
  a.addWaiterLocked(1);
  b.addWaiterLocked(1);
  sync.cv.notify_all();
  sync.cv.wait(lock, [&] { return !a.emptyLocked() || !b.emptyLocked(); });
  a.addWaiterLocked(-1);
  b.addWaiterLocked(-1);
  if (!a.emptyLocked()) {
    outA = a.popLocked();
    return 0;
  }
  outB = b.popLocked();
  return 1;
}

}  // namespace tessel
