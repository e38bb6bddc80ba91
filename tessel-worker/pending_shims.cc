// Stand-in for the pool manager until it is built. Delete this file when mainWorker.cc lands.

#include <sys/resource.h>

#include "mainWorker.h"
#include "reload.h"

namespace tessel {

// Configuration, key and table are in place before InitDebugOptions runs.
std::shared_ptr<mainWorker> mainWorker::newMainWorker(ConfigPtr config, std::string key,
                                                      std::shared_ptr<WorkerTable> workerMap) {
  std::shared_ptr<mainWorker> m(new mainWorker());
  m->config_.store(std::move(config));
  m->key_ = std::move(key);
  m->workerMap_ = std::move(workerMap);
  m->InitDebugOptions();
  return m;
}
void mainWorker::manageWorkers(int64_t) {}
void mainWorker::StopAllWorker(MainStateType) {}
void mainWorker::Shutdown(MainStateType) {
  running = false;
  stopCpuProfile(*this);
}
bool mainWorker::RetryFailedConnections() { return false; }
size_t mainWorker::workerCount() { return 0; }
// The second value inverts the first. For 20 workers and 100 files, (20 * 5 + 50) * 1.2 = 180
// files are needed, and (100 / 1.2 - 50) / 5 = 6.67 is cut to 6 workers.
OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles) {
  return {static_cast<uint64_t>((static_cast<double>(maxWorker) * 5 + 50) * 1.2),
          static_cast<int64_t>((static_cast<double>(maxOpenFiles) / 1.2 - 50) / 5)};
}
// Gives the soft limit, the one the kernel enforces, or 0 when it cannot be read.
uint64_t getMaxOpenFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return rl.rlim_cur;
}

}  // namespace tessel
