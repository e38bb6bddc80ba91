// The metrics of the checks, kept on their hot path without a lock: per job type the series of
// tasks completed, failed and timed out and the histogram of check durations, the histogram of
// job waits, and the pool's upper limit.
//
// Per job type the series are found through a small table that readers search without a lock
// (the first 16 types; more are found under a mutex), so a check takes no lock for its metrics.
// The histograms count into atomic cells that a collection (collectMetrics) moves into the
// library's histograms: observations cost two atomic additions, and only a scrape takes the
// library's histogram locks. Label values are made valid UTF-8 as everywhere.
//
// Series that exist from the start: registerJobTypes gives every type a pool registers for its
// counters at 0 and its histogram, so that a rate or a ratio is 0 rather than empty.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

struct configurationStruct;

// Bucket bounds (seconds) of the duration histograms: 10 ms to 5 min.
const std::vector<double>& durationBuckets();

// Observations counted lock-free, moved into a library histogram by drain().
class AtomicHistogram {
 public:
  // `bounds` must outlive the object; `into` may be null (nothing is kept then).
  AtomicHistogram(const std::vector<double>& bounds, prometheus::Histogram* into);
  AtomicHistogram(const AtomicHistogram&) = delete;
  AtomicHistogram& operator=(const AtomicHistogram&) = delete;

  // A negative value counts as 0.
  void observe(double seconds);
  // Moves what was observed since the last drain into the library's histogram.
  void drain();

 private:
  const std::vector<double>& bounds_;
  prometheus::Histogram* const into_;
  std::vector<std::atomic<uint64_t>> counts_;  // one per bound, then +Inf
  std::atomic<uint64_t> sumNanos_{0};
};

// The series of one job type; null members for families that failed to register.
struct JobTypeSeries {
  std::string type;  // as the job gave it
  prometheus::Counter* completed = nullptr;
  prometheus::Counter* errors = nullptr;
  prometheus::Counter* timeouts = nullptr;
  AtomicHistogram* duration = nullptr;
};

// The series of `type`, created when it is new. Lives as long as the process.
const JobTypeSeries& jobTypeSeries(const std::string& type);

// The job types the queues of `config` bring: "host" (hosts, hostgroups), "service"
// (services, servicegroups), "eventhandler", "notification".
std::vector<std::string> jobTypesOf(const configurationStruct& config);
// Creates the series of `types` (at 0 where new).
void registerJobTypes(const std::vector<std::string>& types);

void observeCheckDuration(const std::string& type, double seconds);
void countCheckTimeout(const std::string& type);
// From the job's core_time to the start of its check.
void observeJobWait(double seconds);
// The pool's upper limit in force (max-worker).
void setWorkerLimit(double maxWorker);

// Moves every histogram's observations into the registry (collectMetrics does it first).
void drainHistograms();

// Registers the families (once per process; registerMetrics calls it).
void registerJobMetrics();

}  // namespace tessel
