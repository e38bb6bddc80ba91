#include "tessel-worker/pool/guards.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/httpserver.h"
#include "tessel-worker/supervisor/supervisor.h"

namespace tessel {
namespace {

std::vector<std::string> fields(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<LoadAverages> parseLoadAvg(std::string_view text) {
  auto f = fields(text.substr(0, text.find('\n')));
  if (f.size() < 3) return std::nullopt;
  return LoadAverages{getFloat(f[0]), getFloat(f[1]), getFloat(f[2])};
}

MemInfo parseMemInfo(std::string_view text) {
  MemInfo m;
  std::optional<int64_t> free;
  while (!text.empty() && !(m.total && m.available)) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::optional<int64_t>* figure = line.starts_with("MemTotal:")       ? &m.total
                                     : line.starts_with("MemAvailable:") ? &m.available
                                     : line.starts_with("MemFree:")      ? &free
                                                                         : nullptr;
    if (!figure) continue;
    auto f = fields(line);
    if (f.size() < 2) continue;
    *figure = getInt(f[1]);
  }
  if (!m.available) m.available = free;
  return m;
}

bool loadLimitsSet(const configurationStruct& config) {
  return config.loadLimit1 > 0 || config.loadLimit5 > 0 || config.loadLimit15 > 0;
}

bool loadsAllow(const configurationStruct& config, const LoadAverages& loads) {
  if (!loadLimitsSet(config)) return true;
  if (config.loadLimit1 > 0 && loads.min1 > 0 && loads.min1 > config.loadLimit1) {
    LOG_DEBUG("not starting any more worker, load1 is too high: %f > %f", loads.min1,
              config.loadLimit1);
    return false;
  }
  if (config.loadLimit5 > 0 && loads.min5 > 0 && loads.min5 > config.loadLimit5) {
    LOG_DEBUG("not starting any more worker, load5 is too high: %f > %f", loads.min5,
              config.loadLimit5);
    return false;
  }
  if (config.loadLimit15 > 0 && loads.min15 > 0 && loads.min15 > config.loadLimit15) {
    LOG_DEBUG("not starting any more worker, load15 is too high: %f > %f", loads.min15,
              config.loadLimit15);
    return false;
  }
  return true;
}

bool memoryAllows(const configurationStruct& config, int64_t total, int64_t available) {
  if (config.memLimit <= 0 || total <= 0) return true;
  int64_t used = 100 - available * 100 / total;
  if (used > config.memLimit) {
    LOG_DEBUG("not starting any more worker, memory usage is too high: %d%% > %d%%", used,
              config.memLimit);
    return false;
  }
  return true;
}

// Descriptors held, as /proc/<pid>/fd of running workers showed them (one and two job servers,
// 10 to 200 queue workers, checks in cgroups and in process groups only):
//   the process:           18 (standard streams, log, the supervisor's epoll set and wake-ups,
//                              the spawner's /dev/null, the signal and completion threads'
//                              pipes, the cancel descriptors of the pool and the senders)
//   the probe:              1 (one connection at a time, while it connects)
//   a listener:            67 (metrics or profiling pages: the socket, its server's wake-up
//                              eventfd, its 64 connections and one just accepted)
//   the status worker:      1 per job server + 1 (its wake-up eventfd)
//   a result sender:        1 (its connection), as is a duplicate sender
//   a busy queue worker:    1 per job server + 1 (eventfd) + the check it follows: its pidfd, both
//                              ends of its two pipes, in a cgroup the cgroup's directory and
//                              memory.peak (7 with one job server and a cgroup without the
//                              memory controller, 8 with it; 6 in a process group)
//   a backgrounded check:   its pidfd, the read ends of its pipes, its cgroup's files (4 in a
//                              cgroup without the memory controller, 5 with it; 3 without)
// A cgroup of the free list is one a check ran in at the busiest moment, so the checks' figures
// cover it. Where the clamp budgeted five per queue worker, a busy one held eight: a worker with
// ulimit -n 1024 and max-worker=200 (clamped to 160) ran out at 137 sleeping checks.
constexpr int64_t kProcess = 18;
constexpr int64_t kProbe = 1;
constexpr int64_t kPerListener = 3 + static_cast<int64_t>(HttpServer::Options{}.maxConnections);
constexpr int64_t kPerConnection = 1;
constexpr int64_t kPerWakeUp = 1;

DescriptorUse descriptorUse(const configurationStruct& config, int64_t perFollowedCheck,
                            int64_t perBackgroundedCheck) {
  const int64_t servers = std::max<int64_t>(1, static_cast<int64_t>(config.server.size()));
  const int64_t listeners =
      (config.prometheusServer.empty() ? 0 : 1) + (config.flagProfile.empty() ? 0 : 1);
  DescriptorUse use;
  use.fixed = kProcess + kProbe + listeners * kPerListener + servers * kPerConnection + kPerWakeUp +
              static_cast<int64_t>(config.dupserver.size()) * kPerConnection;
  use.perSender = kPerConnection;
  use.perQueueWorker = servers * kPerConnection + kPerWakeUp + perFollowedCheck;
  use.perBackgrounded = perBackgroundedCheck;
  return use;
}

DescriptorUse descriptorUse(const configurationStruct& config, const Supervisor& supervisor) {
  return descriptorUse(config, static_cast<int64_t>(supervisor.descriptorsPerChild(true)),
                       static_cast<int64_t>(supervisor.descriptorsPerChild(false)));
}

DescriptorUse leastDescriptorUse() {
  configurationStruct one;
  one.server = {"one"};
  return descriptorUse(one, 5, 3);
}

namespace {

// Saturated instead of converted out of range (undefined): a huge figure needs more than any
// limit, and the clamp still applies.
uint64_t toUnsigned(double v) {
  constexpr double kU64 = 18446744073709551616.0;  // 2^64
  return v <= 0 ? 0 : v >= kU64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}
int64_t toSigned(double v) {
  constexpr double kI64 = 9223372036854775808.0;  // 2^63
  return v >= kI64    ? std::numeric_limits<int64_t>::max()
         : v <= -kI64 ? std::numeric_limits<int64_t>::min()
                      : static_cast<int64_t>(v);
}

// Descriptors `workers` busy queue workers hold with their share of the rest, before margin.
double held(const DescriptorUse& use, double workers) {
  const double senders = std::clamp(workers, 1.0, 10.0);
  return static_cast<double>(use.fixed) + senders * static_cast<double>(use.perSender) +
         workers * static_cast<double>(use.perQueueWorker);
}

}  // namespace

OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles, const DescriptorUse& use) {
  constexpr double kMargin = 1.2;
  const double usable = static_cast<double>(maxOpenFiles) / kMargin;
  const double asked = static_cast<double>(std::max<int64_t>(maxWorker, 0));
  OpenFilesBound b;
  b.required = toUnsigned(std::ceil(held(use, asked) * kMargin));
  // The largest count of queue workers that fits; the senders' share depends on it, so it is
  // found in two steps (with ten senders, then with as many as it found, when fewer).
  double fit = std::floor((usable - held(use, 0) - 10 * static_cast<double>(use.perSender)) /
                          static_cast<double>(std::max<int64_t>(use.perQueueWorker, 1)));
  if (fit < 10) {
    fit = std::floor((usable - static_cast<double>(use.fixed)) /
                     static_cast<double>(use.perQueueWorker + use.perSender));
  }
  b.maxWorker = toSigned(std::min(asked, std::max(fit, 0.0)));
  const double workers = static_cast<double>(b.maxWorker);
  const double background =
      std::floor((usable - held(use, workers)) /
                 static_cast<double>(std::max<int64_t>(use.perBackgrounded, 1)));
  b.maxPossibleWorker = toSigned(workers + background);
  return b;
}

ConfigPtr clampToOpenFiles(ConfigPtr config, uint64_t maxOpenFiles, const DescriptorUse& use,
                           int64_t& possible) {
  if (maxOpenFiles == 0) {
    // The limit could not be read (already logged): no clamp, and no room for backgrounding.
    possible = config->maxWorker;
    return config;
  }
  OpenFilesBound bound = openFilesBound(config->maxWorker, maxOpenFiles, use);
  possible = bound.maxPossibleWorker;
  if (maxOpenFiles >= bound.required) return config;
  auto clamped = std::make_shared<configurationStruct>(*config);
  clamped->maxWorker = bound.maxWorker;
  LOG_WARN(
      "current max worker setting (%d) requires open files ulimit of at least %d, current value "
      "is %d. Setting max worker limit to %d",
      config->maxWorker, bound.required, maxOpenFiles, clamped->maxWorker);
  return clamped;
}

std::string openFilesError(uint64_t maxOpenFiles) {
  const DescriptorUse least = leastDescriptorUse();
  if (maxOpenFiles == 0 || openFilesBound(1, maxOpenFiles, least).maxWorker >= 1) return "";
  return fmt::sprintf("open files ulimit of %d leaves no room for a worker, it must be at least %d",
                      maxOpenFiles, openFilesBound(1, 0, least).required);
}

uint64_t getMaxOpenFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    LOG_WARN("cannot fetch open files limit: %s", errnoText(errno));
    return 0;
  }
  return rl.rlim_cur;
}

}  // namespace tessel
