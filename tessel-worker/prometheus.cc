/*
 * Keeps one process-wide set of Prometheus metrics and serves it over HTTP together with figures
 * read from /proc. The metric pointers are filled once under a once flag, and the update helpers
 * reach them through metrics(), which runs the registration first if needed. A listener is opened
 * by resolving the address, trying a bind to get a clear error text, and only then building the
 * HTTP exposer. The exposer is given the shared registry and one process collector, whose values
 * are read anew for a scrape. startPrometheus ties these steps together for a configuration.
 */
#include "tessel-worker/prometheus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tessel-worker/configuration_parser.h"
#include "tessel-worker/error.h"
#include "tessel-worker/logger.h"

namespace tessel {

namespace {

// The Go-style process metrics that the library does not provide.
class processCollector : public prometheus::Collectable {
 public:
  // Builds the whole result from /proc and system calls and keeps nothing between calls. A value
  // that cannot be read is mostly left out instead of failing the scrape; the count of open
  // descriptors is reported as 0.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    // Wraps one number as a family with a single unlabelled sample. The value must go into the
    // member that matches the type, because the serializer reads only that one.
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
    // The kernel reports CPU times in clock ticks and resident memory in pages, so both units are
    // needed for the conversion. At 100 ticks a second, 250 ticks become 2.5 seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name stands in brackets and may itself contain spaces or brackets, so only the
    // last closing one reliably ends it.
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      // Fields after the command name, starting with field 3 (state).
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f;
      std::string w;
      while (in >> w) f.push_back(w);
      // Since f[0] is field 3, f[n] is field n + 3: f[11] and f[12] are fields 14 and 15, and
      // f[21] is field 24. More than 21 entries are needed for the highest index to exist.
      if (f.size() > 21) {
        double utime = std::stod(f[11]), stime = std::stod(f[12]);
        double start = std::stod(f[19]), vsize = std::stod(f[20]), rss = std::stod(f[21]);
        add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            prometheus::MetricType::Counter, (utime + stime) / tick);
        add("process_resident_memory_bytes", "Resident memory size in bytes.",
            prometheus::MetricType::Gauge, rss * page);
        add("process_virtual_memory_bytes", "Virtual memory size in bytes.",
            prometheus::MetricType::Gauge, vsize);
        // The start time is counted in ticks since boot, so the boot time is added to get an epoch
        // time: boot 1000000 and start 5000 at 100 ticks a second give 1000050. Without a boot
        // time the metric is left out.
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
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // This is the soft limit, the one at which opening another descriptor fails.
      add("process_max_fds", "Maximum number of open file descriptors.",
          prometheus::MetricType::Gauge, static_cast<double>(rl.rlim_cur));
    }
    return out;
  }

 private:
  // Returns the epoch second after the "btime" key, or 0 if the file, the key or its number cannot
  // be read; the caller takes 0 as unknown.
  static double bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double v;
    while (in >> key) {
      if (key == "btime") return (in >> v) ? v : 0;
      // Skips the rest of the line so that the next word read is again a key. The bound is
      // generous because some lines there, such as the interrupt counts, can be very long.
      in.ignore(1 << 20, '\n');
    }
    return 0;
  }
  // Counts the entries of the descriptor directory, leaving out "." and "..". Reading it takes a
  // descriptor that is listed too, so ten numbered entries mean nine that were open before.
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

// The flag guards the filling of the pointers below. They are written only inside the call_once
// and merely read afterwards, so readers that come through metrics() need no lock.
std::once_flag registerOnce;
WorkerMetrics theMetrics;

// The decltype names the family pointer type that belongs to the given builder without running the
// registration. An exception becomes null, so one failed metric does not keep the rest from being
// registered.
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

}  // namespace

// The pointer is allocated once and never deleted, so the registry stays usable while other static
// objects are destroyed at exit.
std::shared_ptr<prometheus::Registry> metricsRegistry() {
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

void registerMetrics() {
  // Concurrent first callers wait here until the lambda has finished, so none of them sees a
  // partly filled set.
  std::call_once(registerOnce, [] {
    using prometheus::BuildCounter;
    using prometheus::BuildGauge;
    using prometheus::BuildSummary;
    auto& m = theMetrics;
    m.info = registerFamily(
        BuildGauge().Name("tesselworker_info").Help("information about this worker"));
    // Adds the unlabelled gauge right away, so it is exported as 0 before its first update. The
    // families with labels stay empty until a label value is used.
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
    m.tasksCompleted = registerFamily(BuildCounter()
                                          .Name("tesselworker_tasks_completed_total")
                                          .Help("total nuber of completed tasks since startup"));
    m.tasksErrors = registerFamily(
        BuildCounter()
            .Name("tesselworker_tasks_errors_total")
            .Help("total nuber of errors in executed plugins (plugins with exit code > 0)"));
    m.pluginUserCpuTime = registerFamily(BuildSummary()
                                             .Name("tesselworker_plugin_user_cpu_time_seconds")
                                             .Help("sum of the userTimes of executed plugins"));
    m.pluginSystemCpuTime = registerFamily(BuildSummary()
                                               .Name("tesselworker_plugin_system_cpu_time_seconds")
                                               .Help("sum of the systemTimes of executed plugins"));
  });
}

const WorkerMetrics& metrics() {
  registerMetrics();
  return theMetrics;
}

// Each gauge is checked on its own, so one that failed to register does not stop the others from
// being updated.
void setWorkerGauges(double total, double busy) {
  const auto& m = metrics();
  if (m.workersTotal) m.workersTotal->Set(total);
  if (m.workersBusy) m.workersBusy->Set(busy);
  if (m.workersIdle) m.workersIdle->Set(total - busy);
}

void setBalooningWorkers(double n) {
  if (auto* g = metrics().workersBalooning) g->Set(n);
}

void countCompletedTask(const std::string& type) {
  // Add returns the existing counter when the labels are already known, so repeated calls raise
  // one series; a new type starts a series of its own.
  if (auto* f = metrics().tasksCompleted) f->Add({{"type", type}}).Increment();
}

void countTaskError(const std::string& type) {
  if (auto* f = metrics().tasksErrors) f->Add({{"type", type}}).Increment();
}

void observePluginCpuTime(const std::string& description, double userSeconds,
                          double systemSeconds) {
  // One objective: the largest observation (quantile 1) within 1 %, over ten minutes in five
  // age buckets.
  static const prometheus::Summary::Quantiles objectives{{1.0, 0.01}};
  const auto& m = metrics();
  const prometheus::Labels labels{{"description", description}};
  if (m.pluginUserCpuTime) {
    m.pluginUserCpuTime->Add(labels, objectives, std::chrono::minutes(10), 5).Observe(userSeconds);
  }
  if (m.pluginSystemCpuTime) {
    m.pluginSystemCpuTime->Add(labels, objectives, std::chrono::minutes(10), 5)
        .Observe(systemSeconds);
  }
}

PrometheusListener::PrometheusListener(std::string address,
                                       std::unique_ptr<prometheus::Exposer> exposer)
    : address_(std::move(address)), exposer_(std::move(exposer)) {
  // The port is asked of the exposer because a configured port 0 lets the system choose one. The
  // address keeps the configured text for the log.
  auto ports = exposer_->GetListeningPorts();
  if (!ports.empty()) port_ = ports.front();
}

PrometheusListener::~PrometheusListener() { Close(); }

// Destroying the exposer stops its HTTP server. The null check makes a second call, such as the
// destructor's after an explicit close, do nothing and log nothing; the address and port remain
// readable.
void PrometheusListener::Close() {
  if (!exposer_) return;
  exposer_.reset();
  LOG_DEBUG("prometheus listener %s stopped", address_);
}

std::shared_ptr<PrometheusListener> listenForMetrics(const std::string& address, std::string* err) {
  // An IPv6 host contains colons itself, so the last one is taken to part host and port.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    *err = "listen tcp " + address + ": address " + address + ": missing port in address";
    return nullptr;
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  // The brackets only set an IPv6 host apart from its port; getaddrinfo wants the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  // Resolve and try the address ourselves first: the HTTP library's own bind failure says
  // little about the cause.
  addrinfo hints{};
  // An empty host resolves to the IPv4 wildcard address through the null node name and AI_PASSIVE;
  // a given host may be of either family. The port must be a number, since AI_NUMERICSERV rules
  // out service names.
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *err = "listen tcp " + address + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  char ip[INET6_ADDRSTRLEN] = {0};
  // Only the first result is used, both for the trial bind and for the address given to the
  // exposer.
  int family = res->ai_family;
  if (family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, ip, sizeof ip);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Holds errno from the failing call, because the close and freeaddrinfo calls that follow may
  // change errno before the message is built.
  int bindErr = 0;
  if (fd < 0) {
    bindErr = errno;
  } else {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // This socket never listens and is closed at once, since the exposer has to bind the address
    // itself. With port 0 the port tried here need not be the one served later.
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) bindErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (bindErr != 0) {
    *err = "listen tcp " + address + ": bind: " + errnoText(bindErr);
    return nullptr;
  }

  // The HTTP library gets the numeric address found above, so it need not resolve a name. An IPv6
  // address gets its brackets back, and without a host the port stands alone.
  std::string ports = host.empty()         ? port
                      : family == AF_INET6 ? "[" + std::string(ip) + "]:" + port
                                           : std::string(ip) + ":" + port;
  std::unique_ptr<prometheus::Exposer> exposer;
  // The exposer can still fail after a good trial bind, so its exception is turned into the same
  // kind of error text.
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", ports, "num_threads", "2"});
  } catch (const std::exception& e) {
    *err = "listen tcp " + address + ": " + e.what();
    return nullptr;
  }
  // The exposer holds its collectables only weakly, so this static pointer is what keeps the
  // collector alive. All listeners of the process share it.
  static auto* collector =
      new std::shared_ptr<processCollector>(std::make_shared<processCollector>());
  exposer->RegisterCollectable(metricsRegistry());
  exposer->RegisterCollectable(*collector);
  return std::make_shared<PrometheusListener>(address, std::move(exposer));
}

std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config) {
  registerMetrics();
  // The info gauge is set before the address is looked at, so it is in the registry even when no
  // endpoint is configured.
  if (auto* info = metrics().info) {
    info->Add({{"version", kVersion}, {"identifier", config.identifier}}).Set(1);
  }
  if (config.prometheusServer.empty()) return nullptr;
  std::string err;
  auto listener = listenForMetrics(config.prometheusServer, &err);
  // The fatal log ends the process, so the lines below run only with an open listener.
  if (!listener) LOG_FATAL("starting prometheus exporter failed: %s", err);
  LOG_DEBUG("serving prometheus metrics at %s/metrics", config.prometheusServer);
  return listener;
}

}  // namespace tessel
