/*
 * Tests the metrics mostly from the outside: a test opens a listener on a free port, moves metrics
 * through the helpers, scrapes with curl and compares the parsed sample lines. The UTF-8 cleaning
 * and the windowed maximum are also tested directly with tables of cases. The metric objects are
 * shared by all tests of the process and never reset, so a test uses label values of its own,
 * compares differences, or relies on no other test touching its series. Time is injected where a
 * window has to expire, so no test waits for minutes.
 */
#include "tessel-worker/metrics/prometheus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/jobmetrics.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {

namespace {

// A status of 0 stands for no usable answer, for example a refused connection, for which curl
// prints 000.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Has curl write the status on a line of its own after the body and splits the output there. The
// `extra` arguments go before the URL, for options such as the request method.
HttpReply Get(int port, const std::string& path, const std::string& host = "127.0.0.1",
              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://" + host + ":" + std::to_string(port) + path);
  auto r = testutil::Run(argv);
  HttpReply h;
  // The last newline is the one added by the -w format. A body "a 1\n" arrives as "a 1\n\n200" and
  // comes back as "a 1\n" with status 200.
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
    // Splits at the last space, because a label value may contain spaces while the sample value
    // does not.
    auto sp = line.rfind(' ');
    m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

// Each helper is called with known numbers and the scrape must show them exactly. The counters
// start at 0 for this process, so another test that counted a "host" task earlier would break the
// expected 2.
TEST(Prometheus, ServesEveryMetricWithItsLabelsAndValues) {
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  ASSERT_GT(listener->port(), 0);

  // The first call of metrics() registers everything; opening the listener does not.
  metrics().info->Add({{"version", "1.2.1"}, {"identifier", "probe-1"}}).Set(1);
  setWorkerGauges(5, 2);
  setBalooningWorkers(1);
  countCompletedTask("host");
  countCompletedTask("host");
  countCompletedTask("service");
  countTaskError("service");
  // The fractions are exact in binary, so the sums print without rounding: 0.5 + 0.125 = 0.625 and
  // 0.25 + 0.75 = 1. The maximum is the first value for user time and the second for system time,
  // which rules out a quantile that merely shows the latest one.
  observePluginCpuTime("check_probe", 0.5, 0.25);
  observePluginCpuTime("check_probe", 0.125, 0.75);
  // Histogram buckets are cumulative: 0.005 already counts at le 0.01, and 0.3 joins at le 0.5, so
  // the buckets read 1 up to 0.25 and 2 from 0.5 on.
  observeCheckDuration("host", 0.005);
  observeCheckDuration("host", 0.3);
  countCheckTimeout("host");
  observeJobWait(1.5);
  // Expected to count as a wait of 0: it lands in the lowest buckets and raises the count to 2,
  // while the sum stays 1.5.
  observeJobWait(-2);  // a core clock ahead of ours: no wait
  setWorkerLimit(20);

  // Some CPU time of our own, so that the process collector has a tick (10 ms) to show.
  timespec cpu{};
  // Volatile, so that the compiler has to keep the loop.
  volatile uint64_t spin = 0;
  // Runs until the process has used 50 ms of CPU time, five ticks of 10 ms; with less than one
  // tick the CPU counter would be 0 and fail the check for a positive value below.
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
      // A type seen once has all its series; one never seen has none.
      {R"(tesselworker_tasks_errors_total{type="host"})", "0"},
      {R"(tesselworker_check_timeouts_total{type="host"})", "1"},
      {R"(tesselworker_check_timeouts_total{type="service"})", "0"},
      {R"(tesselworker_check_duration_seconds_bucket{type="host",le="0.01"})", "1"},
      {R"(tesselworker_check_duration_seconds_bucket{type="host",le="0.25"})", "1"},
      {R"(tesselworker_check_duration_seconds_bucket{type="host",le="0.5"})", "2"},
      {R"(tesselworker_check_duration_seconds_bucket{type="host",le="300"})", "2"},
      {R"(tesselworker_check_duration_seconds_bucket{type="host",le="+Inf"})", "2"},
      {R"(tesselworker_check_duration_seconds_sum{type="host"})", "0.305"},
      {R"(tesselworker_check_duration_seconds_count{type="host"})", "2"},
      {R"(tesselworker_check_duration_seconds_count{type="service"})", "0"},
      {R"(tesselworker_job_wait_seconds_bucket{le="0.01"})", "1"},
      {R"(tesselworker_job_wait_seconds_bucket{le="1"})", "1"},
      {R"(tesselworker_job_wait_seconds_bucket{le="2.5"})", "2"},
      {R"(tesselworker_job_wait_seconds_sum)", "1.5"},
      {R"(tesselworker_job_wait_seconds_count)", "2"},
      {"tesselworker_workers_max", "20"},
  };
  for (const auto& [name, value] : want) {
    // Checked before s[name] is used, since operator[] would insert an empty value and hide that
    // the series is missing.
    ASSERT_TRUE(s.count(name)) << name << "\n" << reply.body;
    EXPECT_EQ(s[name], value) << name;
  }
  // No event handler job was counted, so there must be no series for that type, not even one with
  // 0.
  EXPECT_EQ(s.count(R"(tesselworker_tasks_errors_total{type="eventhandler"})"), 0u);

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
           "# TYPE tesselworker_check_duration_seconds histogram",
           "# TYPE tesselworker_job_wait_seconds histogram",
           "# TYPE tesselworker_check_timeouts_total counter",
       }) {
    // The newline is part of the search, so a help text or type that merely begins like the
    // expected one does not pass.
    EXPECT_NE(reply.body.find(std::string(line) + "\n"), std::string::npos) << line;
  }

  // The process collector.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    // All six must be present and above 0, which also catches the collector leaving one out
    // because a file under /proc could not be read.
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_GT(std::stod(s[name]), 0) << name;
  }
  double start = std::stod(s["process_start_time_seconds"]);
  // The boot time is in whole seconds and time() drops fractions, so the sum may differ slightly;
  // one second of slack covers that. The lower bound assumes the test process is less than an hour
  // old.
  EXPECT_LE(start, static_cast<double>(::time(nullptr)) + 1);
  EXPECT_GT(start, static_cast<double>(::time(nullptr)) - 3600);
}

// The result metrics are served before anything happened to a result, every reason of the
// dropped counter included, so that an alert on a rate has a series to work on; each helper
// moves its own series only.
TEST(Prometheus, ResultMetricsAreThereFromTheStart) {
  // Needed here because listenForMetrics() does not register the metrics itself, and no helper has
  // been called yet when the first scrape is made.
  registerMetrics();  // as the exporter's start does
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  // The order matters: the first nine are counters and line up with `moved` by index, the last two
  // are gauges and are compared on their own.
  const std::vector<std::string> names = {
      "tesselworker_results_sent_total",
      R"(tesselworker_results_dropped_total{reason="retries_exhausted"})",
      R"(tesselworker_results_dropped_total{reason="refused"})",
      R"(tesselworker_results_dropped_total{reason="spool_full"})",
      R"(tesselworker_results_dropped_total{reason="spool_expired"})",
      R"(tesselworker_results_dropped_total{reason="superseded"})",
      R"(tesselworker_results_dropped_total{reason="stopped"})",
      "tesselworker_results_spooled_total",
      "tesselworker_results_replayed_total",
      "tesselworker_results_queue_length",
      "tesselworker_result_spool_bytes",
  };
  // Other tests in the process may have moved these counters already, so the values before the
  // calls serve as the base.
  auto before = Samples(Get(listener->port(), "/metrics").body);
  for (const auto& name : names) ASSERT_TRUE(before.count(name)) << name;
  // The amounts all differ, with the default of 1 for kSuperseded, so a helper that moved
  // another's series would show up as a wrong number.
  countResultsSent(3);
  countResultsDropped(DropReason::kSuperseded);
  countResultsDropped(DropReason::kStopped, 2);
  countResultsSpooled(4);
  countResultsReplayed(5);
  setResultQueueLength(6);
  setResultSpoolBytes(7);
  auto after = Samples(Get(listener->port(), "/metrics").body);
  // Index 5 is "superseded" with 1 and index 6 is "stopped" with 2; the four zeros before them
  // prove that the other reasons stayed where they were.
  const std::vector<double> moved = {3, 0, 0, 0, 0, 1, 2, 4, 5};
  for (size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(std::stod(after[names[i]]) - std::stod(before[names[i]]), moved[i]) << names[i];
  }
  // Gauges are set outright, so their absolute value can be compared, whatever was there before.
  EXPECT_EQ(after["tesselworker_results_queue_length"], "6");
  EXPECT_EQ(after["tesselworker_result_spool_bytes"], "7");
}

// One listener answers all cases over IPv4 and IPv6. The query string must not affect the path
// match, while a longer path such as /metrics/x or /metricsx must not match at all.
TEST(Prometheus, OnlyMetricsPathIsServedOnEveryInterfaceAndCloseStopsServing) {
  std::string err;
  auto listener = listenForMetrics(":0", &err);  // all interfaces, IPv6 too
  ASSERT_TRUE(listener) << err;
  int port = listener->port();
  struct Case {
    std::string path, host;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"/metrics", "127.0.0.1", {}, 200},
      {"/metrics", "[::1]", {}, 200},
      {"/metrics?x=1", "127.0.0.1", {}, 200},
      {"/metrics", "127.0.0.1", {"-I"}, 200},  // HEAD
      {"/metrics", "127.0.0.1", {"-X", "POST"}, 405},
      {"/metrics/x", "127.0.0.1", {}, 404},
      {"/metricsx", "127.0.0.1", {}, 404},
      {"/", "127.0.0.1", {}, 404},
      {"/other", "127.0.0.1", {}, 404},
  };
  for (const auto& c : cases) {
    // Skipped, not failed, where the machine has no IPv6 loopback.
    if (c.host == "[::1]" && !testutil::HasIpv6Loopback()) continue;  // a host without IPv6
    EXPECT_EQ(Get(port, c.path, c.host, c.extra).status, c.status) << c.path << " " << c.host;
  }
  // Only the worker's own families: none of an exporter library's.
  auto body = Get(port, "/metrics").body;
  // The library's own HTTP exposer would add families with this prefix; their absence shows that
  // the worker's server is the one in use.
  EXPECT_EQ(body.find("exposer_"), std::string::npos);
  EXPECT_NE(body.find("process_open_fds"), std::string::npos);
  // Close() returns after the serving thread has ended and the descriptor is closed, so the port
  // can be checked at once without waiting.
  listener->Close();
  EXPECT_FALSE(testutil::PortOpen(port));
}

TEST(Prometheus, ASilentClientDoesNotHoldOthersUp) {
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  // Connections that never send a request.
  std::vector<int> idle;
  // Opened before the scrape, so these connections are ahead of it and would delay it if requests
  // were handled one by one.
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  // Served side by side: the scrape does not wait for their request deadlines (2 s each,
  // 40 s one after the other).
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(listener->port(), "/metrics").status, 200);
  // The limit lies between the two outcomes: near zero when served side by side, about 20 * 2 = 40
  // seconds when served in turn. It leaves a slow machine plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Closed only now, so the connections stay idle and open for the whole scrape.
  for (int fd : idle) ::close(fd);
}

// Covers valid text that must come through unchanged and malformed text in which each bad byte
// becomes one replacement character. The surrogate ED A0 80 gives three: A0 is above the limit of
// 9F after ED, and then neither A0 nor 80 can start a sequence.
TEST(Prometheus, LabelValuesBecomeValidUtf8) {
  struct Case {
    // std::string rather than a C string, because one case contains a zero byte and needs its
    // length given. In the truncated case the "A" is a separate literal, as it would otherwise be
    // read as a further digit of the hex escape.
    std::string in, want;
  } cases[] = {
      {"host", "host"},
      {"ho\xffst", "ho\xef\xbf\xbdst"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                    // two-byte sequence
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // four-byte sequence
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // U+0000 is valid
      {"\xc3", "\xef\xbf\xbd"},                          // truncated at the end
      {"\xe2\x82"
       "A",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},                                                     // truncated: each byte replaced
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.want) << c.in;
}

// Drives windowedMax with invented times, so the ten-minute window is tested without waiting. The
// cases just before and just after ten minutes pin down the edge of the window.
TEST(Prometheus, WindowedMaximum) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  using clock = windowedMax::clock;
  struct Observation {
    // Offsets from the start of the window; a case lists them in rising order, as a steady clock
    // would deliver them.
    clock::duration at;
    double value;
  };
  struct Case {
    const char* name;
    std::vector<Observation> observed;
    clock::duration queryAt;
    double want;  // NaN: nothing in the window
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"largest first",
       {{seconds(0), 0.18}, {seconds(1), 0}, {seconds(2), 0}, {seconds(3), 0}},
       seconds(4),
       0.18},
      {"largest last", {{seconds(0), 0.1}, {seconds(1), 0.2}, {seconds(2), 0.3}}, seconds(3), 0.3},
      {"nothing observed", {}, seconds(1), none},
      {"still in the window", {{seconds(0), 0.5}}, minutes(9) + seconds(59), 0.5},
      {"window over", {{seconds(0), 0.5}}, minutes(10) + seconds(1), none},
      {"older maximum expires first",
       {{seconds(0), 0.9}, {minutes(5), 0.2}},
       minutes(10) + seconds(1),
       0.2},
      {"both within", {{seconds(0), 0.9}, {minutes(5), 0.2}}, minutes(9), 0.9},
      {"long idle", {{seconds(0), 1}}, minutes(60), none},
      {"new value after a long idle", {{seconds(0), 1}, {minutes(60), 0.3}}, minutes(61), 0.3},
  };
  for (const auto& c : cases) {
    const clock::time_point t0{};
    // Five buckets over ten minutes make a step of two minutes. In "older maximum expires first",
    // the observation at 5:00 first clears two buckets, so these hold 0.2 and the other three 0.9.
    // Reading at 10:01 clears those three, and the head comes round to a bucket with 0.2.
    windowedMax m(minutes(10), 5, t0);
    for (const auto& o : c.observed) m.observe(o.value, t0 + o.at);
    double got = m.get(t0 + c.queryAt);
    // NaN compares unequal to itself, so the empty window needs a test of its own.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Follows the maximum through the whole path, from the helper to the text of a scrape, with a
// clock that the test moves by hand.
TEST(Prometheus, SummaryQuantileOneIsTheLargestObservationOfTheWindow) {
  using clock = std::chrono::steady_clock;
  // Read by the listener's thread while the test moves it on.
  std::atomic<clock::rep> ticks{clock::now().time_since_epoch().count()};
  // Set before the first observation, since a window starts at the time of the clock in force when
  // it is created.
  setMetricsClockForTest([&ticks] { return clock::time_point(clock::duration(ticks.load())); });
  // Puts the real clock back on each way out, a failed ASSERT included. It is declared after
  // `ticks` and so destroyed before it, so the stored lambda never outlives the variable it refers
  // to; the listener, declared later still, is stopped before both.
  struct RealClockAgain {
    ~RealClockAgain() {
      setMetricsClockForTest([] { return clock::now(); });
    }
  } realClockAgain;
  // The largest value comes first and zeros follow, so a quantile showing the latest observation
  // would read 0 instead of 0.18.
  for (double v : {0.18, 0.0, 0.0, 0.0}) observePluginCpuTime("check_window", v, v / 2);
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  const std::string user = "tesselworker_plugin_user_cpu_time_seconds";
  // Left without its closing brace, so that the quantile label can be appended for one sample and
  // the brace alone for the others.
  const std::string labels = R"({description="check_window")";
  auto s = Samples(Get(listener->port(), "/metrics").body);
  EXPECT_EQ(s[user + labels + R"(,quantile="1"})"], "0.18");
  EXPECT_EQ(s[user + "_count" + labels + "}"], "4");
  // Eleven minutes exceed the ten-minute window, so the next scrape finds it empty.
  ticks += std::chrono::duration_cast<clock::duration>(std::chrono::minutes(11)).count();
  s = Samples(Get(listener->port(), "/metrics").body);
  // The spelling is the one the library's text serializer uses for NaN.
  EXPECT_EQ(s[user + labels + R"(,quantile="1"})"], "Nan");
  EXPECT_EQ(s[user + "_count" + labels + "}"], "4");  // sum and count are never reset
}

// Three ways to fail: a port in use, an address without a port, and an address this machine does
// not have. The caller must get null and a message that names the address and the cause.
TEST(Prometheus, UnusableAddressesAreRefusedWithTheCause) {
  std::string err;
  auto first = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(first) << err;
  // `first` stays open until the end of the test, which keeps this port occupied.
  std::string taken = "127.0.0.1:" + std::to_string(first->port());
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"192.0.2.1:9100", "listen tcp 192.0.2.1:9100: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    // Cleared so that a message left from the case before cannot satisfy the comparison.
    err.clear();
    EXPECT_FALSE(listenForMetrics(c.address, &err)) << c.address;
    EXPECT_EQ(err, c.error);
  }
}

// Without an address no endpoint exists, so the info series is read from the registry directly.
TEST(Prometheus, StartWithoutAddressOnlySetsTheInfoGauge) {
  configurationStruct config;
  config.identifier = "no-endpoint";
  EXPECT_EQ(startPrometheus(config), nullptr);
  bool found = false;
  for (const auto& family : metricsRegistry()->Collect()) {
    if (family.name != "tesselworker_info") continue;
    // Other tests add info series with other identifiers to the same family, so the one with this
    // identifier is searched for.
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      // The label is filled from kVersion, so this text has to change together with that constant.
      if (labels["identifier"] == "no-endpoint" && labels["version"] == "1.2.1") {
        found = true;
        EXPECT_EQ(m.gauge.value, 1);
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(Prometheus, StartAndCloseAreLogged) {
  // Installed before the start and at debug level, because both expected lines are debug messages.
  LogCapture log(Severity::Debug);
  configurationStruct config;
  config.identifier = "with-endpoint";
  // The log line repeats the configured address, not the bound port, so a concrete port is chosen
  // beforehand.
  config.prometheusServer = "127.0.0.1:" + std::to_string(testutil::FreePort());
  auto listener = startPrometheus(config);
  ASSERT_TRUE(listener);
  EXPECT_EQ(Get(listener->port(), "/metrics").status, 200);
  // Closed explicitly, since the "stopped" line is written by Close() and is checked while the
  // listener still exists.
  listener->Close();
  EXPECT_TRUE(
      log.contains("serving prometheus metrics at " + config.prometheusServer + "/metrics\n"));
  EXPECT_TRUE(log.contains("prometheus listener " + config.prometheusServer + " stopped\n"));
}

TEST(PrometheusDeathTest, TakenPortIsFatal) {
  // The serving thread of `first` is running when the child is made, and a plain fork would carry
  // over the calling thread alone. The "threadsafe" style starts the test program afresh and runs
  // this test again up to the statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string err;
  auto first = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(first) << err;
  configurationStruct config;
  config.prometheusServer = "127.0.0.1:" + std::to_string(first->port());
  // The child opens its own `first`, possibly on another port than the parent, so the pattern
  // accepts any number. The log is sent to descriptor 2 because death tests match what the child
  // writes to standard error.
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
