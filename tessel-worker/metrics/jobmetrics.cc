/*
 * Finds a job type's counters and histogram, counts durations and waits into atomic cells, and
 * moves those cells into the Prometheus registry when drained. Observations go through the type
 * table or jobWait into an AtomicHistogram and leave through drainHistograms, which walks the list
 * that newHistogram fills. Creating a series calls registerMetrics before it reads the shared
 * family pointers, because a series built while they are null would keep its null members for
 * good.
 */
#include "tessel-worker/metrics/jobmetrics.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/metrics/prometheus.h"

namespace tessel {
namespace {

constexpr double kNanos = 1e9;

// Null until registerJobMetrics has run, and afterwards for a family that failed to register, so
// users test each pointer.
struct Families {
  prometheus::Family<prometheus::Histogram>* duration = nullptr;
  prometheus::Family<prometheus::Counter>* timeouts = nullptr;
  prometheus::Family<prometheus::Histogram>* jobWait = nullptr;
  prometheus::Gauge* workersMax = nullptr;
};

Families& families() {
  static Families f;
  return f;
}

// Every AtomicHistogram, for drainHistograms; they are never destroyed.
struct Drains {
  std::mutex mu;
  std::vector<AtomicHistogram*> all;  // guarded by mu
};

Drains& drains() {
  static auto* d = new Drains;  // used by threads that outlive main
  return *d;
}

// With a null family the histogram still exists and discards what it counts, so callers need no
// null check. TypeTable::add calls this with its own mutex held, which fixes the lock order: the
// table's mutex first, then Drains::mu. Code under Drains::mu must not look up a type.
AtomicHistogram* newHistogram(prometheus::Family<prometheus::Histogram>* family,
                              const prometheus::Labels& labels) {
  prometheus::Histogram* into = family ? &family->Add(labels, durationBuckets()) : nullptr;
  auto* h = new AtomicHistogram(durationBuckets(), into);  // lives as long as the process
  auto& d = drains();
  std::lock_guard lock(d.mu);
  d.all.push_back(h);
  return h;
}

// The series by type: the first kSlots in slots that readers search without a lock (published
// with `used`, never changed afterwards), every one in `all` under mu.
class TypeTable {
 public:
  const JobTypeSeries& get(const std::string& type) {
    // Pairs with the release store in add: a reader that sees n also sees the first n slots and
    // the series they point to, fully built.
    const size_t n = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
      const JobTypeSeries* s = slots_[i];
      if (s->type == type) return *s;
    }
    return add(type);
  }

 private:
  static constexpr size_t kSlots = 16;

  const JobTypeSeries& add(const std::string& type) {
    std::lock_guard lock(mu_);
    // Searched again under the lock, since another thread may have added the type after the slot
    // search missed. Types past the 16th are also found here.
    auto it = all_.find(type);
    if (it != all_.end()) return *it->second;
    registerMetrics();
    const auto& m = metrics();
    auto s = std::make_unique<JobTypeSeries>();
    s->type = type;
    // Only the label is repaired; the map key and s->type keep the raw bytes, so later lookups
    // with the same input match.
    const prometheus::Labels labels{{"type", validUtf8(type)}};
    if (m.tasksCompleted) s->completed = &m.tasksCompleted->Add(labels);
    if (m.tasksErrors) s->errors = &m.tasksErrors->Add(labels);
    if (families().timeouts) s->timeouts = &families().timeouts->Add(labels);
    s->duration = newHistogram(families().duration, labels);
    const JobTypeSeries* added = s.get();
    all_.emplace(type, std::move(s));
    const size_t n = used_.load(std::memory_order_relaxed);
    if (n < kSlots) {
      slots_[n] = added;
      // Stored last, after the slot is filled; the other order would let a reader follow a null
      // slot.
      used_.store(n + 1, std::memory_order_release);
    }
    return *added;
  }

  std::array<const JobTypeSeries*, kSlots> slots_{};
  std::atomic<size_t> used_{0};
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<JobTypeSeries>> all_;  // guarded by mu_
};

TypeTable& types() {
  static auto* t = new TypeTable;  // used by threads that outlive main
  return *t;
}

AtomicHistogram& jobWait() {
  static AtomicHistogram* h = [] {
    registerMetrics();
    return newHistogram(families().jobWait, {});
  }();
  return *h;
}

}  // namespace

const std::vector<double>& durationBuckets() {
  // Must stay ascending for the binary search in observe. These 14 bounds give 15 cells, the last
  // for anything above 300.
  static const std::vector<double> b = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                        2.5,  5,     10,   30,  60,   120, 300};
  return b;
}

AtomicHistogram::AtomicHistogram(const std::vector<double>& bounds, prometheus::Histogram* into)
    : bounds_(bounds), into_(into), counts_(bounds.size() + 1) {}

void AtomicHistogram::observe(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // NaN too
  // The first bound not below the value, so bounds are inclusive: 0.25 goes to cell 4, 0.3 to cell
  // 5 (bound 0.5), and 400 to cell 14.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) -
                                       bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A duration beyond 500 years counts as that: the sum stays within 64 bits.
  const double nanos = std::min(seconds * kNanos, 1.6e19);
  sumNanos_.fetch_add(static_cast<uint64_t>(std::round(nanos)), std::memory_order_relaxed);
}

void AtomicHistogram::drain() {
  std::vector<double> increments(counts_.size());
  bool any = false;
  for (size_t i = 0; i < counts_.size(); ++i) {
    // Reading and zeroing in one step keeps an observation that arrives meanwhile for the next
    // drain.
    increments[i] = static_cast<double>(counts_[i].exchange(0, std::memory_order_relaxed));
    any = any || increments[i] > 0;
  }
  const uint64_t sum = sumNanos_.exchange(0, std::memory_order_relaxed);
  // A drain can fall between the two additions of one observe, taking its count now and its sum
  // next time; a sum without counts is therefore still passed on.
  if (!into_ || (!any && sum == 0)) return;
  into_->ObserveMultiple(increments, static_cast<double>(sum) / kNanos);
}

const JobTypeSeries& jobTypeSeries(const std::string& type) { return types().get(type); }

std::vector<std::string> jobTypesOf(const configurationStruct& config) {
  std::vector<std::string> out;
  auto add = [&out](bool on, const char* type) {
    if (on && std::find(out.begin(), out.end(), type) == out.end()) out.emplace_back(type);
  };
  // A non-empty group list is enough: with hosts off and one hostgroup, "host" is still returned.
  add(config.hosts || !config.hostgroups.empty(), "host");
  add(config.services || !config.servicegroups.empty(), "service");
  add(config.eventhandler, "eventhandler");
  add(config.notifications, "notification");
  return out;
}

void registerJobTypes(const std::vector<std::string>& list) {
  // The lookup is made for its side effect of creating the series. Earlier entries take the
  // lock-free slots first.
  for (const auto& t : list) jobTypeSeries(t);
}

void observeCheckDuration(const std::string& type, double seconds) {
  jobTypeSeries(type).duration->observe(seconds);
}

void countCheckTimeout(const std::string& type) {
  if (auto* c = jobTypeSeries(type).timeouts) c->Increment();
}

void observeJobWait(double seconds) { jobWait().observe(seconds); }

void setWorkerLimit(double maxWorker) {
  registerMetrics();
  if (auto* g = families().workersMax) g->Set(maxWorker);
}

void drainHistograms() {
  auto& d = drains();
  // Held through the whole walk, so creating a histogram waits for it, while observing into an
  // existing one does not.
  std::lock_guard lock(d.mu);
  for (auto* h : d.all) h->drain();
}

void registerJobMetrics() {
  auto& f = families();
  f.duration =
      registerFamily(prometheus::BuildHistogram()
                         .Name("tesselworker_check_duration_seconds")
                         .Help("wall time of executed plugins, from their start to their end"));
  f.timeouts = registerFamily(prometheus::BuildCounter()
                                  .Name("tesselworker_check_timeouts_total")
                                  .Help("total number of checks that ran into their time limit"));
  f.jobWait = registerFamily(prometheus::BuildHistogram()
                                 .Name("tesselworker_job_wait_seconds")
                                 .Help("time from a job's core_time to the start of its check, "
                                       "for jobs that give a core_time"));
  auto* max = registerFamily(prometheus::BuildGauge()
                                 .Name("tesselworker_workers_max")
                                 .Help("Largest number of Workers the pool may have (max-worker)"));
  // The gauge has no labels, so its single series is created here; the other families get theirs
  // when a type or the first job wait needs them.
  f.workersMax = max ? &max->Add({}) : nullptr;
}

}  // namespace tessel
