// Channel: a small bounded first-in-first-out queue for handing values between threads.
//
// Capacity N > 0 buffers up to N values; Put waits while the queue is full. Capacity 0 is a
// hand-over: Put waits until a taker has taken the value, and TryPut succeeds only when a taker
// is waiting at that moment. Several channels may share one ChannelSync (mutex and condition
// variable) so that one thread can wait for the first value of either (SelectTake), as a sender
// waits for "a result or a termination request". A closed channel takes no more values: every
// put returns false at once, also one that was waiting for room; what it holds can still be
// taken. All operations are thread-safe.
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
  std::condition_variable takers;   // threads waiting for a value of any channel of this sync
  std::condition_variable putters;  // threads waiting for room or for their hand-over
  size_t sleepingTakers = 0;        // threads waiting on `takers`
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
  // Returns false, without waiting, when the channel is or becomes closed first.
  bool Put(T v) {
    std::unique_lock lock(sync_->mu);
    if (closed_) return false;
    if (capacity_ == 0) {
      const uint64_t ticket = ++putSeq_;
      items_.push_back(std::move(v));
      wakeTakerLocked();
      ++waitingPutters_;
      sync_->putters.wait(lock, [&] { return taken_ >= ticket; });
      --waitingPutters_;
      return true;
    }
    ++waitingPutters_;
    sync_->putters.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --waitingPutters_;
    if (closed_) return false;
    items_.push_back(std::move(v));
    wakeTakerLocked();
    return true;
  }

  // Puts `v` at the back even when the channel is full (capacity > 0 only), for a producer
  // that must not wait and whose number of values is bounded elsewhere. False when closed.
  bool ForcePut(T v) {
    std::lock_guard lock(sync_->mu);
    if (closed_) return false;
    items_.push_back(std::move(v));
    wakeTakerLocked();
    return true;
  }

  // Puts `v` back at the front, whatever the room (capacity > 0 only): a value taken and not
  // used goes first again. False when closed.
  bool PutFront(T v) {
    std::lock_guard lock(sync_->mu);
    if (closed_) return false;
    items_.push_front(std::move(v));
    wakeTakerLocked();
    return true;
  }

  // Closes the channel and returns what it still holds (it is then empty).
  std::deque<T> Close() {
    std::lock_guard lock(sync_->mu);
    closed_ = true;
    std::deque<T> left;
    left.swap(items_);
    sync_->putters.notify_all();
    return left;
  }

  // Opens a closed channel again.
  void Reopen() {
    std::lock_guard lock(sync_->mu);
    closed_ = false;
  }

  // Puts `v` only if that needs no waiting; returns whether it was put.
  bool TryPut(T v) {
    std::lock_guard lock(sync_->mu);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waitingTakers_ <= items_.size()) return false;
      ++putSeq_;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(v));
    wakeTakerLocked();
    return true;
  }

  T Take() {
    std::unique_lock lock(sync_->mu);
    addWaiterLocked(1);
    ++sync_->sleepingTakers;
    sync_->takers.wait(lock, [&] { return !items_.empty(); });
    --sync_->sleepingTakers;
    addWaiterLocked(-1);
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
    addWaiterLocked(1);
    ++sync_->sleepingTakers;
    bool got = sync_->takers.wait_for(lock, timeout, [&] { return !items_.empty(); });
    --sync_->sleepingTakers;
    addWaiterLocked(-1);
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
    if (waitingPutters_ > 0) sync_->putters.notify_all();
    return v;
  }

  // Wakes a taker for a value just put. When every thread asleep on the shared variable takes
  // from this channel, one of them is enough: each idle result sender sleeps there, and waking
  // them all for every result costs each a context switch. Otherwise (a value for one
  // particular sender among several) all are woken so the right one sees it.
  void wakeTakerLocked() {
    if (waitingTakers_ == sync_->sleepingTakers) {
      sync_->takers.notify_one();
    } else {
      sync_->takers.notify_all();
    }
  }

  const size_t capacity_;
  std::shared_ptr<ChannelSync> sync_;
  std::deque<T> items_;
  size_t waitingTakers_ = 0;   // threads waiting for a value of this channel
  size_t waitingPutters_ = 0;  // threads waiting for room or for their hand-over here
  uint64_t putSeq_ = 0;        // hand-over puts so far (capacity 0)
  uint64_t taken_ = 0;         // values taken so far
  bool closed_ = false;
};

// Waits until `a` or `b` holds a value, or until `deadline` when one is given, and takes one
// from the first that has it (`a` first when both do). Both channels must share one
// ChannelSync. Returns 0 when the value came from `a` (stored in outA), 1 when from `b`
// (stored in outB), -1 when the deadline passed with both empty.
template <class A, class B, class TimePoint = std::chrono::steady_clock::time_point>
int SelectTakeUntil(Channel<A>& a, std::optional<A>& outA, Channel<B>& b, std::optional<B>& outB,
                    std::optional<TimePoint> deadline = std::nullopt) {
  auto& sync = *a.sync();
  std::unique_lock lock(sync.mu);
  auto ready = [&] { return !a.emptyLocked() || !b.emptyLocked(); };
  if (!ready()) {
    a.addWaiterLocked(1);
    b.addWaiterLocked(1);
    ++sync.sleepingTakers;
    if (deadline) {
      sync.takers.wait_until(lock, *deadline, ready);
    } else {
      sync.takers.wait(lock, ready);
    }
    --sync.sleepingTakers;
    a.addWaiterLocked(-1);
    b.addWaiterLocked(-1);
  }
  if (!a.emptyLocked()) {
    outA = a.popLocked();
    return 0;
  }
  if (!b.emptyLocked()) {
    outB = b.popLocked();
    return 1;
  }
  return -1;
}

template <class A, class B>
int SelectTake(Channel<A>& a, std::optional<A>& outA, Channel<B>& b, std::optional<B>& outB) {
  return SelectTakeUntil(a, outA, b, outB);
}

}  // namespace tessel
