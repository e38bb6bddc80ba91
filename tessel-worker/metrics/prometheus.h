// The worker's Prometheus metrics and their HTTP exporter.
//
// The metric objects are process-wide: created once (registerMetrics), never reset, safe to
// update from any thread. Label values come from jobs and are made valid UTF-8 first (each byte
// that is not part of a well-formed sequence becomes U+FFFD), so that no job can make the
// exposition unreadable. The summaries' quantile 1 is the largest observation of the last ten
// minutes (a windowed maximum beside the library's sum and count).
//
// The exporter serves the process-wide registry and the process metrics at exactly /metrics
// (GET or HEAD) on the `prometheus_server` address, where ":port" means every interface, IPv6
// and IPv4, with the worker's HTTP server (httpserver.h) on a thread of its own. The listener
// it returns is owned by the caller (the process entry) and closed by it, from one thread at a
// time.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/metrics/httpserver.h"

namespace tessel {

struct configurationStruct;

// The process-wide registry that the exporter serves.
std::shared_ptr<prometheus::Registry> metricsRegistry();

// Registers the family `builder` describes with the process-wide registry; null when that
// fails (the error is printed as one line on standard output).
template <typename Builder>
auto registerFamily(Builder builder) -> decltype(&builder.Register(*metricsRegistry())) {
  try {
    return &builder.Register(*metricsRegistry());
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    std::fflush(stdout);
    return nullptr;
  }
}

// The metrics (the nine of the exporter, then the containment ones). A family is null when its
// registration failed (the error was printed).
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
  // Checks in cgroups of their own: peak memory, and checks that left processes to kill.
  prometheus::Family<prometheus::Summary>* pluginMemoryPeak = nullptr;
  prometheus::Family<prometheus::Counter>* pluginLeftoverKills = nullptr;
  // Result delivery, every series there from the start: results delivered, given up (by
  // reason), spooled and delivered from the spool; results waiting for delivery in memory, and
  // the size of the spool.
  prometheus::Counter* resultsSent = nullptr;
  prometheus::Family<prometheus::Counter>* resultsDropped = nullptr;
  prometheus::Counter* resultsSpooled = nullptr;
  prometheus::Counter* resultsReplayed = nullptr;
  prometheus::Gauge* resultsQueueLength = nullptr;
  prometheus::Gauge* resultSpoolBytes = nullptr;
};

// Why a result was given up: the label `reason` of tesselworker_results_dropped_total.
enum class DropReason {
  kRetriesExhausted,  // no job server took it within the retry window (and no spool)
  kRefused,           // no job server can take it: its queue name, or refused for its content
  kSpoolFull,         // the spool was over result_spool_max_size, or its disk full
  kSpoolExpired,      // it waited in the spool past result_spool_max_age
  kSuperseded,        // a newer result of its host and service was delivered first
  kStopped,           // still waiting when the process ended (and no spool)
};

// Registers the nine metrics, the ones beside them (the containment ones, jobmetrics.h and
// serverhealth.h) and the process collector with the process-wide registry, once per process; later
// calls do nothing. A registration error is printed as one line on standard output, and the other
// metrics are still registered.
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
void observePluginMemoryPeak(const std::string& description, double bytes);
void countLeftoverKill(const std::string& description);
void countResultsSent(double n = 1);
void countResultsDropped(DropReason reason, double n = 1);
void countResultsSpooled(double n = 1);
void countResultsReplayed(double n = 1);
// Sets the queue length outright (tests).
void setResultQueueLength(double n);
// Moves the queue length by `delta`: changes from many threads add up, where values set from
// counts read a moment earlier could leave a stale one.
void changeResultQueueLength(double delta);
void setResultSpoolBytes(double bytes);

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// The largest observation of a sliding window of `maxAge`, kept in `ageBuckets` buckets that
// are cleared one after the other (every maxAge / ageBuckets), so an observation counts for
// between maxAge - maxAge / ageBuckets and maxAge. NaN while the window holds no observation.
// Thread safety: none; callers lock.
class windowedMax {
 public:
  using clock = std::chrono::steady_clock;
  windowedMax(clock::duration maxAge, int ageBuckets, clock::time_point now);
  void observe(double v, clock::time_point now);
  double get(clock::time_point now);

 private:
  void rotate(clock::time_point now);

  std::vector<double> buckets_;
  size_t head_ = 0;
  clock::duration step_;
  clock::time_point lastRotation_;
};

// Everything /metrics serves, collected now: the registry with the summaries' quantile 1 set to
// their windowed maxima, then the process metrics.
std::vector<prometheus::MetricFamily> collectMetrics();

// The clock of the summaries' windows (steady_clock::now unless a test sets another).
void setMetricsClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

// An open metrics endpoint. Closing it (or destroying it) stops serving.
class PrometheusListener {
 public:
  ~PrometheusListener();
  PrometheusListener(const PrometheusListener&) = delete;
  PrometheusListener& operator=(const PrometheusListener&) = delete;

  void Close();
  const std::string& address() const { return address_; }
  int port() const { return port_; }  // the port actually bound

 private:
  friend std::shared_ptr<PrometheusListener> listenForMetrics(const std::string& address,
                                                              std::string* err);
  PrometheusListener(std::string address, int listenFd, int port);

  std::string address_;
  int port_ = 0;
  UniqueFd listenFd_;
  HttpServer server_;
  std::thread thread_;
};

// Opens a listener for `address` ("host:port", or ":port" for all interfaces, IPv6 and IPv4)
// serving the metrics at /metrics only. On failure returns null and sets `err`.
std::shared_ptr<PrometheusListener> listenForMetrics(const std::string& address, std::string* err);

// Starts the exporter for the configuration: registers the metrics, sets the info gauge and,
// when `prometheusServer` is set, opens the listener (Fatal when that fails). Returns null
// when no endpoint is configured.
std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config);

}  // namespace tessel
