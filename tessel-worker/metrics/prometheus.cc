/*
 * Keeps the worker's process-wide metric objects, offers small helpers that update them, and
 * serves them over HTTP. The first call of registerMetrics() fills theMetrics and droppedBy under
 * a once_flag, and metrics() makes that call itself, so helpers that go through it need no set-up.
 * CPU and memory observations take two paths, into the library's summary for sum and count and
 * into a windowed maximum beside it; collectMetrics() joins the two by family name and labels on a
 * scrape. PrometheusListener runs the HTTP server on a thread of its own until Close() stops and
 * joins it.
 */
#include "tessel-worker/metrics/prometheus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "tessel-worker/base/error.h"
#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/jobmetrics.h"
#include "tessel-worker/metrics/serverhealth.h"

namespace tessel {

namespace {

// The Go-style process metrics that the library does not provide.
class processCollector : public prometheus::Collectable {
 public:
  // Reads /proc anew on each call and keeps no state. A value that cannot be read is mostly left
  // out of the result rather than reported as 0; the open descriptor count is added
  // unconditionally.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    auto add = [&out](const char* name, const char* help, prometheus::MetricType type, double v) {
      prometheus::MetricFamily f;
      f.name = name;
      f.help = help;
      f.type = type;
      prometheus::ClientMetric m;
      if (type == prometheus::MetricType::Counter) {
        m.counter.value = v;
      } else {
        m.gauge.value = v;
      }
      f.metric.push_back(m);
      out.push_back(std::move(f));
    };
    // CPU and start times in the stat file are in clock ticks and the resident size is in pages,
    // hence these two factors.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so the split
    // starts after the last ')' instead of counting words from the beginning.
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      // Fields after the command name, starting with field 3 (state).
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f;
      std::string w;
      while (in >> w) f.push_back(w);
      // f[0] is field 3, so f[i] is field i + 3: f[11] and f[12] are fields 14 and 15 (utime,
      // stime), f[19] to f[21] are fields 22 to 24 (start time, virtual size, resident pages). The
      // highest index used is 21, which this check covers.
      if (f.size() > 21) {
        double utime = std::stod(f[11]), stime = std::stod(f[12]);
        double start = std::stod(f[19]), vsize = std::stod(f[20]), rss = std::stod(f[21]);
        // With 100 ticks a second, a utime of 150 and an stime of 50 give 2 seconds.
        add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            prometheus::MetricType::Counter, (utime + stime) / tick);
        add("process_resident_memory_bytes", "Resident memory size in bytes.",
            prometheus::MetricType::Gauge, rss * page);
        add("process_virtual_memory_bytes", "Virtual memory size in bytes.",
            prometheus::MetricType::Gauge, vsize);
        // The stat file gives the start relative to boot, so the boot time is added to get an
        // epoch value. A boot time of 0 means unknown, and then the metric is omitted.
        double boot = bootTime();
        if (boot > 0) {
          add("process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.",
              prometheus::MetricType::Gauge, boot + start / tick);
        }
      }
    }
    add("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge,
        openFds());
    rlimit rl{};
    // The soft limit is reported, the one that opening descriptors runs into.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      add("process_max_fds", "Maximum number of open file descriptors.",
          prometheus::MetricType::Gauge, static_cast<double>(rl.rlim_cur));
    }
    return out;
  }

 private:
  // Looks for the "btime" line of /proc/stat (boot time in epoch seconds) by reading the first
  // word of a line and skipping the rest. Returns 0 when the file, the line or its number cannot
  // be read.
  static double bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double v;
    while (in >> key) {
      if (key == "btime") return (in >> v) ? v : 0;
      in.ignore(1 << 20, '\n');
    }
    return 0;
  }
  // Counts the entries of /proc/self/fd without "." and "..". The count includes the descriptor
  // that opendir() holds, which is subtracted at the end; 0 when the directory cannot be opened.
  static double openFds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    double n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory handle used to count
  }
};

// Guards the filling of theMetrics and droppedBy. call_once also makes those writes visible to
// each thread that returns from it, so the pointers are read later without a lock.
std::once_flag registerOnce;
WorkerMetrics theMetrics;

// The label values of tesselworker_results_dropped_total, in the order of DropReason, and their
// series, made at registration so that each is there with 0 from the start.
constexpr const char* kDropReasons[] = {"retries_exhausted", "refused",    "spool_full",
                                        "spool_expired",     "superseded", "stopped"};
// Compares the lengths only, and takes kStopped for the last enumerator: when DropReason is
// reordered, the labels above must be reordered with it.
static_assert(std::size(kDropReasons) == static_cast<size_t>(DropReason::kStopped) + 1,
              "one label per drop reason, in the order of the enum");
// Indexed by DropReason. The entries stay null until registerMetrics() has run, and after it if
// the family failed to register.
prometheus::Counter* droppedBy[std::size(kDropReasons)] = {};

constexpr const char* kUserCpuTime = "tesselworker_plugin_user_cpu_time_seconds";
constexpr const char* kSystemCpuTime = "tesselworker_plugin_system_cpu_time_seconds";
constexpr const char* kMemoryPeak = "tesselworker_plugin_memory_peak_bytes";
// Used for the library's summaries and for the windowed maxima alike: ten minutes in five buckets,
// so a bucket is cleared every two minutes.
constexpr auto kSummaryMaxAge = std::chrono::minutes(10);
constexpr int kSummaryAgeBuckets = 5;

// The summaries' windowed maxima, by family name and label set.
struct summaryMaxima {
  std::mutex mu;
  // Called with mu held, so a replacement clock must not call back into anything that takes mu.
  std::function<windowedMax::clock::time_point()> now = [] { return windowedMax::clock::now(); };
  std::map<std::string, std::map<prometheus::Labels, windowedMax>> maxima;  // guarded by mu

  // The window of a label set is created at its first observation and starts at that moment.
  // Entries are never removed, so the map grows with the number of distinct label sets.
  void observe(const std::string& family, const prometheus::Labels& labels, double v) {
    std::lock_guard lock(mu);
    // Read under the lock, because setMetricsClockForTest() may replace `now` from another thread.
    auto t = now();
    auto& byLabels = maxima[family];
    auto it = byLabels.find(labels);
    if (it == byLabels.end()) {
      it = byLabels.emplace(labels, windowedMax(kSummaryMaxAge, kSummaryAgeBuckets, t)).first;
    }
    it->second.observe(v, t);
  }
};

summaryMaxima& maxima() {
  // Never deleted, so that static destruction at exit cannot pull the mutex or the map from under
  // a thread still reporting.
  static auto* m = new summaryMaxima;  // used by threads that outlive main
  return *m;
}

}  // namespace

// One pass: the lead byte fixes the sequence length and the range of the second byte, then the
// continuation bytes are checked. A bad sequence costs one replacement and one step, and the next
// byte is tried as a lead byte again. For E2 82 41, E2 fails because 41 is no continuation, 82
// fails because it cannot lead, and 41 is copied: two replacements, then "A".
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    // The range allowed for the second byte (well-formed sequences, Unicode table 3-7).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, stray continuation bytes and F5 upwards match no branch; len stays 0 and marks the
    // byte as malformed.
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 with a second byte below A0, like F0 with one below 90, would be an overlong form of a
      // character that fits a shorter sequence.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    // The length check comes before the loop, which would otherwise read past the end for a
    // sequence cut off by the end of the text.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

// Fewer than one bucket is raised to one, which keeps the step division and the modulo in rotate()
// away from zero. NaN marks a bucket that has seen nothing.
windowedMax::windowedMax(clock::duration maxAge, int ageBuckets, clock::time_point now)
    : buckets_(static_cast<size_t>(std::max(ageBuckets, 1)),
               std::numeric_limits<double>::quiet_NaN()),
      step_(maxAge / std::max(ageBuckets, 1)),
      lastRotation_(now) {}

// Each bucket holds the maximum since its own last clearing, and head_ is the one cleared longest
// ago, so it covers the longest stretch. Clearing it and moving head_ on makes the next oldest the
// one that get() reads. With a step of 2 minutes, a value seen at 0:00 and read at 9:59 has been
// through four clearings and still stands in the fifth bucket; at 10:01 the branch below wipes it.
void windowedMax::rotate(clock::time_point now) {
  if (now - lastRotation_ > step_ * static_cast<int>(buckets_.size())) {
    // Idle for longer than the whole window: everything has expired.
    std::fill(buckets_.begin(), buckets_.end(), std::numeric_limits<double>::quiet_NaN());
    lastRotation_ = now;
    return;
  }
  // lastRotation_ moves by whole steps, not to `now`, so the bucket boundaries do not drift with
  // irregular calls. After the check above, the loop leaves at least one bucket uncleared.
  while (now - lastRotation_ > step_) {
    buckets_[head_] = std::numeric_limits<double>::quiet_NaN();
    head_ = (head_ + 1) % buckets_.size();
    lastRotation_ += step_;
  }
}

// The value goes into all buckets, not just one; that is what lets get() answer from a single
// bucket. Expired data is cleared first, or the new value would be compared with it.
void windowedMax::observe(double v, clock::time_point now) {
  rotate(now);
  for (double& b : buckets_) b = std::fmax(b, v);  // fmax ignores the NaN of an empty bucket
}

// Rotates as well, since time may have passed without an observation. Reading therefore changes
// the object and needs the same lock as observe().
double windowedMax::get(clock::time_point now) {
  rotate(now);
  return buckets_[head_];
}

void setMetricsClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& m = maxima();
  std::lock_guard lock(m.mu);
  m.now = std::move(now);
}

// Takes the registry's snapshot first and then overwrites quantiles in that copy; the registered
// summaries are not touched.
std::vector<prometheus::MetricFamily> collectMetrics() {
  drainHistograms();
  auto families = metricsRegistry()->Collect();
  {
    auto& m = maxima();
    std::lock_guard lock(m.mu);
    // One time for the whole pass, so that all windows of a scrape end at the same moment.
    auto t = m.now();
    for (auto& family : families) {
      // Families without windowed maxima, such as counters and gauges, pass through unchanged.
      auto byLabels = m.maxima.find(family.name);
      if (byLabels == m.maxima.end()) continue;
      for (auto& metric : family.metric) {
        prometheus::Labels labels;
        // Rebuilds the map form that observe() used as key; being sorted by name, it does not
        // depend on the order of the labels in the snapshot.
        for (const auto& l : metric.label) labels[l.name] = l.value;
        auto it = byLabels->second.find(labels);
        prometheus::ClientMetric::Quantile q;
        q.quantile = 1;
        // The observing helpers update the library's summary before the maximum, so a scrape in
        // between can meet a series without a window. It shows NaN then.
        q.value = it == byLabels->second.end() ? std::numeric_limits<double>::quiet_NaN()
                                               : it->second.get(t);
        metric.summary.quantile = {q};
      }
    }
  }
  // The process metrics are appended here and are not part of the registry, so
  // metricsRegistry()->Collect() alone does not return them.
  static const processCollector process;
  for (auto& f : process.Collect()) families.push_back(std::move(f));
  return families;
}

// The holder is allocated once and never freed, which keeps the registry alive for threads still
// running during static destruction.
std::shared_ptr<prometheus::Registry> metricsRegistry() {
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

void registerMetrics() {
  // A failed family leaves a null pointer and the rest goes on; hence the null checks in the
  // update helpers.
  std::call_once(registerOnce, [] {
    using prometheus::BuildCounter;
    using prometheus::BuildGauge;
    using prometheus::BuildSummary;
    auto& m = theMetrics;
    m.info = registerFamily(
        BuildGauge().Name("tesselworker_info").Help("information about this worker"));
    // Add({}) creates the series without labels at once, so the gauge is exported as 0 before
    // anything sets it. The counter helper further down does the same.
    auto gauge = [](const char* name, const char* help) -> prometheus::Gauge* {
      auto* f = registerFamily(BuildGauge().Name(name).Help(help));
      return f ? &f->Add({}) : nullptr;
    };
    m.workersTotal =
        gauge("tesselworker_workers_total", "Total number of currently existing Workers");
    m.workersIdle = gauge("tesselworker_workers_idle", "Total number of currently idling Workers");
    m.workersBusy = gauge("tesselworker_workers_busy", "Total number of busy Workers");
    m.workersBalooning =
        gauge("tesselworker_workers_balooning", "Total number of extra balooning Workers running");
    // Just the family is made here: its series carry labels that are not known before the first
    // job.
    m.tasksCompleted = registerFamily(BuildCounter()
                                          .Name("tesselworker_tasks_completed_total")
                                          .Help("total nuber of completed tasks since startup"));
    m.tasksErrors = registerFamily(
        BuildCounter()
            .Name("tesselworker_tasks_errors_total")
            .Help("total nuber of errors in executed plugins (plugins with exit code > 0)"));
    m.pluginUserCpuTime = registerFamily(
        BuildSummary().Name(kUserCpuTime).Help("sum of the userTimes of executed plugins"));
    m.pluginSystemCpuTime = registerFamily(
        BuildSummary().Name(kSystemCpuTime).Help("sum of the systemTimes of executed plugins"));
    m.pluginMemoryPeak = registerFamily(
        BuildSummary().Name(kMemoryPeak).Help("peak memory use of executed plugins"));
    m.pluginLeftoverKills =
        registerFamily(BuildCounter()
                           .Name("tesselworker_plugin_leftover_kills_total")
                           .Help("number of checks whose leftover processes had to be killed"));
    auto counter = [](const char* name, const char* help) -> prometheus::Counter* {
      auto* f = registerFamily(BuildCounter().Name(name).Help(help));
      return f ? &f->Add({}) : nullptr;
    };
    m.resultsSent = counter("tesselworker_results_sent_total",
                            "results delivered to a job server, from the spool too");
    m.resultsDropped = registerFamily(BuildCounter()
                                          .Name("tesselworker_results_dropped_total")
                                          .Help("results given up, by reason"));
    if (m.resultsDropped) {
      // The library keeps a series at a fixed address while its family holds it, so the pointers
      // can be stored and used without another lookup.
      for (size_t i = 0; i < std::size(kDropReasons); ++i) {
        droppedBy[i] = &m.resultsDropped->Add({{"reason", kDropReasons[i]}});
      }
    }
    m.resultsSpooled =
        counter("tesselworker_results_spooled_total", "results written to the result spool");
    m.resultsReplayed =
        counter("tesselworker_results_replayed_total", "spooled results delivered to a job server");
    m.resultsQueueLength = gauge("tesselworker_results_queue_length",
                                 "results in memory waiting for delivery: queued or being sent");
    m.resultSpoolBytes =
        gauge("tesselworker_result_spool_bytes", "size of the result spool's files in bytes");
    // These run inside call_once, so they must not reach metrics() or registerMetrics(): entering
    // the same once_flag again from here would never return.
    registerJobMetrics();
    registerServerHealthMetrics();
  });
}

const WorkerMetrics& metrics() {
  registerMetrics();
  return theMetrics;
}

// The gauges are set one after the other, so a scrape in between can see a mixture of old and new.
// A total of 5 with 2 busy gives 3 idle; nothing stops a negative idle value if busy exceeds
// total.
void setWorkerGauges(double total, double busy) {
  const auto& m = metrics();
  if (m.workersTotal) m.workersTotal->Set(total);
  if (m.workersBusy) m.workersBusy->Set(busy);
  if (m.workersIdle) m.workersIdle->Set(total - busy);
}

void setBalooningWorkers(double n) {
  if (auto* g = metrics().workersBalooning) g->Set(n);
}

// The counter comes from jobTypeSeries(), not from theMetrics, and may be null like the others.
void countCompletedTask(const std::string& type) {
  if (auto* c = jobTypeSeries(type).completed) c->Increment();
}

void countTaskError(const std::string& type) {
  if (auto* c = jobTypeSeries(type).errors) c->Increment();
}

void observePluginCpuTime(const std::string& description, double userSeconds,
                          double systemSeconds) {
  // The library keeps sum and count only (no quantile estimation): its estimator does not
  // serve quantile 1, the largest observation, which the windowed maxima provide.
  static const prometheus::Summary::Quantiles none{};
  const auto& m = metrics();
  // The cleaned text is the label for the library and the key of the maximum alike. If the two
  // differed, collectMetrics() would not find the window and would report NaN.
  const prometheus::Labels labels{{"description", validUtf8(description)}};
  if (m.pluginUserCpuTime) {
    // Add() returns the existing series when the labels are known already, so repeated calls
    // accumulate in one summary.
    m.pluginUserCpuTime->Add(labels, none, kSummaryMaxAge, kSummaryAgeBuckets).Observe(userSeconds);
    maxima().observe(kUserCpuTime, labels, userSeconds);
  }
  if (m.pluginSystemCpuTime) {
    m.pluginSystemCpuTime->Add(labels, none, kSummaryMaxAge, kSummaryAgeBuckets)
        .Observe(systemSeconds);
    maxima().observe(kSystemCpuTime, labels, systemSeconds);
  }
}

void observePluginMemoryPeak(const std::string& description, double bytes) {
  static const prometheus::Summary::Quantiles none{};
  // The same double bookkeeping as for CPU time, with bytes as the unit.
  if (auto* f = metrics().pluginMemoryPeak) {
    const prometheus::Labels labels{{"description", validUtf8(description)}};
    f->Add(labels, none, kSummaryMaxAge, kSummaryAgeBuckets).Observe(bytes);
    maxima().observe(kMemoryPeak, labels, bytes);
  }
}

void countLeftoverKill(const std::string& description) {
  if (auto* f = metrics().pluginLeftoverKills) {
    f->Add({{"description", validUtf8(description)}}).Increment();
  }
}

void countResultsSent(double n) {
  if (auto* c = metrics().resultsSent) c->Increment(n);
}

void countResultsDropped(DropReason reason, double n) {
  // Called for its side effect: droppedBy is filled during registration. kSuperseded, for example,
  // has the value 4 and so selects the series labelled "superseded"; a value outside the array is
  // ignored.
  metrics();
  auto i = static_cast<size_t>(reason);
  if (i < std::size(droppedBy) && droppedBy[i]) droppedBy[i]->Increment(n);
}

void countResultsSpooled(double n) {
  if (auto* c = metrics().resultsSpooled) c->Increment(n);
}

void countResultsReplayed(double n) {
  if (auto* c = metrics().resultsReplayed) c->Increment(n);
}

void setResultQueueLength(double n) {
  if (auto* g = metrics().resultsQueueLength) g->Set(n);
}

void changeResultQueueLength(double delta) {
  if (auto* g = metrics().resultsQueueLength) g->Increment(delta);
}

void setResultSpoolBytes(double bytes) {
  if (auto* g = metrics().resultSpoolBytes) g->Set(bytes);
}

namespace {

// /metrics: the registry and the process metrics in the text exposition format.
HttpResponse serveMetrics(const HttpRequest& request) {
  // A HEAD request takes the same path as GET, and the body is built for it too.
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = textResponse(405, "method not allowed\n");
    // The headers are raw text, so the line brings its own CR LF.
    r.headers = "Allow: GET, HEAD\r\n";
    return r;
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, collectMetrics());
  return {200, "text/plain; version=0.0.4; charset=utf-8", text.str(), ""};
}

}  // namespace

// Takes ownership of listenFd. The thread starts in the body, when the members it uses are all
// constructed.
PrometheusListener::PrometheusListener(std::string address, int listenFd, int port)
    : address_(std::move(address)),
      port_(port),
      listenFd_(listenFd),
      server_(HttpRoutes{{"/metrics", serveMetrics}}) {
  thread_ = std::thread([this] {
    runGuarded([this] {
      if (Error e = server_.Serve(listenFd_.get())) {
        LOG_ERROR("prometheus listener %s: %s", address_, e.text());
      }
    });
  });
}

// A std::thread that is still joinable when destroyed ends the process, so the destructor has to
// go through Close().
PrometheusListener::~PrometheusListener() { Close(); }

// Does nothing on a second call, because the thread is no longer joinable. The descriptor is
// closed after the join: the serving thread uses it until then, and a number released earlier
// could be handed out again for something else.
void PrometheusListener::Close() {
  if (!thread_.joinable()) return;
  server_.Stop();
  thread_.join();
  listenFd_.reset();
  LOG_DEBUG("prometheus listener %s stopped", address_);
}

// The port passed on is the one filled in by openHttpListener(), which matters when the address
// asks for port 0. The constructor is private, so make_shared cannot be used; fd.release() hands
// the descriptor over to the new object.
std::shared_ptr<PrometheusListener> listenForMetrics(const std::string& address, std::string* err) {
  int port = 0;
  UniqueFd fd = openHttpListener(address, &port, err);
  if (!fd.valid()) return nullptr;
  return std::shared_ptr<PrometheusListener>(new PrometheusListener(address, fd.release(), port));
}

std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config) {
  registerMetrics();
  // Set before the address is looked at, so the info series exists without an endpoint too. The
  // information is in the labels; the value is a constant 1.
  if (auto* info = metrics().info) {
    info->Add({{"version", kVersion}, {"identifier", validUtf8(config.identifier)}}).Set(1);
  }
  if (config.prometheusServer.empty()) return nullptr;
  std::string err;
  auto listener = listenForMetrics(config.prometheusServer, &err);
  // Ends the process with exit code 1, so the lines after it have a listener.
  if (!listener) LOG_FATAL("starting prometheus exporter failed: %s", err);
  LOG_DEBUG("serving prometheus metrics at %s/metrics", config.prometheusServer);
  return listener;
}

}  // namespace tessel
