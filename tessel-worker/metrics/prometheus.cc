#include "tessel-worker/metrics/prometheus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "tessel-worker/base/error.h"
#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/config/logger.h"

namespace tessel {

namespace {

// The Go-style process metrics that the library does not provide.
class processCollector : public prometheus::Collectable {
 public:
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
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      // Fields after the command name, starting with field 3 (state).
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f;
      std::string w;
      while (in >> w) f.push_back(w);
      if (f.size() > 21) {
        double utime = std::stod(f[11]), stime = std::stod(f[12]);
        double start = std::stod(f[19]), vsize = std::stod(f[20]), rss = std::stod(f[21]);
        add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            prometheus::MetricType::Counter, (utime + stime) / tick);
        add("process_resident_memory_bytes", "Resident memory size in bytes.",
            prometheus::MetricType::Gauge, rss * page);
        add("process_virtual_memory_bytes", "Virtual memory size in bytes.",
            prometheus::MetricType::Gauge, vsize);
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
      add("process_max_fds", "Maximum number of open file descriptors.",
          prometheus::MetricType::Gauge, static_cast<double>(rl.rlim_cur));
    }
    return out;
  }

 private:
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

std::once_flag registerOnce;
WorkerMetrics theMetrics;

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

constexpr const char* kUserCpuTime = "tesselworker_plugin_user_cpu_time_seconds";
constexpr const char* kSystemCpuTime = "tesselworker_plugin_system_cpu_time_seconds";
constexpr const char* kMemoryPeak = "tesselworker_plugin_memory_peak_bytes";
constexpr auto kSummaryMaxAge = std::chrono::minutes(10);
constexpr int kSummaryAgeBuckets = 5;

// The summaries' windowed maxima, by family name and label set.
struct summaryMaxima {
  std::mutex mu;
  std::function<windowedMax::clock::time_point()> now = [] { return windowedMax::clock::now(); };
  std::map<std::string, std::map<prometheus::Labels, windowedMax>> maxima;  // guarded by mu

  void observe(const std::string& family, const prometheus::Labels& labels, double v) {
    std::lock_guard lock(mu);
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
  static auto* m = new summaryMaxima;  // used by threads that outlive main
  return *m;
}

}  // namespace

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
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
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

windowedMax::windowedMax(clock::duration maxAge, int ageBuckets, clock::time_point now)
    : buckets_(static_cast<size_t>(std::max(ageBuckets, 1)),
               std::numeric_limits<double>::quiet_NaN()),
      step_(maxAge / std::max(ageBuckets, 1)),
      lastRotation_(now) {}

void windowedMax::rotate(clock::time_point now) {
  if (now - lastRotation_ > step_ * static_cast<int>(buckets_.size())) {
    // Idle for longer than the whole window: everything has expired.
    std::fill(buckets_.begin(), buckets_.end(), std::numeric_limits<double>::quiet_NaN());
    lastRotation_ = now;
    return;
  }
  while (now - lastRotation_ > step_) {
    buckets_[head_] = std::numeric_limits<double>::quiet_NaN();
    head_ = (head_ + 1) % buckets_.size();
    lastRotation_ += step_;
  }
}

void windowedMax::observe(double v, clock::time_point now) {
  rotate(now);
  for (double& b : buckets_) b = std::fmax(b, v);  // fmax ignores the NaN of an empty bucket
}

double windowedMax::get(clock::time_point now) {
  rotate(now);
  return buckets_[head_];
}

void setMetricsClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& m = maxima();
  std::lock_guard lock(m.mu);
  m.now = std::move(now);
}

std::vector<prometheus::MetricFamily> collectMetrics() {
  auto families = metricsRegistry()->Collect();
  {
    auto& m = maxima();
    std::lock_guard lock(m.mu);
    auto t = m.now();
    for (auto& family : families) {
      auto byLabels = m.maxima.find(family.name);
      if (byLabels == m.maxima.end()) continue;
      for (auto& metric : family.metric) {
        prometheus::Labels labels;
        for (const auto& l : metric.label) labels[l.name] = l.value;
        auto it = byLabels->second.find(labels);
        prometheus::ClientMetric::Quantile q;
        q.quantile = 1;
        q.value = it == byLabels->second.end() ? std::numeric_limits<double>::quiet_NaN()
                                               : it->second.get(t);
        metric.summary.quantile = {q};
      }
    }
  }
  static const processCollector process;
  for (auto& f : process.Collect()) families.push_back(std::move(f));
  return families;
}

std::shared_ptr<prometheus::Registry> metricsRegistry() {
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

void registerMetrics() {
  std::call_once(registerOnce, [] {
    using prometheus::BuildCounter;
    using prometheus::BuildGauge;
    using prometheus::BuildSummary;
    auto& m = theMetrics;
    m.info = registerFamily(
        BuildGauge().Name("tesselworker_info").Help("information about this worker"));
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
  });
}

const WorkerMetrics& metrics() {
  registerMetrics();
  return theMetrics;
}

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
  if (auto* f = metrics().tasksCompleted) f->Add({{"type", validUtf8(type)}}).Increment();
}

void countTaskError(const std::string& type) {
  if (auto* f = metrics().tasksErrors) f->Add({{"type", validUtf8(type)}}).Increment();
}

void observePluginCpuTime(const std::string& description, double userSeconds,
                          double systemSeconds) {
  // The library keeps sum and count only (no quantile estimation): its estimator does not
  // serve quantile 1, the largest observation, which the windowed maxima provide.
  static const prometheus::Summary::Quantiles none{};
  const auto& m = metrics();
  const prometheus::Labels labels{{"description", validUtf8(description)}};
  if (m.pluginUserCpuTime) {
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

namespace {

constexpr size_t kMaxConnections = 32;
constexpr size_t kMaxRequestSize = 16 << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kResponseTimeout = std::chrono::seconds(30);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string httpResponse(int code, const char* reason, const char* type, const std::string& body,
                         bool head, const char* extra = "") {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
      code, reason, type, body.size(), extra);
  if (!head) out += body;
  return out;
}

// The answer to one request head (the bytes up to the blank line).
std::string answerRequest(std::string_view request) {
  auto lineEnd = request.find("\r\n");
  std::string_view line = request.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return httpResponse(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", false);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  const bool head = method == "HEAD";
  if (path != "/metrics") {
    return httpResponse(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n",
                        head);
  }
  if (method != "GET" && !head) {
    return httpResponse(405, "Method Not Allowed", "text/plain; charset=utf-8",
                        "method not allowed\n", false, "Allow: GET, HEAD\r\n");
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, collectMetrics());
  return httpResponse(200, "OK", "text/plain; version=0.0.4; charset=utf-8", text.str(), head);
}

// Opens a listening socket; returns the descriptor or -1 with `err` set.
int openListener(const std::string& address, int* port, std::string* err) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    *err = "listen tcp " + address + ": address " + address + ": missing port in address";
    return -1;
  }
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // ":port" is every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone on a host
  // without IPv6.
  const int families[] = {host.empty() ? AF_INET6 : AF_UNSPEC, host.empty() ? AF_INET : -1};
  int lastErr = 0;
  for (int family : families) {
    if (family < 0) break;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      if (host.empty() && family == AF_INET6 && (rc == EAI_FAMILY || rc == EAI_ADDRFAMILY)) {
        continue;
      }
      *err = "listen tcp " + address + ": " + ::gai_strerror(rc);
      return -1;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = errno;
      ::freeaddrinfo(res);
      if (host.empty() && family == AF_INET6 && lastErr == EAFNOSUPPORT) continue;
      *err = "listen tcp " + address + ": socket: " + errnoText(lastErr);
      return -1;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    int rcBind = ::bind(fd, res->ai_addr, res->ai_addrlen);
    lastErr = rcBind == 0 ? 0 : errno;
    ::freeaddrinfo(res);
    if (rcBind != 0) {
      ::close(fd);
      // IPv6 switched off on this host: IPv4 alone.
      if (host.empty() && family == AF_INET6 && lastErr == EADDRNOTAVAIL) continue;
      *err = "listen tcp " + address + ": bind: " + errnoText(lastErr);
      return -1;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      *err = "listen tcp " + address + ": listen: " + errnoText(errno);
      ::close(fd);
      return -1;
    }
    *port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    return fd;
  }
  *err = "listen tcp " + address + ": " + errnoText(lastErr ? lastErr : EAFNOSUPPORT);
  return -1;
}

}  // namespace

PrometheusListener::PrometheusListener(std::string address, int listenFd, int port)
    : address_(std::move(address)), port_(port), listenFd_(listenFd) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { runGuarded([this] { serve(); }); });
}

PrometheusListener::~PrometheusListener() { Close(); }

void PrometheusListener::Close() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  LOG_DEBUG("prometheus listener %s stopped", address_);
}

void PrometheusListener::serve() {
  using clock = std::chrono::steady_clock;
  struct connection {
    int fd;
    std::string in;
    std::string out;
    size_t sent = 0;
    clock::time_point deadline;
  };
  std::vector<connection> conns;
  std::vector<pollfd> fds;
  auto closeConn = [](connection& c) {
    ::close(c.fd);
    c.fd = -1;
  };
  // Set when accepting failed for want of descriptors or memory: the listener stays readable,
  // so it rests a while instead of spinning.
  auto acceptPausedUntil = clock::time_point::min();
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    // A full house stops taking connections; the kernel's backlog holds the next ones.
    const bool paused = clock::now() < acceptPausedUntil;
    fds.push_back({conns.size() < kMaxConnections && !paused ? listenFd_ : -1, POLLIN, 0});
    auto next = paused ? acceptPausedUntil : clock::time_point::max();
    for (auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      LOG_ERROR("prometheus listener %s: poll: %s", address_, errnoText(errno));
      break;
    }
    if (n > 0 && fds[0].revents != 0) break;  // Close
    const auto now = clock::now();
    for (size_t i = 0; n > 0 && i < conns.size(); ++i) {
      auto& c = conns[i];
      if (fds[i + 2].revents == 0) continue;
      if (c.out.empty()) {
        char buf[4096];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          closeConn(c);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(r));
        auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) end = c.in.find("\n\n");
        if (end == std::string::npos) {
          if (c.in.size() > kMaxRequestSize) {
            c.out = httpResponse(431, "Request Header Fields Too Large",
                                 "text/plain; charset=utf-8", "request too large\n", false);
            c.deadline = now + kResponseTimeout;
          }
          continue;
        }
        c.out = answerRequest(std::string_view(c.in).substr(0, end));
        c.deadline = now + kResponseTimeout;
      } else {
        ssize_t w =
            ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) {
          closeConn(c);
          continue;
        }
        c.sent += static_cast<size_t>(w);
        if (c.sent == c.out.size()) closeConn(c);
      }
    }
    for (auto& c : conns) {
      if (c.fd >= 0 && c.deadline <= now) closeConn(c);
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](auto& c) { return c.fd < 0; }),
                conns.end());
    if (n > 0 && fds[1].revents != 0) {
      while (conns.size() < kMaxConnections) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptPausedUntil = now + kAcceptPause;
          }
          break;  // EAGAIN: none left; a refused or aborted connection: the next round
        }
        conns.push_back({fd, {}, {}, 0, now + kRequestTimeout});
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

std::shared_ptr<PrometheusListener> listenForMetrics(const std::string& address, std::string* err) {
  int port = 0;
  int fd = openListener(address, &port, err);
  if (fd < 0) return nullptr;
  return std::shared_ptr<PrometheusListener>(new PrometheusListener(address, fd, port));
}

std::shared_ptr<PrometheusListener> startPrometheus(const configurationStruct& config) {
  registerMetrics();
  if (auto* info = metrics().info) {
    info->Add({{"version", kVersion}, {"identifier", validUtf8(config.identifier)}}).Set(1);
  }
  if (config.prometheusServer.empty()) return nullptr;
  std::string err;
  auto listener = listenForMetrics(config.prometheusServer, &err);
  if (!listener) LOG_FATAL("starting prometheus exporter failed: %s", err);
  LOG_DEBUG("serving prometheus metrics at %s/metrics", config.prometheusServer);
  return listener;
}

}  // namespace tessel
