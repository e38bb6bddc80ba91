#include "tessel-worker/pool/guards.h"

#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "tessel-worker/config/logger.h"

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

OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles) {
  double required = (static_cast<double>(maxWorker) * 5 + 50) * 1.2;
  double possible = std::trunc((static_cast<double>(maxOpenFiles) / 1.2 - 50) / 5);
  // Saturate instead of converting out of range (undefined): a huge max-worker needs more
  // than any limit, and the clamp still applies.
  constexpr double kU64 = 18446744073709551616.0;  // 2^64
  constexpr double kI64 = 9223372036854775808.0;   // 2^63
  uint64_t req = required <= 0      ? 0
                 : required >= kU64 ? std::numeric_limits<uint64_t>::max()
                                    : static_cast<uint64_t>(required);
  int64_t pos =
      possible >= kI64 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(possible);
  return {req, pos};
}

std::string openFilesError(uint64_t maxOpenFiles) {
  if (maxOpenFiles == 0 || openFilesBound(1, maxOpenFiles).maxPossibleWorker >= 1) return "";
  return fmt::sprintf("open files ulimit of %d leaves no room for a worker, it must be at least %d",
                      maxOpenFiles, openFilesBound(1, 0).required);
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
