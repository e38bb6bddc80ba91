// A group of tasks (threads) with one owner, which joins them. The worker's services run the
// queue workers' loops and the pool's stop tasks here: both may outlive the object that
// started them (a stop task past the pool's wait, a loop whose queue worker was stopped from
// its own error callback and so cannot wait for itself), so neither could be joined there.
//
// A task runs under the last-words guard (runGuarded). Finished tasks are joined when the next
// one starts; destruction asks every task that still runs to end (its stop function, when it
// has one) and joins it.
//
// Thread safety: start() and running() from any thread; destroy the group only when no thread
// starts tasks in it any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tessel {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a thread of its own. `stop`, when given, makes `body` end soon; it is called
  // (from another thread) only when the group is destroyed while `body` still runs.
  void start(std::function<void()> body, std::function<void()> stop = {});

  // Tasks started and not yet ended.
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::function<void()> stop;
    std::shared_ptr<std::atomic<bool>> done;
  };

  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace tessel
