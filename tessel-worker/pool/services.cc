#include "tessel-worker/pool/services.h"

#include "tessel-worker/config/logger.h"

namespace tessel {

WorkerServices::WorkerServices(std::vector<std::string> arguments,
                               Supervisor::Options supervisorOptions, UsageTexts texts)
    : arguments_(std::move(arguments)), texts_(std::move(texts)), supervisor_(supervisorOptions) {}

WorkerServices::~WorkerServices() {
  // Before the task group: queue workers' loops and stop tasks may wait on a check.
  supervisor_.cancel();
}

void WorkerServices::setCurrentConfig(ConfigPtr config) { config_.store(std::move(config)); }

ConfigPtr WorkerServices::currentConfig() const { return config_.load(); }

void WorkerServices::openMetricsListener(const configurationStruct& config) {
  auto listener = startPrometheus(config);
  std::lock_guard lock(mu_);
  metrics_ = std::move(listener);
  metricsAddress_ = metrics_ ? config.prometheusServer : "";
}

void WorkerServices::moveMetricsListener(const configurationStruct& config) {
  std::shared_ptr<PrometheusListener> fresh;
  if (!config.prometheusServer.empty()) {
    std::string err;
    fresh = listenForMetrics(config.prometheusServer, &err);
    if (!fresh) {
      // The worker goes on; a later reload tries the address again.
      LOG_ERROR("starting prometheus exporter failed: %s", err);
      return;
    }
    LOG_DEBUG("serving prometheus metrics at %s/metrics", config.prometheusServer);
  }
  std::shared_ptr<PrometheusListener> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(metrics_);
    metrics_ = std::move(fresh);
    metricsAddress_ = config.prometheusServer;
  }
  if (old) old->Close();
}

std::string WorkerServices::metricsAddress() const {
  std::lock_guard lock(mu_);
  return metricsAddress_;
}

void WorkerServices::closeMetricsListener() {
  std::shared_ptr<PrometheusListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = std::move(metrics_);
  }
  if (listener) listener->Close();
  std::lock_guard lock(mu_);
  metricsAddress_.clear();
}

}  // namespace tessel
