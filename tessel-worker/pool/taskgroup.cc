#include "tessel-worker/pool/taskgroup.h"

#include "tessel-worker/config/logger.h"

namespace tessel {

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (!t.done->load() && t.stop) t.stop();
  }
  for (auto& t : tasks) t.thread.join();
}

void TaskGroup::start(std::function<void()> body, std::function<void()> stop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    runGuarded(body);
    done->store(true);
  });
  std::lock_guard lock(mu_);
  // A finished task has nothing left to do but return: joining it here takes no time.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({std::move(thread), std::move(stop), std::move(done)});
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace tessel
