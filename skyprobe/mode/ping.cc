/*
 * Runs one instant query for the server's build information and ends the process with OK, printing
 * version, instance and the time taken. The answer is decoded straight into a reader that keeps a
 * sample count plus the first sample's labels and timestamp, so whether there was exactly one
 * entry is judged after decoding. Errors from the client or the query go back to the caller
 * instead.
 */
#include "skyprobe/mode/ping.h"

#include <chrono>
#include <cstdint>
#include <span>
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

buildInfo readBuildInfo(const helper::LabelSet& labels) {
  buildInfo info;
  for (const auto& [name, value] : labels) {
    if (name == "version") info.Version = std::string(value);
    if (name == "instance") info.Instance = std::string(value);
  }
  return info;
}

// Reads the answer's vector: how many samples it holds, and the first one's build labels and
// timestamp. Nothing else of the answer is kept.
class buildInfoReader : public helper::ResultVisitor {
 public:
  // A decode that starts over must not add to the count of the abandoned attempt, or one entry
  // would count as two.
  void Restart() override { *this = buildInfoReader(); }
  void Scalar(const helper::SamplePair&) override {}
  void VectorSample(helper::LabelSet metric, const helper::SamplePair& point) override {
    // Further samples only raise the count: two entries end at 2, which Ping rejects.
    if (samples++ == 0) {
      info = readBuildInfo(metric);
      timestamp = point.timestamp;
    }
  }
  void MatrixSeries(helper::LabelSet, std::span<const helper::SamplePair>) override {}

  size_t samples = 0;
  buildInfo info;
  int64_t timestamp = 0;
};

}  // namespace

verdict::Error Ping(std::string_view address, const helper::Connection& conn) {
  auto [client, err] = helper::NewAPIClientV1(address, conn);
  if (err) return err;
  auto start = std::chrono::steady_clock::now();
  buildInfoReader reader;
  // Left unset here, so it may be read only after the query's error has been ruled out.
  helper::ValueType type;
  auto qerr = client->Query(kPingQuery, std::chrono::system_clock::now(), &type, reader);
  auto end = std::chrono::steady_clock::now();
  if (qerr) return qerr;
  if (type != helper::ValueType::Vector || reader.samples != 1) {
    return verdict::Error("The query '" + std::string(kPingQuery) +
                          "' did not return a vector with a single entry");
  }
  helper::CheckTimestampFreshness(reader.timestamp);
  const buildInfo& info = reader.info;
  verdict::NewPerformanceData("duration", std::chrono::duration<double>(end - start).count())
      .Unit("s")
      .Min(0);
  verdict::Exit(verdict::OK, "Version: " + info.Version + ", Instance " + info.Instance);
}

}  // namespace skyprobe::mode
