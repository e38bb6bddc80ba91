// The worker's Prometheus metrics and their HTTP exporter.
//
// The metric objects are process-wide: created once (registerMetrics), never reset, safe to
// update from any thread. The exporter serves the process-wide registry at /metrics on the
// `prometheus_server` address; the listener it returns is owned by the caller (the process
// entry) and closed by it, from one thread at a time.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <memory>
#include <string>

namespace tessel {

struct configurationStruct;

// The process-wide registry that the exporter serves.
std::shared_ptr<prometheus::Registry> metricsRegistry();

// The nine metrics. A family is null when its registration failed (the error was printed).
struct WorkerMetrics {
  prometheus::Family<prometheus::Gauge>* info = nullptr;
  prometheus::Gauge* workersTotal = nullptr;
  prometheus::Gauge* workersIdle = nullptr;
  prometheus::Gauge* workersBusy = nullptr;
  prometheus::Gauge* workersBalooning = nullptr;
  prometheus::Family<prometheus::Counter>* tasksCompleted = nullptr;
  prometheus::Family<prometheus::Counter>* tasksErrors = nullptr;
  prometheus::Family<prometheus::Summary>* pluginUserCpuTime = nullptr;
  prometheus::Family<prometheus::Summary>* pluginSystemCpuTime = nullptr;
};

// Registers the nine metrics and the process collector with the process-wide registry, once
// per process; later calls do nothing. A registration error is printed as one line on
// standard output, and the other metrics are still registered.
void registerMetrics();

// The metrics (registerMetrics() first if it has not run yet).
const WorkerMetrics& metrics();

// Update helpers for the pool and the job path; each is a no-op for a metric that failed to
// register.
void setWorkerGauges(double total, double busy);  // total, busy and idle = total - busy
void setBalooningWorkers(double n);
void countCompletedTask(const std::string& type);
void countTaskError(const std::string& type);
void observePluginCpuTime(const std::string& description, double userSeconds, double systemSeconds);

// An open metrics endpoint. Closing it (or destroying it) stops serving.
class PrometheusListener {
 public:
  PrometheusListener(std::string address, std::unique_ptr<prometheus::Exposer> exposer);
  ~PrometheusListener();
  PrometheusListener(const PrometheusListener&) = delete;
  PrometheusListener& operator=(const PrometheusListener&) = delete;

  void Close();
  const std::string& address() const { return address_; }
  int port() const { return port_; }  // the port actually bound

 private:
  std::string address_;
  int port_ = 0;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// Opens a listener for `address` ("host:port" or ":port" for all interfaces) serving the
// registry at /metrics only. On failure returns null and sets `err`.
std::shared_ptr<PrometheusListener> listenForMetrics(const std::string& address, std::string* err);

// Starts the exporter for the configuration: registers the metrics, sets the info gauge and,
// when `prometheusServer` is set, opens the listener (Fatal when that fails). Returns null
// when no endpoint is configured.
std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config);

}  // namespace tessel
