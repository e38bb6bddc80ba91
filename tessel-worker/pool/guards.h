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

class Supervisor;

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

// What the worker holds open, by what holds it: the figures the bound from the open-files limit
// counts with (see descriptorUse for how they were measured).
struct DescriptorUse {
  int64_t fixed = 0;            // the process, the status worker, the probe, the listeners
  int64_t perSender = 1;        // a result sender (as many as max-worker, 1 to 10): its connection
  int64_t perQueueWorker = 0;   // a busy queue worker: its connections and the check it follows
  int64_t perBackgrounded = 0;  // a check running in the background
};

// The figures for `config` (its job servers, duplicate servers and listeners), with a running
// check held as `perFollowedCheck` descriptors while a queue worker follows it and
// `perBackgroundedCheck` once it runs in the background (the supervisor's figures).
DescriptorUse descriptorUse(const configurationStruct& config, int64_t perFollowedCheck,
                            int64_t perBackgroundedCheck);
// The figures for `config` with checks run by `supervisor`.
DescriptorUse descriptorUse(const configurationStruct& config, const Supervisor& supervisor);
// The figures of a worker with one job server, no duplicate server, no listener and its checks
// in process groups only: the least any configuration needs.
DescriptorUse leastDescriptorUse();

// The worker bound from the open-files limit: 20 % of the limit is kept free as a margin, the
// rest must hold what `use` counts.
struct OpenFilesBound {
  uint64_t required;          // open-files limit that maxWorker busy queue workers need
  int64_t maxWorker;          // the largest maxWorker that fits (at most the one asked for)
  int64_t maxPossibleWorker;  // checks that may run at once with that many queue workers
};
OpenFilesBound openFilesBound(int64_t maxWorker, uint64_t maxOpenFiles, const DescriptorUse& use);

// The record with maxWorker lowered to what the open-files limit carries (logged at Warn), or
// the same record when no change is needed or the limit is unknown (0). `possible` receives the
// number of checks that may run at once (queue workers and backgrounded checks together).
ConfigPtr clampToOpenFiles(ConfigPtr config, uint64_t maxOpenFiles, const DescriptorUse& use,
                           int64_t& possible);

// The configuration error when the open-files limit `maxOpenFiles` leaves no room for even one
// queue worker; empty text when it does or when the limit is unknown (0).
std::string openFilesError(uint64_t maxOpenFiles);

// The open-files limit of the process; 0 when it cannot be read (logged at Warn).
uint64_t getMaxOpenFiles();

}  // namespace tessel
