// Hostile jobs against the job and result path, in-process against a real gearmand: label
// values no exposition may carry, a job larger than the packet limit, and a result queue name
// with a NUL byte. Jobs are submitted with the `gearman` command-line tool (or our client, for
// one too large for a command line), results taken with `gearman -w`, the metrics checked with
// `promtool` and a real Prometheus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "fixtures/prometheus.h"
#include "gearman/client.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/worker.h"
#include "tessel-worker/results/client.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "tessel-worker/testing/pool_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testutil::Count;
using testutil::TakeResults;
using testutil::WaitFor;

// A pool with one queue worker.
std::shared_ptr<configurationStruct> oneWorkerConfig(const testutil::Gearmand& g) {
  auto c = poolConfig(g, "jobpathtest");
  c->minWorker = 1;
  c->maxWorker = 1;
  return c;
}

// Submits a job of `type` to the "service" queue.
void submit(const testutil::Gearmand& g, const std::string& type, const std::string& command,
            const std::string& resultQueue = "results") {
  ASSERT_EQ(testutil::SubmitCheck(g, {.type = type, .resultQueue = resultQueue, .command = command},
                                  "service"),
            "");
}

TEST(JobPath, HostileLabelValuesKeepTheMetricsReadable) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  auto c = oneWorkerConfig(g);
  c->prometheusServer = "127.0.0.1:" + std::to_string(listener->port());  // CPU times observed
  Pool p(c);
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));

  // A plugin whose name is not UTF-8, and job types that are not either (refused: they never
  // become labels).
  std::string plugin = dir.Write("check_\xff\xfe", "#!/bin/sh\necho ok\n");
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);
  submit(g, "ho\xffst", "/bin/true");
  submit(g, "service", plugin);
  submit(g, std::string("\xc3\x28 \"q\" \\ \0", 11), "/bin/false");
  ASSERT_EQ(TakeResults(g, 1).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));

  std::string text = testutil::RawGet(listener->port(), "/metrics");
  EXPECT_NE(text.find("tesselworker_tasks_completed_total{type=\"service\"} 1"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("ho\xef\xbf\xbdst"), std::string::npos) << text;
  EXPECT_NE(text.find("description=\"check_\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
  auto body = text.substr(text.find("\r\n\r\n") + 4);
  auto lint = testutil::Run({"promtool", "check", "metrics"}, body, 30s);
  // 0, or 3 for lint findings; 1 would be text that cannot be parsed. The one finding allowed
  // is a gauge's name, which is not ours to change.
  EXPECT_TRUE(lint.exit_code == 0 || lint.exit_code == 3) << lint.exit_code << lint.err;
  std::string findings = lint.out + lint.err;
  EXPECT_EQ(Count(findings, "\n"),
            Count(findings,
                  "tesselworker_workers_total non-counter metrics should not have "
                  "\"_total\" suffix\n"))
      << findings;

  // A real Prometheus keeps the target up.
  testutil::PrometheusOptions options;
  options.extraJobs = "  - job_name: tessel\n    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(listener->port()) + "']\n";
  testutil::PrometheusServer prom(options);
  ASSERT_TRUE(prom.WaitReady()) << prom.log();
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string r = prom.get("/api/v1/query?query=up%7Bjob%3D%22tessel%22%7D");
        return r.find("\"job\":\"tessel\"") != std::string::npos &&
               r.find(",\"1\"]") != std::string::npos;
      },
      60s))
      << prom.get("/api/v1/targets");
  EXPECT_EQ(prom.get("/api/v1/targets").find("invalid"), std::string::npos);
}

TEST(JobPath, JobAboveThePacketLimitIsAnsweredAndTheQueueWorkerGoesOn) {
  testutil::Gearmand g;
  Pool p(oneWorkerConfig(g));
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  auto before = p.workerIds();
  ASSERT_EQ(before.size(), 1u);
  resetRefusalLog();
  LogCapture log;
  {
    // With its handle and function name in front, a workload of the limit is just above it.
    std::unique_ptr<gearman::Client> client;
    ASSERT_TRUE(gearman::Client::Connect("tcp", g.address(), &client).ok());
    gearman::Error e =
        client->SubmitBackground("service", "", std::string(gearman::kDefaultMaxDataSize, 'A'));
    ASSERT_TRUE(e.ok()) << e.text();
  }
  submit(g, "service", "/bin/echo fine");
  auto results = TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("output=fine\n"), std::string::npos) << results[0];
  // Answered once, not handed to the next queue worker: the job server holds nothing more.
  EXPECT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));
  EXPECT_EQ(Count(log.text(),
                  "refused: workload of 67108864 bytes is too large (packet limit: "
                  "67108864 bytes)\n"),
            1u)
      << log.text();
  EXPECT_EQ(p.workerIds(), before);  // the same queue worker took the next job
  EXPECT_EQ(g.Status("service").workers, 1);
}

TEST(JobPath, ResultQueueWithANulIsDroppedWithAnErrorLine) {
  testutil::Gearmand g;
  Pool p(oneWorkerConfig(g));
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  LogCapture log;
  submit(g, "service", "/bin/true", std::string("check_results\0evil", 18));
  ASSERT_TRUE(WaitFor([&] { return log.contains("dropped (host: h1 - service: svc)"); }))
      << log.text();
  EXPECT_TRUE(log.contains("[Error]")) << log.text();
  EXPECT_TRUE(log.contains("result queue name contains a NUL byte\n"));
  // Nothing reached the job server under the name before the NUL.
  submit(g, "service", "/bin/echo next", "check_results");
  auto results = TakeResults(g, 1, "check_results");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("output=next\n"), std::string::npos) << results[0];
  EXPECT_EQ(g.Status("check_results").total, 0);
}

// Payloads that prove nothing of their origin: each is refused as an invalid job (an Error
// line, the job answered as failed, no result) or, where it is a check, answered as what it
// is. The queue worker that took them goes on with its connection.
TEST(JobPath, HostilePayloads) {
  testutil::Gearmand g;
  Pool p(oneWorkerConfig(g));
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  const auto before = p.workerIds();
  const std::string lines = "result_queue=results\nhost_name=h1\nservice_description=svc\n";
  struct Case {
    std::string name;
    std::string payload;  // base64 of this is the job's data
    std::string refusal;  // the Error line's end; empty when a result comes
    std::string result;   // a line the result holds
  } cases[] = {
      {"a result spliced into a job", "type=active\n" + lines + "command_line=/bin/true\n",
       "refused: type \"active\" is not one this worker runs\n", ""},
      {"a passive result", "type=passive\n" + lines + "command_line=/bin/true\n",
       "refused: type \"passive\" is not one this worker runs\n", ""},
      {"a host check in the service queue", "type=host\n" + lines + "command_line=/bin/true\n",
       "refused: type \"host\" does not belong in queue \"service\"\n", ""},
      {"no type", "type=\n" + lines + "command_line=/bin/true\n",
       "refused: type \"\" is not one this worker runs\n", ""},
      {"no command line", "type=service\n" + lines, "refused: no command line\n", ""},
      {"an empty command line", "type=service\n" + lines + "command_line=  \n",
       "refused: no command line\n", ""},
      {"no job at all", std::string("\x17\x99garbage\0\n=\n", 13),
       "decrypt failed: decrypt error, invalid data package received, check encryption key\n", ""},
      {"a NUL in the command line",
       "type=service\n" + lines + std::string("command_line=/bin/echo a\0; /usr/bin/id\n", 39), "",
       "output=UNKNOWN: fork/exec /bin/sh: invalid argument (worker: jobpathtest)\n"},
      {"an endless core time", "type=service\n" + lines + "core_time=inf\ncommand_line=/bin/true\n",
       "", "return_code=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRefusalLog();
    LogCapture log;
    ASSERT_EQ(g.Submit("service", testutil::Base64Encode(c.payload)), "");
    // Answered, whichever way: the job server holds nothing more.
    ASSERT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));
    if (c.refusal.empty()) {
      auto results = TakeResults(g, 1);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_NE(results[0].find(c.result), std::string::npos) << results[0];
      EXPECT_EQ(results[0].find("core_start_time"), std::string::npos) << results[0];
    } else {
      EXPECT_TRUE(WaitFor([&] { return log.contains(c.refusal); })) << log.text();
      EXPECT_TRUE(log.contains("[Error]")) << log.text();
      EXPECT_FALSE(log.contains("worker error: ")) << log.text();
      EXPECT_EQ(g.Status("results").total, 0);
    }
    EXPECT_EQ(p.workerIds(), before);
  }
  EXPECT_EQ(p.pool->counters().tasks.load(), 2);  // the two checks, not the refused jobs
}

// A flood of payloads that do not decode among real checks: the checks are answered at once,
// by the same queue workers, and the log gets one line a second at most.
TEST(JobPath, AFloodOfBadPayloadsDelaysNoCheck) {
  testutil::Gearmand g;
  auto c = poolConfig(g, "jobpathtest");
  c->minWorker = 2;
  c->maxWorker = 2;
  Pool p(c);
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
  const auto before = p.workerIds();
  resetRefusalLog();
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_ptr<gearman::Client> client;
    ASSERT_TRUE(gearman::Client::Connect("tcp", g.address(), &client).ok());
    std::mt19937 random(28);
    for (int i = 0; i < 620; ++i) {
      std::string payload;
      if (i % 31 == 0) {
        payload =
            testutil::CheckJob{.host = "real" + std::to_string(i), .command = "/bin/true"}.text();
      } else {
        for (int k = 0; k < 64; ++k) payload += static_cast<char>(random());
      }
      gearman::Error e = client->SubmitBackground("service", "flood-" + std::to_string(i),
                                                  testutil::Base64Encode(payload));
      ASSERT_TRUE(e.ok()) << e.text();
    }
  }
  auto results = TakeResults(g, 20, "results", 60s);
  EXPECT_EQ(results.size(), 20u);
  // A bound against the minutes the restarts of queue workers took, not a timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(Count(log.text(), "decrypt failed: "), static_cast<size_t>(seconds.count()) + 1)
      << log.text();
  EXPECT_FALSE(log.contains("worker error: "));
  EXPECT_EQ(p.workerIds(), before);
  EXPECT_EQ(g.Status("service").workers, 2);
}

// Result queue names that no job server takes (gearmand drops the connection of a request
// with a name of 8 KiB or more) are refused before they reach a sender, each with an Error line
// naming host and service: they hold up nobody, and the good results behind them arrive at
// once, not after the two minutes a sender would spend on each bad one.
TEST(JobPath, BadResultQueueNamesHoldUpNoGoodResult) {
  testutil::Gearmand g;
  auto c = poolConfig(g, "jobpathtest");
  c->minWorker = 4;
  c->maxWorker = 4;
  Pool p(c);
  p.pool->manageWorkers(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 4; }));
  LogCapture log;
  const double refusedBefore = metrics().resultsDropped->Add({{"reason", "refused"}}).Value();
  const std::string bad(kMaxResultQueueName + 1, 'q');
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(
        testutil::SubmitCheck(
            g, {.host = "bad" + std::to_string(i), .resultQueue = bad, .command = "/bin/true"}),
        "");
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        testutil::SubmitCheck(g, {.host = "good" + std::to_string(i), .command = "/bin/true"}), "");
  }
  EXPECT_TRUE(WaitFor([&] { return g.Status("results").total == 20; }, 60s))
      << g.Status("results").total;
  // A bound against the two minutes of retries the first bad name would cost, not a timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(Count(log.text(), "[Error]"), 10u) << log.text();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(log.contains("(host: bad" + std::to_string(i) +
                             " - service: svc): result queue "
                             "name of 8192 bytes is longer than a job server takes (8191)\n"))
        << i << log.text();
  }
  EXPECT_EQ(metrics().resultsDropped->Add({{"reason", "refused"}}).Value() - refusedBefore, 10);
  EXPECT_FALSE(log.contains("failed to send back result")) << log.text();
}

}  // namespace
}  // namespace tessel
