/*
 * Workers take tasks from one deque in posting order and run them with mu_ released, so a task may
 * itself call post(). The destructor sets stop_ and joins; workers leave only once the deque is
 * empty.
 */
#include "tessel-worker/supervisor/completionpool.h"

#include <cstdio>
#include <exception>

namespace tessel {

CompletionPool::CompletionPool(size_t threads) {
  if (threads == 0) threads = 1;
  // threads_ is declared last, so the other members exist before body() can use them.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { body(); });
}

CompletionPool::~CompletionPool() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CompletionPool::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void CompletionPool::body() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and nothing left to run
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An exception escaping a thread's function would terminate the process.
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "supervisor: continuation failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "supervisor: continuation failed\n");
    }
  }
}

}  // namespace tessel
