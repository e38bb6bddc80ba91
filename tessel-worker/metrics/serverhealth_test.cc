#include "tessel-worker/metrics/serverhealth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

// The value of the up gauge of `address` in `role`, none when it has no series.
std::optional<double> UpGauge(ServerRole role, const std::string& address) {
  for (const auto& family : collectMetrics()) {
    if (family.name != "tesselworker_jobserver_up") continue;
    for (const auto& m : family.metric) {
      std::string server, r;
      for (const auto& l : m.label) {
        if (l.name == "server") server = l.value;
        if (l.name == "role") r = l.value;
      }
      if (server == address && r == roleName(role)) return m.gauge.value;
    }
  }
  return std::nullopt;
}

TEST(ServerHealth, EachChangeIsLoggedOnceAndShownInTheGauge) {
  struct Report {
    std::string error;  // empty: it answered
    int dropsBefore = 0;
  };
  struct Case {
    std::string name;
    ServerRole role;
    std::vector<Report> reports;
    std::vector<std::string> lines;  // what the log holds afterwards, line by line
    double gauge;
  } cases[] = {
      {"answers from the start", ServerRole::kJob, {{""}, {""}}, {}, 1},
      {"down from the start, retried",
       ServerRole::kJob,
       {{"refused"}, {"refused"}, {"timeout"}},
       {"[Warn][serverhealth.cc:*] job server @ does not answer: refused"},
       0},
      {"an outage and its end",
       ServerRole::kJob,
       {{""}, {"EOF"}, {"refused"}, {""}, {""}},
       {"[Warn][serverhealth.cc:*] job server @ does not answer: EOF",
        "[Info][serverhealth.cc:*] job server @ answers again"},
       1},
      {"two outages",
       ServerRole::kJob,
       {{"EOF"}, {""}, {"EOF"}},
       {"[Warn][serverhealth.cc:*] job server @ does not answer: EOF",
        "[Info][serverhealth.cc:*] job server @ answers again",
        "[Warn][serverhealth.cc:*] job server @ does not answer: EOF"},
       0},
      {"a duplicate server's outage counts what it dropped",
       ServerRole::kDup,
       {{"", 2}, {"client: refused"}, {"client: refused", 3}, {"", 4}, {"", 5}},
       {"[Warn][serverhealth.cc:*] duplicate server @ cannot take copies: client: refused",
        "[Info][serverhealth.cc:*] duplicate server @ takes copies again (copies dropped "
        "meanwhile: 7)"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "192.0.2.1:" + std::to_string(testutil::FreePort());
    LogCapture log(Severity::Debug);
    for (const auto& r : c.reports) {
      dupServerSeries(address).dropped->Increment(r.dropsBefore);
      noteServerStatus(c.role, address, r.error);
    }
    std::vector<std::string> got;
    std::string text = log.text();
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      // Without the time stamp and the line number.
      auto sev = line.find("][");
      auto lineNo = line.find(':', line.find("serverhealth.cc"));
      auto end = line.find(']', lineNo);
      if (sev == std::string::npos || lineNo == std::string::npos || end == std::string::npos) {
        got.push_back(line);
        continue;
      }
      std::string shape = line.substr(sev + 1, lineNo + 1 - sev - 1) + "*" + line.substr(end);
      auto at = shape.find(address);
      if (at != std::string::npos) shape.replace(at, address.size(), "@");
      got.push_back(shape);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(UpGauge(c.role, address), c.gauge);
  }
}

TEST(ServerHealth, ServersNoLongerConfiguredLoseTheirGauge) {
  const std::string kept = "192.0.2.2:4730", gone = "192.0.2.3:4730", dup = "192.0.2.4:4730";
  noteServerStatus(ServerRole::kJob, kept, "");
  noteServerStatus(ServerRole::kJob, gone, "refused");
  noteServerStatus(ServerRole::kDup, dup, "refused");
  keepServers(ServerRole::kJob, {kept});
  EXPECT_EQ(UpGauge(ServerRole::kJob, kept), 1);
  EXPECT_EQ(UpGauge(ServerRole::kJob, gone), std::nullopt);
  EXPECT_EQ(UpGauge(ServerRole::kDup, dup), 0);  // another role
  // Forgotten with its state: should it come back, its first report is new again.
  LogCapture log;
  noteServerStatus(ServerRole::kJob, gone, "refused");
  EXPECT_TRUE(log.contains("job server " + gone + " does not answer: refused\n")) << log.text();
}

}  // namespace
}  // namespace tessel
