// The host resource guards: what the pool manager samples from /proc/loadavg and /proc/meminfo,
// and the limits it judges the samples by before it grows the pool (and before a job is
// backgrounded); and the bound that the open-files limit puts on the number of workers. Reading
// goes through a FileReader that tests replace; parsing and judging are plain functions. The pool
// record keeps the figures last sampled.
//
// Thread safety: every function here may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

// The whole content of a file, or none when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::string> readWholeFile(const std::string& path);

struct LoadAverages {
  double min1 = 0, min5 = 0, min15 = 0;
};
// The three load averages of a /proc/loadavg text; none when it holds fewer than three fields
// (a field that is no number reads as 0).
std::optional<LoadAverages> parseLoadAvg(std::string_view text);

// MemTotal and the memory available for new work of a /proc/meminfo text, in kB, each none when
// missing or malformed. Available is MemAvailable, the kernel's estimate that counts page cache
// and reclaimable slabs as free; MemFree (which counts them as used) only where a kernel has no
// MemAvailable (before 3.14).
struct MemInfo {
  std::optional<int64_t> total, available;
};
MemInfo parseMemInfo(std::string_view text);

// Whether any load limit is set (only then is /proc/loadavg read).
bool loadLimitsSet(const configurationStruct& config);

// Whether the load averages allow more queue workers: no limit set, or every set limit (above
// 0) is not exceeded by its figure (a figure of 0 never exceeds). Logs the first one that is
// exceeded at Debug.
bool loadsAllow(const configurationStruct& config, const LoadAverages& loads);

// Whether memory use allows more queue workers: no limit set, no total known, or the used share
// (100 - available × 100 / total, truncated) not above `mem_limit`. Logs a refusal at Debug.
bool memoryAllows(const configurationStruct& config, int64_t total, int64_t available);

// The worker bound from the open-files limit.
struct OpenFilesBound {
  uint64_t required;          // open-files limit that maxWorker needs
  int64_t maxPossibleWorker;  // concurrently running checks the limit allows
};
OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles);

// The configuration error when the open-files limit `maxOpenFiles` leaves no room for even one
// queue worker; empty text when it does or when the limit is unknown (0).
std::string openFilesError(uint64_t maxOpenFiles);

// The open-files limit of the process; 0 when it cannot be read (logged at Warn).
uint64_t getMaxOpenFiles();

}  // namespace tessel
