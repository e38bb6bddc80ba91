// Stand-ins for the pool, the payload cipher and the metrics exporter until they are built.
#include "pending_shims.h"

#include <sys/resource.h>

#include "mainWorker.h"
#include "reload.h"

namespace tessel {

std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config) {
  if (config.prometheusServer.empty()) return nullptr;
  return std::make_shared<PrometheusListener>();
}
std::optional<std::string> getKey(const configurationStruct&) { return std::nullopt; }
std::shared_ptr<const Cipher> createCipher(const std::optional<std::string>&, bool) {
  return nullptr;
}
void setCipher(std::shared_ptr<const Cipher>) {}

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
OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles) {
  return {static_cast<uint64_t>((static_cast<double>(maxWorker) * 5 + 50) * 1.2),
          static_cast<int64_t>((static_cast<double>(maxOpenFiles) / 1.2 - 50) / 5)};
}
uint64_t getMaxOpenFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return rl.rlim_cur;
}

}  // namespace tessel
