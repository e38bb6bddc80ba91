// End-to-end runs of the skyprobe binary: against a real Prometheus (scraping itself under a
// route prefix, plus a job whose target port is closed), against a fake server for answers a
// real one cannot give, and the command line's help, version and usage paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/fake_http.h"
#include "fixtures/prometheus.h"
#include "fixtures/skyprobe_run.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::FakeHttpServer;
using testutil::PrometheusServer;
using testutil::RunResult;

using testutil::Skyprobe;

std::string Esc(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// One real server for the whole binary: it scrapes itself under a route prefix, a target whose
// port is closed, and one with an hour's scrape interval that is never scraped while the tests
// run; its rules hold a firing, a pending and an inactive alert, and one that cannot be
// evaluated (its two sides match more than one series each).
class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    closedPort_ = testutil::FreePort();
    hourlyPort_ = testutil::FreePort();
    testutil::PrometheusOptions o;
    o.extraJobs =
        "  - job_name: down\n"
        "    static_configs:\n"
        "      - targets: ['127.0.0.1:" +
        std::to_string(closedPort_) +
        "']\n"
        "  - job_name: hourly\n"
        "    scrape_interval: 1h\n"
        "    static_configs:\n"
        "      - targets: ['127.0.0.1:" +
        std::to_string(hourlyPort_) + "']\n";
    o.routePrefix = "/prom";
    o.rules =
        "  - name: demo\n"
        "    rules:\n"
        "      - alert: AlwaysFiring\n"
        "        expr: vector(1)\n"
        "        labels:\n"
        "          severity: warning\n"
        "      - alert: SlowToFire\n"
        "        expr: vector(1)\n"
        "        for: 1h\n"
        "      - alert: NeverFires\n"
        "        expr: vector(0) > 1\n"
        "      - alert: Broken\n"
        "        expr: vector(1) * on() (label_replace(vector(1), 'a', 'x', '', '') or "
        "label_replace(vector(1), 'a', 'y', '', ''))\n"
        "      - record: not_an_alert\n"
        "        expr: vector(1)\n";
    server_ = new PrometheusServer(o);
    ready_ = server_->WaitReady() && server_->WaitTargets("\"health\":\"down\"") &&
             server_->WaitTargets("\"job\":\"hourly\"") && testutil::WaitFor([] {
               std::string rules = server_->get("/prom/api/v1/rules");
               return rules.find("\"state\":\"firing\"") != std::string::npos &&
                      rules.find("\"state\":\"pending\"") != std::string::npos &&
                      rules.find("\"health\":\"err\"") != std::string::npos;
             });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << server_->log(); }

  static std::string target() { return "127.0.0.1:" + std::to_string(server_->port()); }
  static std::string downTarget() { return "127.0.0.1:" + std::to_string(closedPort_); }
  static std::string hourlyTarget() { return "127.0.0.1:" + std::to_string(hourlyPort_); }

  static PrometheusServer* server_;
  static int closedPort_, hourlyPort_;
  static bool ready_;
};
PrometheusServer* LiveTest::server_ = nullptr;
int LiveTest::closedPort_ = 0;
int LiveTest::hourlyPort_ = 0;
bool LiveTest::ready_ = false;

TEST_F(LiveTest, PingReportsVersionInstanceAndDuration) {
  std::string info = testutil::RawGet(server_->port(), "/prom/api/v1/status/buildinfo");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("\"version\":\"([^\"]+)\""))) << info;
  std::string version = m[1];
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"mode", "ping", "--address", server_->address()},
           {"-t", "0", "m", "p", "-address", server_->address()},
           {"mode", "ping", "--address=" + server_->address() + "/"}}) {
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The duration is whatever the query took, in seconds: a busy machine may need more than one.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("OK - Version: " + Esc(version) + ", Instance " +
                                           Esc(target()) + R"(\|'duration'=\d+(\.\d+)?s;;;0; \n)")))
        << r.out;
  }
}

TEST_F(LiveTest, ScalarQuery) {
  RunResult r = Skyprobe({"-t", "5", "mode", "query", "--address", server_->address(), "-q",
                          "scalar(up{job=\"prometheus\"})"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "OK - Query: 'scalar(up{job=\"prometheus\"})' returned: '1'|'scalar'=1;;;; \n");

  // With an alias, a flag given twice (the last counts) and a threshold that fails.
  r = Skyprobe({"m", "q", "--address", server_->address(), "-q", "vector(5)", "-q",
                "scalar(up{job=\"prometheus\"}) * 7", "-a", "seven", "-w", "5", "-c", "@6:8"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "Critical - Alias: 'seven' returned: '7'|'scalar'=7;5;@6:8;; \n");
}

TEST_F(LiveTest, VectorQueryWithThresholds) {
  std::string up = "{__name__=\"up\", instance=\"" + target() + "\", job=\"prometheus\"}";
  std::string down = "{__name__=\"up\", instance=\"" + downTarget() + "\", job=\"down\"}";
  RunResult r = Skyprobe({"mode", "query", "--address", server_->address(), "-q",
                          "sort_desc(up{job!=\"hourly\"})", "-c", "0.5:"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "Critical - Query: 'sort_desc(up{job!=\"hourly\"})'|'" + up + "'=1;;0.5:;; '" +
                       down + "'=0;;0.5:;; \n");

  // A "|" of the query does not end the status line's text; performance data keeps its own.
  r = Skyprobe(
      {"mode", "query", "--address", server_->address(), "-q", "up{job=~\"prometheus|none\"}"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "OK - Query: 'up{job=~\"prometheus\u00a6none\"}'|'" + up + "'=1;;;; \n");

  r = Skyprobe({"mode", "query", "--address", server_->address(), "-q", "up{job=\"prometheus\"}",
                "-w", "1:", "-a", "self"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "OK - Alias: 'self'|'" + up + "'=1;1:;;; \n");
}

TEST_F(LiveTest, VectorQueryWithSearchAndReplace) {
  struct Case {
    std::string search, replace, expected;
  } cases[] = {
      {R"re(.*job="(.*?)".*)re", "$1", "'prometheus'=1;;;; 'down'=0;;;; "},
      {R"re(.*job="(?P<job>[a-z]+)".*)re", "${job}_up$$",
       "'prometheus_up$'=1;;;; 'down_up$'=0;;;; "},
      {R"re(, instance="[^"]*")re", "",
       "'{__name__=\"up\", job=\"prometheus\"}'=1;;;; "
       "'{__name__=\"up\", job=\"down\"}'=0;;;; "},
  };
  for (const Case& c : cases) {
    RunResult r =
        Skyprobe({"mode", "query", "--address", server_->address(), "-q",
                  "sort_desc(up{job!=\"hourly\"})", "--search", c.search, "--replace", c.replace});
    EXPECT_EQ(r.exit_code, 0) << c.search;
    EXPECT_EQ(r.out, "OK - Query: 'sort_desc(up{job!=\"hourly\"})'|" + c.expected + "\n")
        << c.search;
  }
  RunResult r = Skyprobe(
      {"mode", "query", "--address", server_->address(), "-q", "up", "--search", "(unclosed"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - error parsing regexp: "));
}

TEST_F(LiveTest, MatrixQuery) {
  RunResult r = Skyprobe({"mode", "query", "--address", server_->address(), "-q",
                          "up{job=\"prometheus\"}[1m]", "-c", "1:1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "OK - Query: 'up{job=\"prometheus\"}[1m]'\n");
}

TEST_F(LiveTest, QueryErrorFromServer) {
  // Without -q the query is empty; the server answers 400 and says why.
  RunResult r = Skyprobe({"mode", "query", "--address", server_->address()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - bad_response: bad response code 400: invalid parameter "
                                "\"query\": "));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST_F(LiveTest, TargetsHealthWithHealthyDownAndUnscrapedTarget) {
  std::string longOutput =
      "Job: prometheus, Instance: " + target() + ", Health: up, Last Error: \n";
  const std::string rate = "'health_rate'=0.3333333333333333;";
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string state, rateEntry, selfLabel, downLabel, hourlyLabel;
  } cases[] = {
      {{}, 0, "OK", rate + ";;0;1", target(), downTarget(), hourlyTarget()},
      {{"-w", "0.9:", "-c", "0.3:"},
       1,
       "Warning",
       rate + "0.9:;0.3:;0;1",
       target(),
       downTarget(),
       hourlyTarget()},
      {{"-c", "0.5:", "-l", "job"},
       2,
       "Critical",
       rate + ";0.5:;0;1",
       "prometheus",
       "down",
       "hourly"},
      {{"-l", "nosuchlabel"}, 0, "OK", rate + ";;0;1", target(), downTarget(), hourlyTarget()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mode", "targets_health", "--address", server_->address()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    std::string head = c.state + " - There are 1 healthy and 2 unhealthy targets|";
    ASSERT_THAT(r.out, StartsWith(head));
    // The targets come in the server's order; each has its entry and its line.
    std::string entries = r.out.substr(head.size(), r.out.find('\n') - head.size());
    EXPECT_THAT(entries, HasSubstr("'" + c.selfLabel + "'=0;;;; "));
    EXPECT_THAT(entries, HasSubstr("'" + c.downLabel + "'=1;;;; "));
    EXPECT_THAT(entries, HasSubstr("'" + c.hourlyLabel + "'=1;;;; "));
    EXPECT_THAT(entries, testing::EndsWith(c.rateEntry + " 'targets'=3;;;0; "));
    std::string lines = r.out.substr(r.out.find('\n') + 1);
    EXPECT_THAT(lines, HasSubstr(longOutput));
    EXPECT_TRUE(std::regex_search(
        lines, std::regex("Job: down, Instance: " + Esc(downTarget()) +
                          ", Health: down, Last Error: [^\n]*connection refused\n")))
        << lines;
    // Never scraped yet: Prometheus reports it with the year 1 as its last scrape.
    EXPECT_TRUE(
        std::regex_search(lines, std::regex("Job: hourly, Instance: " + Esc(hourlyTarget()) +
                                            ", Health: (unknown|down), Last Error: ")))
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    EXPECT_EQ(lines.back(), '\n');
  }
}

TEST_F(LiveTest, AlertRules) {
  // The broken rule's error as the server words it, with the series it names.
  std::smatch m;
  std::string rules = server_->get("/prom/api/v1/rules");
  ASSERT_TRUE(std::regex_search(rules, m, std::regex(R"re("lastError":"((\\.|[^"\\])*)")re")))
      << rules;
  std::string lastError = std::regex_replace(m[1].str(), std::regex(R"(\\(.))"), "$1");
  ASSERT_THAT(lastError, HasSubstr("found duplicate series for the match group"));
  const std::string broken = "Alert: Broken, Health: err, Last Error: " + lastError + "\n";
  const std::string brokenState = "Alert: Broken, State: inactive, Labels: {}\n";
  const std::string firing =
      "Alert: AlwaysFiring, State: firing, Labels: {alertname=\"AlwaysFiring\", "
      "severity=\"warning\"}\n";
  const std::string pending =
      "Alert: SlowToFire, State: pending, Labels: {alertname=\"SlowToFire\"}\n";
  const std::string inactive = "Alert: NeverFires, State: inactive, Labels: {}\n";
  const std::string counts = "'firing'=1;;;0; 'pending'=1;;;0; 'inactive'=1;;;0; 'error'=1;;;0; \n";
  const std::string all =
      "There are 1 firing, 1 pending and 1 inactive alerting rules, 1 cannot be evaluated|";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"mode", "alert"},
       2,
       "Critical - " + all + counts + firing + pending + inactive + broken + brokenState},
      {{"m", "a", "--severity-label", "severity", "--problems"},
       1,
       "Warning - " + all + counts + firing + pending + broken},
      {{"mode", "alert", "--name", "SlowToFire|NeverFires"},
       1,
       "Warning - There are 0 firing, 1 pending and 1 inactive alerting rules|'firing'=0;;;0; "
       "'pending'=1;;;0; 'inactive'=1;;;0; 'error'=0;;;0; \n" +
           pending + inactive},
      {{"mode", "alert", "--name", "Never.*", "--problems"},
       0,
       "OK - There are 0 firing, 0 pending and 1 inactive alerting rules|'firing'=0;;;0; "
       "'pending'=0;;;0; 'inactive'=1;;;0; 'error'=0;;;0; \n"},
      // A rule that cannot be evaluated is not OK, though the server lists it as inactive.
      {{"mode", "alert", "--name", "Broken"},
       1,
       "Warning - There are 0 firing, 0 pending and 0 inactive alerting rules, 1 cannot be "
       "evaluated|'firing'=0;;;0; 'pending'=0;;;0; 'inactive'=0;;;0; 'error'=1;;;0; \n" +
           broken + brokenState},
      {{"mode", "alert", "--name", "Broken|NeverFires", "--error-critical", "--problems"},
       2,
       "Critical - There are 0 firing, 0 pending and 1 inactive alerting rules, 1 cannot be "
       "evaluated|'firing'=0;;;0; 'pending'=0;;;0; 'inactive'=1;;;0; 'error'=1;;;0; \n" +
           broken},
      // Names match whole, as in PromQL.
      {{"mode", "alert", "--name", "Always"},
       3,
       "Unknown - No alerting rule matches --name 'Always'\n"},
      {{"mode", "alert", "--name", "not_an_alert"},
       3,
       "Unknown - No alerting rule matches --name 'not_an_alert'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--address", server_->address()});
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
  RunResult bad = Skyprobe({"mode", "alert", "--address", server_->address(), "--name", "("});
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_THAT(bad.out, StartsWith("Unknown - error parsing regexp: "));
}

TEST_F(LiveTest, HealthOfARunningServer) {
  RunResult r = Skyprobe({"mode", "health", "--address", server_->address()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(OK - Healthy and ready\|'duration'=\d+(\.\d+)?s;;;0; \n)")))
      << r.out;
}

TEST_F(LiveTest, AddressWithPrefixAndQueryParameters) {
  std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  // Extra parameters stay in the request; "//" and "." in the path are cleaned.
  for (const std::string& address :
       {base + "/prom/?foo=bar", base + "//prom/./?a=1&b=2", base + "/x/../prom"}) {
    RunResult r = Skyprobe({"mode", "query", "--address", address, "-q", "vector(1)"});
    EXPECT_EQ(r.exit_code, 0) << address << ": " << r.out;
    EXPECT_EQ(r.out, "OK - Query: 'vector(1)'|'{}'=1;;;; \n") << address;
    r = Skyprobe({"mode", "targets_health", "--address", address});
    EXPECT_THAT(r.out, StartsWith("OK - There are 1 healthy and 2 unhealthy targets|")) << address;
  }
  // Without the prefix the server has nothing to say.
  RunResult r = Skyprobe({"mode", "query", "--address", base, "-q", "vector(1)"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - bad_response: bad response code 404\n");
}

TEST_F(LiveTest, GlobalFlagsBelongBeforeMode) {
  RunResult r =
      Skyprobe({"mode", "query", "--address", server_->address(), "-q", "vector(1)", "-t", "5"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Incorrect Usage.\n\nNAME:\n   skyprobe mode query - "));
  EXPECT_THAT(r.out, testing::EndsWith("\nUnknown - flag provided but not defined: -t\n"));

  r = Skyprobe(
      {"--f=0", "-t=5", "mode", "query", "--address", server_->address(), "-q", "vector(1)"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// --- answers only a fake server gives ---

std::string Now(double offsetSeconds = 0) {
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      offsetSeconds;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", now);
  return buf;
}

// The evaluation time a query request carries (the plugin runs with TZ=UTC), plus `offset`
// seconds, as the JSON number of a sample's timestamp.
std::string Stamp(const FakeHttpServer::Request& q, double offset = 0) {
  std::smatch m;
  static const std::regex kTime(R"(time=(\d{4})-(\d\d)-(\d\d)T(\d\d)%3A(\d\d)%3A(\d\d)(\.\d+)?Z)");
  if (!std::regex_search(q.target, m, kTime)) return "0";
  struct tm t {};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  double at = static_cast<double>(::timegm(&t)) + (m[7].matched ? std::stod("0" + m[7].str()) : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", at + offset);
  return buf;
}

FakeHttpServer::Response Json(int status, const std::string& body) {
  FakeHttpServer::Response r;
  r.status = status;
  r.body = body;
  r.headers = {"Content-Type: application/json"};
  return r;
}

std::string Vector(const std::string& samples) {
  return R"({"status":"success","data":{"resultType":"vector","result":[)" + samples + "]}}";
}

std::string Matrix(const std::string& timestamp) {
  return R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[)" +
         timestamp + R"(,"1"]]}]}})";
}

TEST(FakeServerTest, AnswersJudgedAsUnknownOrByValue) {
  // Samples are stamped relative to the evaluation time the request carries, so their age does
  // not depend on how long the plugin took to start or the machine took to answer.
  using Answer = std::function<FakeHttpServer::Response(const FakeHttpServer::Request&)>;
  struct Case {
    std::string name;
    Answer answer;
    std::vector<std::string> flags;
    int code;
    std::string out;
  } cases[] = {
      {"nan and infinities",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{"a":"1"},"value":[)" + Stamp(q) +
                                 R"(,"NaN"]},)"
                                 R"({"metric":{"a":"2"},"value":[)" +
                                 Stamp(q) +
                                 R"(,"+Inf"]},)"
                                 R"({"metric":{"a":"3"},"value":[)" +
                                 Stamp(q) + R"(,"-Inf"]})"));
       },
       {"-c", "1:1"},
       2,
       "Critical - Query: 'q'|'{a=\"1\"}'=NaN;;1:1;; '{a=\"2\"}'=+Inf;;1:1;; "
       "'{a=\"3\"}'=-Inf;;1:1;; \n"},
      {"nan alone is fine",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{},"value":[)" + Stamp(q) + R"(,"NaN"]})"));
       },
       {"-c", "1:1", "-w", "@0:10"},
       0,
       "OK - Query: 'q'|'{}'=NaN;@0:10;1:1;; \n"},
      {"503",
       [](const FakeHttpServer::Request&) { return Json(503, "overloaded"); },
       {},
       3,
       "Unknown - bad_response: bad response code 503\n"},
      {"422 with error",
       [](const FakeHttpServer::Request&) {
         return Json(422,
                     R"({"status":"error","errorType":"execution","error":"query timed out"})");
       },
       {},
       3,
       "Unknown - execution: query timed out\n"},
      {"422 without error",
       [](const FakeHttpServer::Request&) {
         return Json(422, R"({"status":"success","data":null})");
       },
       {},
       3,
       "Unknown - bad_response: inconsistent body for response code\n"},
      {"2xx with error",
       [](const FakeHttpServer::Request&) {
         return Json(200, R"({"status":"error","errorType":"x","error":"y"})");
       },
       {},
       3,
       "Unknown - bad_response: inconsistent body for response code\n"},
      {"string result",
       [](const FakeHttpServer::Request&) {
         return Json(200,
                     R"({"status":"success","data":{"resultType":"string","result":[1,"x"]}})");
       },
       {},
       3,
       "Unknown - unexpected value type \"string\"\n"},
      {"unknown result type",
       [](const FakeHttpServer::Request&) {
         return Json(200, R"({"status":"success","data":{"resultType":"text","result":[]}})");
       },
       {},
       3,
       "Unknown - unknown value type \"text\"\n"},
      {"no data",
       [](const FakeHttpServer::Request&) {
         return Json(200, R"({"status":"success","data":null})");
       },
       {},
       3,
       "Unknown - The query did not return a suppoted type(scalar, vector, matrix), instead: "
       "'<ValNone>'. Query: 'q'\n"},
      {"empty vector",
       [](const FakeHttpServer::Request&) { return Json(200, Vector("")); },
       {},
       3,
       "Unknown - The given States do not contain a State\n"},
      {"stale vector sample",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{"a":"1"},"value":[)" + Stamp(q) +
                                 R"(,"1"]},)"
                                 R"({"metric":{"a":"2"},"value":[)" +
                                 Stamp(q, -301.5) + R"(,"1"]})"));
       },
       {},
       3,
       "Unknown - One of the scraped data exceed the freshness by 1s|'{a=\"1\"}'=1;;;; \n"},
      {"values judged before the envelope says error",
       [](const FakeHttpServer::Request& q) {
         return Json(200, R"({"data":{"resultType":"vector","result":[{"metric":{"a":"1"},)"
                          R"("value":[)" +
                              Stamp(q) +
                              R"(,"1"]}]},"status":"error","errorType":"x","error":"y"})");
       },
       {},
       3,
       "Unknown - bad_response: inconsistent body for response code\n"},
      {"stale sample before a broken one",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{"a":"1"},"value":[)" + Stamp(q, -301.5) +
                                 R"(,"1"]},{"metric":{},"value":[)" + Stamp(q) + R"(,"x"]})"));
       },
       {},
       3,
       "Unknown - strconv.ParseFloat: parsing \"x\": invalid syntax\n"},
      {"escaped label texts",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{"n\u0061me":"caf\u00e9 \"x\"","a":"b","m":"\\"},)"
                                 R"("value":[)" +
                                 Stamp(q) + R"(,"1"]})"));
       },
       {},
       0,
       "OK - Query: 'q'|'{a=\"b\", m=\"\\\\\", name=\"caf\xc3\xa9 \\\"x\\\"\"}'=1;;;; \n"},
      {"single quotes in labels",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{"it's":"o'k","a":"'x"},"value":[)" + Stamp(q) +
                                 R"(,"1"]})"));
       },
       {},
       0,
       "OK - Query: 'q'|'{a=\"''x\", it''s=\"o''k\"}'=1;;;; \n"},
      {"single quotes in searched labels",
       [](const FakeHttpServer::Request& q) {
         return Json(200, Vector(R"({"metric":{"it's":"o'k"},"value":[)" + Stamp(q) + R"(,"1"]})"));
       },
       {"--search", "\"(.*)\"", "--replace", "'$1'"},
       0,
       "OK - Query: 'q'|'{it''s=''o''k''}'=1;;;; \n"},
      {"stale matrix pair",
       [](const FakeHttpServer::Request& q) { return Json(200, Matrix(Stamp(q, -301.5))); },
       {},
       3,
       "Unknown - One of the scraped data exceed the freshness by 1s\n"},
      {"stale pair with freshness off",
       [](const FakeHttpServer::Request& q) { return Json(200, Matrix(Stamp(q, -301.5))); },
       {"freshness-off"},
       0,
       "OK - Query: 'q'\n"},
      {"future pair is fresh",
       [](const FakeHttpServer::Request& q) { return Json(200, Matrix(Stamp(q, 3600))); },
       {},
       0,
       "OK - Query: 'q'\n"},
      {"chunked answer",
       [](const FakeHttpServer::Request& q) {
         auto r = Json(200, R"({"status":"success","data":{"resultType":"scalar","result":[)" +
                                Stamp(q) + R"(,"0.25"]}})");
         r.chunked = true;
         return r;
       },
       {"-w", "0.2"},
       1,
       "Warning - Query: 'q' returned: '0.25'|'scalar'=0.25;0.2;;; \n"},
      {"body ended by close",
       [](const FakeHttpServer::Request& q) {
         auto r = Json(200, R"({"resultType":"x","data":{"result":[)" + Stamp(q) +
                                R"(,"-3"],"resultType":"scalar"},"status":"success"})");
         r.noLength = true;
         return r;
       },
       {},
       0,
       "OK - Query: 'q' returned: '-3'|'scalar'=-3;;;; \n"},
      {"head with bare line feeds and its length twice",
       [](const FakeHttpServer::Request& q) {
         std::string body = Vector(R"({"metric":{},"value":[)" + Stamp(q) + R"(,"4"]})");
         std::string length = "Content-Length: " + std::to_string(body.size()) + "\n";
         FakeHttpServer::Response r;
         r.raw =
             "HTTP/1.1 200 OK\nContent-Type: application/json\n" + length + length + "\r\n" + body;
         return r;
       },
       {},
       0,
       "OK - Query: 'q'|'{}'=4;;;; \n"},
      // Nearly every byte a JSON value: the decoder's index alone would pass twice the limit.
      {"too dense for the body size limit",
       [](const FakeHttpServer::Request& q) {
         std::string empties;
         for (int i = 0; i < 450; ++i) empties += "[],";
         return Json(200, R"({"x":[)" + empties + "[]]," + Matrix(Stamp(q)).substr(1));
       },
       {"--body-size-limit", "2KiB"},
       3,
       "Unknown - bad_response: the answer holds too many JSON values to be decoded within twice "
       "the body size limit\n"},
      {"performance data past twice the body size limit",
       [](const FakeHttpServer::Request& q) {
         // Each label value of 900 raw U+0085 takes 5400 bytes in its label text.
         std::string value;
         for (int i = 0; i < 900; ++i) value += "\xc2\x85";
         std::string samples;
         for (int i = 0; i < 3; ++i) {
           samples += std::string(i ? "," : "") + R"({"metric":{"v":")" + value +
                      R"("},"value":[)" + Stamp(q) + R"(,"1"]})";
         }
         return Json(200, Vector(samples));
       },
       {"--body-size-limit", "6000", "-c", "1:"},
       0,
       "OK - Query: 'q' (2 samples left out of the performance data: it would take more than "
       "twice the body size limit)|'{v=\"" +
           [] {
             std::string t;
             for (int i = 0; i < 900; ++i) t += "\\u0085";
             return t;
           }() +
           "\"}'=1;;1:;; \n"},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request& q) { return c.answer(q); });
    std::vector<std::string> args = {"mode", "query", "--address", fake.address(), "-q", "q"};
    if (!c.flags.empty() && c.flags[0] == "freshness-off") {
      args.insert(args.begin(), {"-f", "0"});
    } else {
      args.insert(args.end(), c.flags.begin(), c.flags.end());
    }
    RunResult r = Skyprobe(args, {"TZ=UTC"});
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// An answer of over a megabyte is judged while it arrives, partly on a second thread: still in
// answer order, up to the first stale sample, wherever it is. A sample with an escape, which
// the shortcut leaves to the general decoder, changes nothing, also after thousands of samples
// were judged.
TEST(FakeServerTest, LargeAnswerJudgedInOrder) {
  constexpr int kSamples = 30000;
  struct Case {
    int stale, escaped;  // indexes of the stale sample and of the one with an escape; -1: none
  } cases[] = {{-1, -1}, {100, -1}, {kSamples - 100, -1}, {-1, 0}, {-1, kSamples - 50}};
  for (const Case& c : cases) {
    const int stale = c.stale, escaped = c.escaped;
    FakeHttpServer fake([&](const FakeHttpServer::Request& q) {
      std::string samples;
      for (int i = 0; i < kSamples; ++i) {
        std::string name = std::to_string(i);
        // "\u003N" is the digit N: the same label value, written with an escape.
        if (i == escaped) name = "\\u003" + name;
        samples += std::string(i ? "," : "") + R"({"metric":{"i":")" + name + R"("},"value":[)" +
                   (i == stale ? Stamp(q, -301.5) : Stamp(q)) + R"(,")" + std::to_string(i) +
                   R"("]})";
      }
      return Json(200, Vector(samples));
    });
    RunResult r =
        Skyprobe({"mode", "query", "--address", fake.address(), "-q", "q", "-c", "~:29000"});
    std::string perf;
    for (int i = 0; i < (stale < 0 ? kSamples : stale); ++i) {
      perf += "'{i=\"" + std::to_string(i) + "\"}'=" + std::to_string(i) + ";;~:29000;; ";
    }
    if (stale < 0) {
      EXPECT_EQ(r.exit_code, 2) << escaped;
      EXPECT_TRUE(r.out == "Critical - Query: 'q'|" + perf + "\n")
          << escaped << ": " << r.out.substr(0, 200);
    } else {
      EXPECT_EQ(r.exit_code, 3) << stale;
      // The excess grows with the time a large answer takes to build and send on a busy
      // machine; the performance data must be exact.
      size_t bar = r.out.find('|');
      EXPECT_THAT(r.out.substr(0, bar),
                  testing::MatchesRegex("Unknown - One of the scraped data exceed the freshness "
                                        "by [0-9]+s"))
          << stale;
      EXPECT_TRUE(bar != std::string::npos && r.out.substr(bar + 1) == perf + "\n")
          << stale << ": " << r.out.substr(0, 200);
    }
  }
}

TEST(FakeServerTest, UndecodableBody) {
  for (const std::string& body : {std::string("not json"), std::string("{\"status\":\"succ"),
                                  std::string("{\"status\":1}"), std::string("")}) {
    FakeHttpServer fake([&](const FakeHttpServer::Request&) { return Json(200, body); });
    RunResult r = Skyprobe({"mode", "query", "--address", fake.address(), "-q", "q"});
    EXPECT_EQ(r.exit_code, 3) << body;
    EXPECT_THAT(r.out, StartsWith("Unknown - bad_response: ")) << body;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

TEST(FakeServerTest, RequestAsItReachesTheServer) {
  FakeHttpServer fake([&](const FakeHttpServer::Request&) {
    return Json(200, Vector(R"({"metric":{},"value":[)" + Now() + R"(,"1"]})"));
  });
  RunResult r =
      Skyprobe({"mode", "query", "--address", fake.address() + "/prometheus/?x=1&y=%2F", "-q",
                "sum(rate(a{b=\"c d\"}[5m])) + 1", "--header", "Connection: keep-alive"},
               {"TZ=UTC"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(std::regex_match(
      requests[0].target,
      std::regex(
          R"(/prometheus/api/v1/query\?query=sum%28rate%28a%7Bb%3D%22c\+d%22%7D%5B5m%5D%29%29\+%2B\+1)"
          R"(&time=\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d(\.\d*[1-9])?Z&x=1&y=%2F)")))
      << requests[0].target;
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(fake.port())));
  // One answer per connection: the plugin's own Connection header wins over --header.
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nConnection: close"));
  EXPECT_THAT(requests[0].head, Not(HasSubstr("keep-alive")));
}

TEST(FakeServerTest, PingNeedsExactlyOneSample) {
  std::string sample = R"({"metric":{"instance":"i:1"},"value":[)" + Now() + R"(,"1"]})";
  for (const std::string& samples : {std::string(""), sample + "," + sample}) {
    FakeHttpServer fake([&](const FakeHttpServer::Request&) { return Json(200, Vector(samples)); });
    RunResult r = Skyprobe({"mode", "ping", "--address", fake.address()});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out,
              "Unknown - The query 'prometheus_build_info{job=\"prometheus\"}' did not return a "
              "vector with a single entry\n");
  }
  // A sample without a version label prints an empty version.
  FakeHttpServer fake([&](const FakeHttpServer::Request&) { return Json(200, Vector(sample)); });
  RunResult r = Skyprobe({"mode", "ping", "--address", fake.address()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, StartsWith("OK - Version: , Instance i:1|'duration'="));
  EXPECT_THAT(
      fake.requests().at(0).target,
      StartsWith("/api/v1/query?query=prometheus_build_info%7Bjob%3D%22prometheus%22%7D&time="));
}

std::string Target(const std::string& extra) {
  return R"({"discoveredLabels":{"__address__":"a:1","job":"j"},"labels":{"instance":"a:1","job":"j"},)"
         R"("scrapeUrl":"http://a:1/metrics","lastError":"",)" +
         extra + "}";
}

TEST(FakeServerTest, TargetsAnswers) {
  struct Case {
    std::string name;
    FakeHttpServer::Response answer;
    std::vector<std::string> flags;
    int code;
    std::string out;
  } cases[] = {
      {"lastScrape not RFC 3339",
       Json(200, R"({"status":"success","data":{"activeTargets":[)" +
                     Target(R"("lastScrape":"yesterday","health":"up")") + "]}}"),
       {},
       3,
       "Unknown - parsing time \"yesterday\": not an RFC 3339 time\n"},
      {"status error",
       Json(503, R"({"status":"error","errorType":"unavailable","error":"x"})"),
       {},
       3,
       "Unknown - The API target returnstatus was error\n"},
      {"status missing",
       Json(200, R"({"data":{}})"),
       {},
       3,
       "Unknown - The API target returnstatus was \n"},
      {"no targets, critical",
       Json(200, R"({"status":"success","data":{"activeTargets":[]}})"),
       {"-c", "0.5:"},
       2,
       "Critical - There are 0 healthy and 0 unhealthy targets|'health_rate'=0;;0.5:;0;1 "
       "'targets'=0;;;0; \n"},
      {"no targets, no thresholds",
       Json(200, R"({"status":"success","data":{}})"),
       {},
       0,
       "OK - There are 0 healthy and 0 unhealthy targets|'health_rate'=0;;;0;1 'targets'=0;;;0; "
       "\n"},
      {"empty and unknown health count as unhealthy",
       Json(200, R"({"status":"success","data":{"activeTargets":[)" +
                     Target(R"("lastScrape":"2026-01-02T03:04:05.123456789+01:00","health":"")") +
                     "," + Target(R"("health":"unknown","lastError":"boom")") +
                     R"(],"droppedTargets":[{"x":1}]}})"),
       {},
       0,
       "OK - There are 0 healthy and 2 unhealthy targets|'a:1'=1;;;; 'a:1'=1;;;; "
       "'health_rate'=0;;;0;1 'targets'=2;;;0; \n"
       "Job: j, Instance: a:1, Health: , Last Error: \n"
       "Job: j, Instance: a:1, Health: unknown, Last Error: boom\n"},
      {"not json", Json(200, "<html>"), {}, 3, ""},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request&) { return c.answer; });
    std::vector<std::string> args = {"mode", "targets_health", "--address", fake.address()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.out;
    if (c.out.empty()) {
      EXPECT_THAT(r.out, StartsWith("Unknown - cannot decode targets: ")) << c.name;
    } else {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
  }
}

// What one answer makes the plugin hold stays within twice the body size limit: a list whose
// lines would pass it is cut, with a note, and the judging still takes in every target.
TEST(FakeServerTest, TargetsBeyondTheBound) {
  std::string list;
  for (int i = 0; i < 10; ++i) {
    list += std::string(i ? "," : "") + R"({"labels":{"instance":"t)" + std::to_string(i) +
            R"("},"health":"up","lastError":")" + std::string(150, '|') + R"("})";
  }
  FakeHttpServer fake([&](const FakeHttpServer::Request&) {
    return Json(200, R"({"status":"success","data":{"activeTargets":[)" + list + "]}}");
  });
  RunResult r = Skyprobe(
      {"mode", "targets_health", "--address", fake.address(), "--body-size-limit", "4KiB"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::string head = "OK - There are 10 healthy and 0 unhealthy targets|";
  ASSERT_THAT(r.out, StartsWith(head));
  std::string entries = r.out.substr(head.size(), r.out.find('\n') - head.size());
  std::string lines = r.out.substr(r.out.find('\n') + 1);
  size_t listed = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) - 1;
  EXPECT_GT(listed, 0u) << r.out;
  EXPECT_LT(listed, 10u) << r.out;
  std::string expected;
  for (size_t i = 0; i < listed; ++i) expected += "'t" + std::to_string(i) + "'=0;;;; ";
  EXPECT_EQ(entries, expected + "'health_rate'=1;;;0;1 'targets'=10;;;0; ");
  EXPECT_THAT(lines, testing::EndsWith("(" + std::to_string(10 - listed) +
                                       " more targets left out: the output would take more than "
                                       "twice the body size limit)\n"));
  EXPECT_LE(r.out.size(), 8192u);
}

TEST(FakeServerTest, TargetsFollowRedirects) {
  int hops = 0;
  FakeHttpServer fake([&](const FakeHttpServer::Request& req) {
    FakeHttpServer::Response r;
    if (req.target == "/final/api/v1/targets") {
      return Json(200, R"({"status":"success","data":{"activeTargets":[)" +
                           Target(R"("health":"up")") + "]}}");
    }
    ++hops;
    r.status = 302;
    r.headers = {hops < 3 ? "Location: /hop" + std::to_string(hops)
                          : "Location: ../final/api/v1/targets"};
    return r;
  });
  RunResult r = Skyprobe({"mode", "targets_health", "--address", fake.address()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, StartsWith("OK - There are 1 healthy and 0 unhealthy targets|'a:1'=0;;;; "));

  FakeHttpServer loop([&](const FakeHttpServer::Request&) {
    FakeHttpServer::Response resp;
    resp.status = 301;
    resp.headers = {"Location: /again"};
    return resp;
  });
  r = Skyprobe({"mode", "targets_health", "--address", loop.address()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - Get \"" + loop.address() + "/again\": stopped after 10 redirects\n");
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST(FakeServerTest, ProxyFromEnvironment) {
  FakeHttpServer proxy([&](const FakeHttpServer::Request&) {
    return Json(200, Vector(R"({"metric":{},"value":[)" + Now() + R"(,"1"]})"));
  });
  RunResult r =
      Skyprobe({"mode", "query", "--address", "http://prom.example:9090/p", "-q", "up"},
               {"http_proxy=" + proxy.address(), "HTTP_PROXY=", "NO_PROXY=", "no_proxy="});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0].target,
              StartsWith("http://prom.example:9090/p/api/v1/query?query=up&time="));
  EXPECT_THAT(proxy.requests()[0].head, HasSubstr("\r\nHost: prom.example:9090"));

  // no_proxy exempts the host: the name does not resolve, so the run fails without the proxy.
  r = Skyprobe({"mode", "query", "--address", "http://prom.invalid:9090", "-q", "up"},
               {"http_proxy=" + proxy.address(), "HTTP_PROXY=", "no_proxy=.invalid", "NO_PROXY="});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \"http://prom.invalid:9090/api/v1/"
                                "query?query=up&time="));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(FakeServerTest, RunTimeLimitEndsAHangingRequest) {
  // A listener that never answers: the connection is made, the answer never comes.
  int port = 0;
  int fd = testutil::ListenLoopback(port);
  ASSERT_GE(fd, 0);
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  RunResult r = Skyprobe({"-t", "1", "mode", "query", "--address", address, "-q", "up"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - Timeout reached after 1.000000s\n");
  r = Skyprobe({"-t", "1", "mode", "targets_health", "--address", address});
  EXPECT_EQ(r.out, "Unknown - Timeout reached after 1.000000s\n");
  ::close(fd);
  // A bearer file that never gives its token (a FIFO without writer) is inside the limit too.
  testutil::TempDir dir;
  std::string fifo = dir.File("token");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = Skyprobe({"-t", "1", "mode", "ping", "--address", address, "--bearer-file", fifo});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - Timeout reached after 1.000000s\n");
}

TEST(FakeServerTest, TransportFailures) {
  int closed = testutil::FreePort();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"mode", "query", "--address", "http://127.0.0.1:" + std::to_string(closed), "-q", "up"},
       "^Unknown - client_error: Get "
       "\"http://127\\.0\\.0\\.1:\\d+/api/v1/query\\?query=up&time=[^\"]+\": "
       "dial tcp 127\\.0\\.0\\.1:\\d+: connect: connection refused\n$"},
      {{"mode", "targets_health", "--address", "http://127.0.0.1:" + std::to_string(closed)},
       "^Unknown - Get \"http://127\\.0\\.0\\.1:\\d+/api/v1/targets\": dial tcp "
       "127\\.0\\.0\\.1:\\d+: "
       "connect: connection refused\n$"},
      {{"mode", "ping", "--address", "http://[::1"},
       "^Unknown - parse \"http://\\[::1\": missing ']' in host\n$"},
      {{"mode", "targets_health", "--address", "http://h:x/"},
       "^Unknown - parse \"http://h:x/\": invalid port \":x\" after host\n$"},
      {{"mode", "ping", "--address", "localhost:9090"},
       "^Unknown - client_error: Get \"localhost:9090\\?query=.*\": unsupported protocol scheme "
       "\"localhost\"\n$"},
      // A password is never shown, however the address fails.
      {{"mode", "health", "--address", "http://alice:s3cr3t@127.0.0.1:99999/"},
       "^Unknown - parse \"http://alice:\\*\\*\\*@127\\.0\\.0\\.1:99999/\": invalid port "
       "\":99999\" "
       "after host\n$"},
      {{"mode", "health", "--address", "http://alice:s3cr3t@h/%zz"},
       "^Unknown - parse \"http://alice:\\*\\*\\*@h/%zz\": invalid URL escape \"%zz\"\n$"},
      {{"mode", "health", "--address", "http://alice:s3cr3t@h/\x01"},
       "^Unknown - parse \"http://alice:\\*\\*\\*@h/\x01\": net/url: invalid control character in "
       "URL\n$"},
      {{"mode", "health", "--address", "http://alice:s3cr3t@[::1"},
       "^Unknown - parse \"http://alice:\\*\\*\\*@\\[::1\": missing ']' in host\n$"},
      // A "/" in the password ends the authority for the parser, not for the masking.
      {{"mode", "health", "--address", "http://alice:s3/cr3t@h:1/"},
       "^Unknown - parse \"http://alice:\\*\\*\\*@h:1/\": invalid port \"\\*\\*\\*\" after "
       "host\n$"},
      {{"mode", "query", "-q", "up", "--address", "alice:s3cr3t@h:1"},
       "^Unknown - client_error: Get \"alice:\\*\\*\\*@h:1\\?query=.*\": unsupported protocol "
       "scheme \"alice\"\n$"},
  };
  for (const Case& c : cases) {
    RunResult r = Skyprobe(c.args);
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
  }
}

// Servers that answer with broken or hostile HTTP: every one ends as one Unknown line, exit 3,
// without allocating what the server announces.
TEST(FakeServerTest, HostileAnswers) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  std::string large = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int i = 0; i < 20000; ++i) {
    large += std::string(i ? "," : "") + R"({"metric":{"i":")" + std::to_string(i) +
             R"("},"value":[1,"1"]})";
  }
  auto hex = [](size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  struct Case {
    std::string name;
    std::string raw;
    std::vector<std::string> flags;
    std::string reason;
  } cases[] = {
      {"terabyte length",
       ok + "Content-Length: 1000000000000\r\n\r\n{}",
       {},
       "the answer is larger than the body size limit of 268435456 bytes"},
      {"largest length",
       ok + "Content-Length: 9223372036854775807\r\n\r\n{}",
       {},
       "the answer is larger than the body size limit of 268435456 bytes"},
      {"length past 64 bits",
       ok + "Content-Length: 99999999999999999999\r\n\r\n{}",
       {},
       "bad Content-Length \"99999999999999999999\""},
      {"negative length", ok + "Content-Length: -1\r\n\r\n{}", {}, "bad Content-Length \"-1\""},
      {"differing lengths",
       ok + "Content-Length: 2\r\nContent-Length: 12\r\n\r\n{}",
       {},
       "differing Content-Length headers \"2\" and \"12\""},
      {"announced length without limit",
       ok + "Content-Length: 1000000000000\r\n\r\n{}",
       {"--body-size-limit", "0"},
       "unexpected EOF"},
      {"chunk past the limit",
       ok + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\nab",
       {},
       "the answer is larger than the body size limit of 268435456 bytes"},
      {"chunks past a small limit",
       ok + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, ' ') + "\r\n1\r\n ",
       {"--body-size-limit", "1KiB"},
       "the answer is larger than the body size limit of 1024 bytes"},
      {"body to close past a small limit",
       ok + "\r\n" + std::string(5000, ' '),
       {"--body-size-limit", "4096B"},
       "the answer is larger than the body size limit of 4096 bytes"},
      {"broken chunk size",
       ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       {},
       "malformed chunked encoding"},
      {"truncated chunk", ok + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", {}, "unexpected EOF"},
      // Cut off after thousands of samples were read and judged.
      {"large answer cut short",
       ok + "Content-Length: " + std::to_string(large.size() + 1) + "\r\n\r\n" + large,
       {},
       "unexpected EOF"},
      {"large chunk cut short",
       ok + "Transfer-Encoding: chunked\r\n\r\n" + hex(large.size() + 1) + "\r\n" + large,
       {},
       "unexpected EOF"},
      {"not HTTP",
       "SSH-2.0-OpenSSH_9.2\r\n\r\n",
       {},
       "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", {}, "malformed HTTP status code \"2x0 OK\""},
      {"endless header",
       ok + "X: " + std::string(1100000, 'a'),
       {},
       "net/http: server response headers exceeded 1048576 bytes"},
      {"one byte, then closed", "\x01", {}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request&) {
      FakeHttpServer::Response r;
      r.raw = c.raw;
      return r;
    });
    std::vector<std::string> args = {"mode", "query", "--address", fake.address(), "-q", "q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, 3) << c.name << ": " << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \"" + fake.address())) << c.name;
    EXPECT_THAT(r.out, testing::EndsWith("\": " + c.reason + "\n")) << c.name;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.name << ": " << r.out;
  }
}

// A modest address space limit does not keep a 2 MB answer from being judged.
TEST(FakeServerTest, AnswerUnderAnAddressSpaceLimit) {
#ifdef SKYPROBE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
  std::string samples;
  for (int i = 0; i < 10000; ++i) {
    if (i) samples += ",";
    samples += R"({"metric":{"__name__":"m","instance":"host-)" + std::to_string(i) +
               R"(:9100","job":"node"},"value":[1,"1"]})";
  }
  FakeHttpServer fake([&](const FakeHttpServer::Request&) { return Json(200, Vector(samples)); });
  RunResult r = testutil::Run(
      {"sh", "-c", "ulimit -v 200000; exec \"$0\" -f 0 mode query --address \"$1\" -q m",
       SKYPROBE_BIN, fake.address()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("OK - Query: 'm'|'{__name__=\"m\", instance=\"host-0:9100\""));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// Credentials and extra headers reach a server that requires them, and are never printed.
TEST(FakeServerTest, SecuredServers) {
  testutil::TempDir dir;
  std::string tokenFile = dir.Write("token", "  s3cret-token\n");
  std::string emptyFile = dir.Write("empty", "\n");
  const std::string bearer = "\r\nAuthorization: Bearer s3cret-token\r\n";
  const std::string basic = "\r\nAuthorization: Basic YWxpY2U6cHcx\r\n";  // alice:pw1
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string userinfo;  // put into the address
    std::vector<std::string> required;
    std::string out;  // empty: OK
  } cases[] = {
      {"bearer", {"--bearer", "s3cret-token"}, "", {bearer}, ""},
      {"bearer from a file", {"--bearer-file", tokenFile}, "", {bearer}, ""},
      {"wrong token",
       {"--bearer", "wrong"},
       "",
       {bearer},
       "Unknown - bad_response: bad response code 401: unauthorized\n"},
      {"basic", {"--user", "alice:pw1"}, "", {basic}, ""},
      {"basic from the address", {}, "alice:pw1@", {basic}, ""},
      {"the flag wins over the address", {"--user", "alice:pw1"}, "bob:x@", {basic}, ""},
      {"tenant headers",
       {"--header", "X-Scope-OrgID: team-a", "--header=X-Extra:  two words "},
       "",
       {"\r\nX-Scope-OrgID: team-a\r\n", "\r\nX-Extra: two words\r\n"},
       ""},
      {"a header replaces a default",
       {"--header", "User-Agent: probe"},
       "",
       {"\r\nUser-Agent: probe\r\n"},
       ""},
      {"missing bearer file",
       {"--bearer-file", dir.File("nothing")},
       "",
       {},
       "Unknown - cannot read the bearer file " + dir.File("nothing") +
           ": no such file or directory\n"},
      {"empty bearer file",
       {"--bearer-file", emptyFile},
       "",
       {},
       "Unknown - the bearer file " + emptyFile + " is empty\n"},
      {"two credentials",
       {"--bearer", "s3cret-token", "--user", "alice:pw1"},
       "",
       {},
       "Unknown - give at most one of --user, --bearer, --bearer-file and an Authorization "
       "header\n"},
      {"header without a colon",
       {"--header", "s3cret-token"},
       "",
       {},
       "Unknown - invalid --header: write it as 'Name: value'\n"},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request& q) {
      for (const std::string& h : c.required) {
        if (q.head.find(h) == std::string::npos) {
          return Json(401, R"({"status":"error","error":"unauthorized"})");
        }
      }
      return Json(200, Vector(R"({"metric":{},"value":[)" + Stamp(q) + R"(,"1"]})"));
    });
    std::string address = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(fake.port());
    std::vector<std::string> args = {"mode", "query", "--address", address, "-q", "q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Skyprobe(args, {"TZ=UTC"});
    if (c.out.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_EQ(r.out, "OK - Query: 'q'|'{}'=1;;;; \n") << c.name;
    } else {
      EXPECT_EQ(r.exit_code, 3) << c.name;
      EXPECT_EQ(r.out, c.out) << c.name;
    }
  }

  // Transport errors name the address without its secrets.
  int closed = testutil::FreePort();
  RunResult r = Skyprobe({"mode", "query", "--address",
                          "http://alice:pw1@127.0.0.1:" + std::to_string(closed), "-q", "q",
                          "--header", "X-Key: s3cret-token"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.out, StartsWith("Unknown - client_error: Get \"http://alice:***@127.0.0.1:"));
  EXPECT_THAT(r.out, Not(HasSubstr("pw1")));
  EXPECT_THAT(r.out, Not(HasSubstr("s3cret")));
}

TEST(FakeServerTest, CredentialsStayWithTheirHost) {
  FakeHttpServer other([&](const FakeHttpServer::Request& q) {
    return Json(200, Vector(R"({"metric":{},"value":[)" + Stamp(q) + R"(,"1"]})"));
  });
  FakeHttpServer home([&](const FakeHttpServer::Request& q) {
    FakeHttpServer::Response r;
    r.status = 302;
    r.headers = {"Location: " + other.address() + q.target};
    return r;
  });
  RunResult r = Skyprobe({"mode", "query", "--address", home.address(), "-q", "q", "--bearer",
                          "s3cret-token", "--header", "X-Scope-OrgID: team-a"},
                         {"TZ=UTC"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(home.requests().size(), 1u);
  EXPECT_THAT(home.requests()[0].head, HasSubstr("\r\nAuthorization: Bearer s3cret-token"));
  EXPECT_THAT(home.requests()[0].head, HasSubstr("\r\nX-Scope-OrgID: team-a"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_THAT(other.requests()[0].head, Not(HasSubstr("Authorization")));
  EXPECT_THAT(other.requests()[0].head, Not(HasSubstr("X-Scope-OrgID")));
}

TEST(FakeServerTest, RequestTargetEncodingAndPorts) {
  FakeHttpServer fake([&](const FakeHttpServer::Request&) { return Json(503, "busy"); });
  RunResult r = Skyprobe(
      {"mode", "targets_health", "--address", fake.address() + "/sc alar/gr\xc3\xbc\x31?tenant=7"});
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/sc%20alar/gr%C3%BC1/api/v1/targets?tenant=7");

  // A port past 65535 does not wrap around to another one.
  std::string wrapped = "http://127.0.0.1:" + std::to_string(fake.port() + 65536) + "/";
  r = Skyprobe({"mode", "query", "--address", wrapped, "-q", "up"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - parse \"" + wrapped + "\": invalid port \":" +
                       std::to_string(fake.port() + 65536) + "\" after host\n");
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A server that is down is Critical; one that turns the check's request down (its path or
// credentials) leaves the check unable to tell, Unknown.
TEST(FakeServerTest, HealthStates) {
  struct Case {
    int healthy, ready;
    int code;
    std::string message;
  } cases[] = {
      {200, 200, 0, "OK - Healthy and ready"},
      {200, 503, 1, "Warning - Healthy but not ready: HTTP 503: Service Unavailable"},
      {503, 200, 2, "Critical - Not healthy: HTTP 503: Service Unavailable"},
      {404, 404, 3, "Unknown - Cannot tell whether healthy: HTTP 404: Not Found"},
      {401, 200, 3, "Unknown - Cannot tell whether healthy: HTTP 401: Unauthorized"},
      {200, 401, 3, "Unknown - Cannot tell whether ready: HTTP 401: Unauthorized"},
      // Closed after a byte that starts no answer.
      {0, 200, 2,
       "Critical - Not answering: Get \"http://127.0.0.1:<port>/p/-/healthy\": unexpected EOF"},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request& q) {
      FakeHttpServer::Response r;
      r.status = q.target == "/p/-/healthy" ? c.healthy : q.target == "/p/-/ready" ? c.ready : 400;
      r.body = r.status == 200 ? "Fine." : FakeHttpServer::Reason(r.status) + "\nmore";
      if (r.status == 0) r.raw = std::string(1, '\0');
      return r;
    });
    std::string message =
        std::regex_replace(c.message, std::regex("<port>"), std::to_string(fake.port()));
    RunResult r = Skyprobe({"mode", "health", "--address", fake.address() + "/p/"});
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex(Esc(message) + R"(\|'duration'=\d+(\.\d+)?s;;;0; \n)")))
        << r.out;
  }
  // Nothing listens: Critical. A name that does not resolve or a bad address: Unknown.
  int closed = testutil::FreePort();
  RunResult r =
      Skyprobe({"mode", "health", "--address", "http://127.0.0.1:" + std::to_string(closed)});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(R"(Critical - Not answering: Get "http://127\.0\.0\.1:\d+/-/healthy": dial )"
                 R"(tcp 127\.0\.0\.1:\d+: connect: connection refused\|'duration'=\S+ \n)")))
      << r.out;
  for (const std::string& address :
       {std::string("http://prom.invalid:9090"), std::string("http://[::1")}) {
    r = Skyprobe({"mode", "health", "--address", address});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_THAT(r.out, StartsWith("Unknown - ")) << address;
  }
}

TEST(FakeServerTest, AlertAnswers) {
  struct Case {
    std::string name;
    FakeHttpServer::Response answer;
    std::string out;
  } cases[] = {
      {"no rules", Json(200, R"({"status":"success","data":{"groups":[]}})"),
       "Unknown - The server has no alerting rules\n"},
      {"only recording rules",
       Json(200, R"({"status":"success","data":{"groups":[{"name":"g","rules":[)"
                 R"({"name":"r","type":"recording","health":"ok"}]}]}})"),
       "Unknown - The server has no alerting rules\n"},
      {"error status",
       Json(503, R"({"status":"error","errorType":"unavailable","error":"rules not loaded"})"),
       "Unknown - bad_response: bad response code 503: rules not loaded\n"},
      {"not json", Json(200, "<html>"), ""},
      {"firing with critical severity",
       Json(200, R"({"status":"success","data":{"groups":[{"name":"g","rules":[)"
                 R"({"name":"A|B","type":"alerting","state":"firing","labels":{"sev":"critical"},)"
                 R"("alerts":[{"labels":{"sev":"critical","x":"1"},"state":"firing"},)"
                 R"({"labels":{"sev":"critical","x":"2"},"state":"pending"}]}]}]}})"),
       "Critical - There are 1 firing, 0 pending and 0 inactive alerting rules|'firing'=1;;;0; "
       "'pending'=0;;;0; 'inactive'=0;;;0; 'error'=0;;;0; \n"
       "Alert: A\u00a6B, State: firing, Labels: {sev=\"critical\", x=\"1\"}\n"
       "Alert: A\u00a6B, State: pending, Labels: {sev=\"critical\", x=\"2\"}\n"},
  };
  for (const Case& c : cases) {
    FakeHttpServer fake([&](const FakeHttpServer::Request&) { return c.answer; });
    RunResult r = Skyprobe({"mode", "alert", "--address", fake.address() + "?type=all&x=1",
                            "--severity-label", "sev"});
    EXPECT_EQ(r.exit_code, c.out.rfind("Critical", 0) == 0 ? 2 : 3) << c.name << ": " << r.out;
    if (c.out.empty()) {
      EXPECT_THAT(r.out, StartsWith("Unknown - cannot decode rules: ")) << c.name;
    } else {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/api/v1/rules?type=alert&x=1") << c.name;
  }
}

// --- command line without a server ---

TEST(CommandLineTest, HelpAndVersion) {
  RunResult top = Skyprobe({});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_THAT(top.out, StartsWith("NAME:\n   skyprobe - Checks different prometheus stats as well "
                                  "the data itself\n   "));
  EXPECT_THAT(top.out, HasSubstr("0.0.2"));
  EXPECT_THAT(top.out, HasSubstr("Seconds till check returns unknown, 0 to disable"));
  EXPECT_THAT(top.out, HasSubstr("mode, m"));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help"}, {"h"}, {"--help"}, {"-h"}, {"-help"}}) {
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, top.out) << args[0];
    EXPECT_EQ(r.err, "");
  }
  RunResult mode = Skyprobe({"mode"});
  EXPECT_EQ(mode.exit_code, 0);
  EXPECT_THAT(mode.out, HasSubstr("ping, p"));
  EXPECT_THAT(mode.out, HasSubstr("targets_health  Returns the health of the targets"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"m"}, {"mode", "help"}, {"m", "h"}, {"mode", "--help"}, {"help", "mode"}, {"h", "m"}}) {
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, mode.out) << args.back();
  }
  RunResult query = Skyprobe({"mode", "query", "--help"});
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_THAT(query.out, HasSubstr("Your Promqlquery has to return a vector / scalar / matrix "
                                   "result. The warning and critical values are applied to every "
                                   "value."));
  EXPECT_THAT(query.out, HasSubstr("Examples:"));
  EXPECT_EQ(Skyprobe({"m", "help", "q"}).out, query.out);
  EXPECT_EQ(Skyprobe({"m", "q", "-h"}).out, query.out);
  RunResult ping = Skyprobe({"mode", "ping", "-h"});
  EXPECT_THAT(ping.out, HasSubstr("This check requires that the prometheus server itself is "
                                  "listetd as target. Following query will be used: "
                                  "'prometheus_build_info{job=\"prometheus\"}'"));
  RunResult th = Skyprobe({"mode", "targets_health", "--help"});
  EXPECT_THAT(th.out, HasSubstr("The warning and critical thresholds are appied on the "
                                "health_rate."));
  EXPECT_THAT(th.out, HasSubstr("(default: \"instance\")"));

  for (const char* flag : {"-v", "--version", "-version"}) {
    RunResult r = Skyprobe({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "skyprobe version 0.0.2\n");
  }
}

TEST(CommandLineTest, UnknownNamesAndUsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"foo"}, {"mode", "foo"}, {"help", "foo"}, {"m", "h", "foo"}}) {
    RunResult r = Skyprobe(args);
    EXPECT_EQ(r.exit_code, 3) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No help topic for 'foo'\n");
  }
  // targets_health has no alias.
  RunResult r = Skyprobe({"mode", "t"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "No help topic for 't'\n");

  struct Case {
    std::vector<std::string> args;
    std::string helpHead, message;
  } cases[] = {
      {{"-t", "abc", "mode", "ping"},
       "NAME:\n   skyprobe - ",
       "invalid value \"abc\" for flag -t: parse error"},
      {{"-t", "abc"}, "NAME:\n   skyprobe - ", "invalid value \"abc\" for flag -t: parse error"},
      {{"-f", "abc", "mode"},
       "NAME:\n   skyprobe - ",
       "invalid value \"abc\" for flag -f: parse error"},
      {{"mode", "health", "--body-size-limit", "5 MB"},
       "NAME:\n   skyprobe mode health - ",
       "invalid value \"5 MB\" for flag -body-size-limit: parse error"},
      // 2^34 GiB would wrap around to 0, no limit at all.
      {{"mode", "health", "--body-size-limit", "17179869184GiB"},
       "NAME:\n   skyprobe mode health - ",
       "invalid value \"17179869184GiB\" for flag -body-size-limit: value out of range"},
      {{"-f", "1.5", "mode", "ping"},
       "NAME:\n   skyprobe - ",
       "invalid value \"1.5\" for flag -f: parse error"},
      {{"--bogus", "mode", "ping"}, "NAME:\n   skyprobe - ", ""},
      {{"mode", "--address", "x", "ping"}, "NAME:\n   skyprobe mode - ", ""},
      {{"mode", "ping", "-q", "up"},
       "NAME:\n   skyprobe mode ping - ",
       "flag provided but not defined: -q"},
      {{"mode", "targets_health", "-a", "x"},
       "NAME:\n   skyprobe mode targets_health - ",
       "flag provided but not defined: -a"},
      {{"mode", "query", "-q"}, "NAME:\n   skyprobe mode query - ", ""},
  };
  for (const Case& c : cases) {
    RunResult u = Skyprobe(c.args);
    EXPECT_EQ(u.exit_code, 3) << c.args.back();
    EXPECT_THAT(u.out, StartsWith("Incorrect Usage.\n\n" + c.helpHead)) << u.out;
    size_t last = u.out.rfind('\n', u.out.size() - 2);
    std::string status = u.out.substr(last + 1);
    EXPECT_THAT(status, StartsWith("Unknown - ")) << u.out;
    if (!c.message.empty()) {
      EXPECT_EQ(status, "Unknown - " + c.message + "\n");
    }
  }
}

TEST(CommandLineTest, ThresholdErrorsAndDashValues) {
  // A value that starts with a dash is still a value; a bad threshold ends as Unknown.
  RunResult r = Skyprobe({"mode", "query", "--address", "http://127.0.0.1:1", "-q", "up", "-w",
                          "-5:5", "-c", "20:10"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Unknown - First argument is bigger then second\n");
  r = Skyprobe({"mode", "targets_health", "--address", "http://127.0.0.1:1", "-w", "1e3"});
  EXPECT_EQ(r.out, "Unknown - This threshold syntax is not supported: 1e3\n");
}

}  // namespace
