// The supervisor's completion pool: a fixed number of threads that run continuations (what
// happens once a run has ended), so that none runs on the supervisor's loop thread, whose
// latency every running child depends on, and none runs on the caller of then().
//
// Thread safety: post() from any thread. Destruction runs what is queued and joins the threads;
// a continuation must not destroy the pool it runs on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel {

class CompletionPool {
 public:
  explicit CompletionPool(size_t threads);
  ~CompletionPool();
  CompletionPool(const CompletionPool&) = delete;
  CompletionPool& operator=(const CompletionPool&) = delete;

  void post(std::function<void()> fn);

 private:
  void body();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace tessel
