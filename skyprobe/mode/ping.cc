/*
 * Runs one query for the build information, times it, and ends the process with OK and the version
 * and instance found in the sample's labels. A failed query, or an answer of another shape, goes
 * back to the caller as an error.
 */
#include "skyprobe/mode/ping.h"

#include <chrono>
#include <string>

#include "skyprobe/helper/prometheus.h"
#include "verdict/Exit.h"
#include "verdict/PerformanceData.h"
#include "verdict/States.h"

namespace skyprobe::mode {
namespace {

// The labels of the build information sample that the status line reports.
struct buildInfo {
  std::string Version;
  std::string Instance;
};

// A label that is absent leaves its field empty, so the status line then shows nothing in its
// place.
buildInfo readBuildInfo(const helper::LabelSet& labels) {
  buildInfo info;
  for (const auto& [name, value] : labels) {
    if (name == "version") info.Version = std::string(value);
    if (name == "instance") info.Instance = std::string(value);
  }
  return info;
}

}  // namespace

verdict::Error Ping(std::string_view address, const helper::Connection& conn) {
  auto [client, err] = helper::NewAPIClientV1(address, conn);
  if (err) return err;
  auto start = std::chrono::steady_clock::now();
  auto [result, qerr] = client->Query(kPingQuery, std::chrono::system_clock::now());
  // Read before the result is checked, so the duration covers the query alone and not the client's
  // setup.
  auto end = std::chrono::steady_clock::now();
  if (qerr) return qerr;
  // No match and several matches are both errors; past this check front() has exactly one sample
  // to refer to.
  if (result.type != helper::ValueType::Vector || result.vector.size() != 1) {
    return verdict::Error("The query '" + std::string(kPingQuery) +
                          "' did not return a vector with a single entry");
  }
  const helper::Sample& sample = result.vector.front();
  helper::CheckTimestampFreshness(sample.point.timestamp);
  buildInfo info = readBuildInfo(sample.metric);
  verdict::NewPerformanceData("duration", std::chrono::duration<double>(end - start).count())
      .Unit("s")
      .Min(0);
  verdict::Exit(verdict::OK, "Version: " + info.Version + ", Instance " + info.Instance);
}

}  // namespace skyprobe::mode
