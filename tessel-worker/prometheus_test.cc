/*
 * Runs the exporter on loopback ports, fetches its pages with curl and compares the exposition
 * text with what the update helpers were given. Further tests cover the served paths, the refusal
 * texts, the log lines and the fatal exit on a port in use. The metrics belong to the whole
 * process and are never reset, so tests that share a process also share their values.
 */
#include "tessel-worker/prometheus.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include "tessel-worker/configuration_parser.h"
#include "tessel-worker/log_capture_test_util.h"
#include "tessel-worker/logger.h"
#include "test_util.h"

namespace tessel {

namespace {

struct HttpReply {
  int status = 0;
  std::string body;
};

// Curl appends a newline and the status code after the body, so the last newline parts the two: "a
// 1\n\n200" gives the body "a 1\n" and the status 200. Without a newline in the output the status
// stays 0.
HttpReply Get(int port, const std::string& path) {
  auto r = testutil::Run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}",
                          "http://127.0.0.1:" + std::to_string(port) + path});
  HttpReply h;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return h;
  h.status = std::atoi(r.out.c_str() + nl + 1);
  h.body = r.out.substr(0, nl);
  return h;
}

// Sample lines of an exposition, "name{labels}" -> value text.
std::map<std::string, std::string> Samples(const std::string& body) {
  std::map<std::string, std::string> m;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may contain spaces, so the line is split at the last one; this relies on
    // samples that carry no timestamp.
    auto sp = line.rfind(' ');
    m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

TEST(Prometheus, ServesEveryMetricWithItsLabelsAndValues) {
  std::string err;
  // Port 0 lets the system pick a free port, which is then read from the listener.
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  ASSERT_GT(listener->port(), 0);

  metrics().info->Add({{"version", "1.2.1"}, {"identifier", "probe-1"}}).Set(1);
  setWorkerGauges(5, 2);
  setBalooningWorkers(1);
  // The counters are compared with exact totals below, so nothing else in the same process may
  // count these types before this test.
  countCompletedTask("host");
  countCompletedTask("host");
  countCompletedTask("service");
  countTaskError("service");
  // These fractions are exact in binary, so the sums print without rounding: 0.5 + 0.125 is 0.625
  // and 0.25 + 0.75 is 1. The largest value comes first in one series and last in the other, so
  // the quantile cannot simply be the latest observation.
  observePluginCpuTime("check_probe", 0.5, 0.25);
  observePluginCpuTime("check_probe", 0.125, 0.75);

  // Some CPU time of our own, so that the process collector has a tick (10 ms) to show.
  timespec cpu{};
  // Being volatile, the variable keeps the compiler from dropping the loop. The loop runs until 50
  // ms of CPU time are used, five ticks of 10 ms, because the collector reports whole ticks and a
  // zero would fail the check below.
  volatile uint64_t spin = 0;
  do {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  } while (cpu.tv_sec == 0 && cpu.tv_nsec < 50 * 1000 * 1000);

  auto reply = Get(listener->port(), "/metrics");
  ASSERT_EQ(reply.status, 200);
  auto s = Samples(reply.body);
  std::map<std::string, std::string> want = {
      {R"(tesselworker_info{identifier="probe-1",version="1.2.1"})", "1"},
      {"tesselworker_workers_total", "5"},
      {"tesselworker_workers_busy", "2"},
      {"tesselworker_workers_idle", "3"},
      {"tesselworker_workers_balooning", "1"},
      {R"(tesselworker_tasks_completed_total{type="host"})", "2"},
      {R"(tesselworker_tasks_completed_total{type="service"})", "1"},
      {R"(tesselworker_tasks_errors_total{type="service"})", "1"},
      // Quantile 1 is the largest observation.
      {R"(tesselworker_plugin_user_cpu_time_seconds{description="check_probe",quantile="1"})",
       "0.5"},
      {R"(tesselworker_plugin_user_cpu_time_seconds_sum{description="check_probe"})", "0.625"},
      {R"(tesselworker_plugin_user_cpu_time_seconds_count{description="check_probe"})", "2"},
      {R"(tesselworker_plugin_system_cpu_time_seconds{description="check_probe",quantile="1"})",
       "0.75"},
      {R"(tesselworker_plugin_system_cpu_time_seconds_sum{description="check_probe"})", "1"},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(s.count(name)) << name << "\n" << reply.body;
    // Values are compared as text, which also fixes how they are printed, such as "1" for a whole
    // number.
    EXPECT_EQ(s[name], value) << name;
  }
  // No error was counted for hosts, and a labelled series appears only once it has been used.
  EXPECT_EQ(s.count(R"(tesselworker_tasks_errors_total{type="host"})"), 0u);

  for (const char* line : {
           "# HELP tesselworker_info information about this worker",
           "# TYPE tesselworker_info gauge",
           "# HELP tesselworker_workers_total Total number of currently existing Workers",
           "# HELP tesselworker_workers_idle Total number of currently idling Workers",
           "# HELP tesselworker_workers_busy Total number of busy Workers",
           "# HELP tesselworker_workers_balooning Total number of extra balooning Workers running",
           "# HELP tesselworker_tasks_completed_total total nuber of completed tasks since startup",
           "# TYPE tesselworker_tasks_completed_total counter",
           "# HELP tesselworker_tasks_errors_total total nuber of errors in executed plugins "
           "(plugins with exit code > 0)",
           "# HELP tesselworker_plugin_user_cpu_time_seconds sum of the userTimes of executed "
           "plugins",
           "# TYPE tesselworker_plugin_user_cpu_time_seconds summary",
           "# HELP tesselworker_plugin_system_cpu_time_seconds sum of the systemTimes of executed "
           "plugins",
       }) {
    // The added newline makes the match run to the end of the line, so a longer help text would
    // not pass.
    EXPECT_NE(reply.body.find(std::string(line) + "\n"), std::string::npos) << line;
  }

  // The process collector.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_GT(std::stod(s[name]), 0) << name;
  }
  double start = std::stod(s["process_start_time_seconds"]);
  // The boot time has whole seconds only, so the computed start may lie slightly off; one second
  // is allowed for that.
  EXPECT_LE(start, static_cast<double>(::time(nullptr)) + 1);
  // The lower bound of an hour catches a start time given in the wrong unit or without the boot
  // time added.
  EXPECT_GT(start, static_cast<double>(::time(nullptr)) - 3600);
}

TEST(Prometheus, OnlyMetricsPathIsServedAndCloseStopsServing) {
  std::string err;
  auto listener = listenForMetrics(":0", &err);  // all interfaces
  ASSERT_TRUE(listener) << err;
  int port = listener->port();
  EXPECT_EQ(Get(port, "/metrics").status, 200);
  // The same server answers here, so 404 shows that the path is refused and not that the
  // connection failed.
  EXPECT_EQ(Get(port, "/").status, 404);
  EXPECT_EQ(Get(port, "/other").status, 404);
  listener->Close();
  // The port was copied before closing; that nothing accepts connections on it any more shows that
  // the server has really stopped.
  EXPECT_FALSE(testutil::PortOpen(port));
}

TEST(Prometheus, UnusableAddressesAreRefusedWithTheCause) {
  std::string err;
  // This listener must live through the whole loop, because it is what keeps the port of the first
  // case occupied.
  auto first = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(first) << err;
  std::string taken = "127.0.0.1:" + std::to_string(first->port());
  // The cases fail at different steps: the port is in use, the port is missing so nothing is
  // resolved, and the address comes from a range reserved for documentation, which no local
  // interface should carry.
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"192.0.2.1:9100", "listen tcp 192.0.2.1:9100: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    // Clearing the text ensures that the message compared was set by this call and not left over
    // from the one before.
    err.clear();
    EXPECT_FALSE(listenForMetrics(c.address, &err)) << c.address;
    EXPECT_EQ(err, c.error);
  }
}

TEST(Prometheus, StartWithoutAddressOnlySetsTheInfoGauge) {
  configurationStruct config;
  config.identifier = "no-endpoint";
  EXPECT_EQ(startPrometheus(config), nullptr);
  bool found = false;
  // The registry may already hold info samples from other tests, so the sample is looked up by its
  // own identifier instead of being expected alone.
  for (const auto& family : metricsRegistry()->Collect()) {
    if (family.name != "tesselworker_info") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["identifier"] == "no-endpoint" && labels["version"] == "1.2.1") {
        found = true;
        EXPECT_EQ(m.gauge.value, 1);
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(Prometheus, StartAndCloseAreLogged) {
  // Both messages are logged at debug level, so the capture has to be opened at that level and
  // before the exporter starts.
  LogCapture log(Severity::Debug);
  configurationStruct config;
  config.identifier = "with-endpoint";
  // A concrete port is needed here: the messages quote the configured address, and port 0 would
  // not tell where to connect.
  config.prometheusServer = "127.0.0.1:" + std::to_string(testutil::FreePort());
  auto listener = startPrometheus(config);
  ASSERT_TRUE(listener);
  EXPECT_EQ(Get(listener->port(), "/metrics").status, 200);
  // Closing explicitly puts the stop message into the log before it is checked; the destructor
  // would write it only after the checks.
  listener->Close();
  EXPECT_TRUE(
      log.contains("serving prometheus metrics at " + config.prometheusServer + "/metrics\n"));
  EXPECT_TRUE(log.contains("prometheus listener " + config.prometheusServer + " stopped\n"));
}

TEST(PrometheusDeathTest, TakenPortIsFatal) {
  // The exposer runs threads, and forking a process with threads is fragile, so this style starts
  // the test binary anew for the child. The child runs the test from the top and takes a port of
  // its own, which is why the pattern accepts any port number.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string err;
  auto first = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(first) << err;
  configurationStruct config;
  config.prometheusServer = "127.0.0.1:" + std::to_string(first->port());
  EXPECT_EXIT(
      {
        setLogDestinationForTest(2, Severity::Trace);
        startPrometheus(config);
      },
      ::testing::ExitedWithCode(1),
      "\\[Fatal\\].*starting prometheus exporter failed: listen tcp 127.0.0.1:[0-9]+: bind: "
      "address already in use");
}

}  // namespace

}  // namespace tessel
