#include "tessel-worker/services.h"

namespace tessel {

WorkerServices::WorkerServices(std::vector<std::string> arguments,
                               Supervisor::Options supervisorOptions)
    : arguments_(std::move(arguments)), supervisor_(supervisorOptions) {}

WorkerServices::~WorkerServices() {
  // Before the task group: queue workers' loops and stop tasks may wait on a check.
  supervisor_.cancel();
}

void WorkerServices::setCurrentConfig(ConfigPtr config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

ConfigPtr WorkerServices::currentConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

void WorkerServices::openMetricsListener(const configurationStruct& config) {
  auto listener = startPrometheus(config);
  std::lock_guard lock(mu_);
  metrics_ = std::move(listener);
}

void WorkerServices::closeMetricsListener() {
  std::shared_ptr<PrometheusListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = std::move(metrics_);
  }
  if (listener) listener->Close();
}

}  // namespace tessel
