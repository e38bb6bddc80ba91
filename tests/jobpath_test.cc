// Hostile jobs against the job and result path, in-process against a real gearmand: label
// values no exposition may carry, a job larger than the packet limit, and a result queue name
// with a NUL byte. Jobs are submitted with the `gearman` command-line tool (or our client, for
// one too large for a command line), results taken with `gearman -w`, the metrics checked with
// `promtool` and a real Prometheus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/gearmand.h"
#include "fixtures/prometheus.h"
#include "gearman/client.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/encrypt.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/pool/worker.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

std::shared_ptr<configurationStruct> poolConfig(const testutil::Gearmand& g) {
  auto c = std::make_shared<configurationStruct>();
  setDefaultValues(*c);
  c->server = {g.address()};
  c->services = true;
  c->encryption = false;
  c->identifier = "jobpathtest";
  c->backgroundingThreshold = 0;
  c->memLimit = 0;
  c->minWorker = 1;
  c->maxWorker = 1;
  return c;
}

// A pool as the main loop makes it, with one queue worker.
struct Pool {
  explicit Pool(std::shared_ptr<configurationStruct> c) {
    registerMetrics();
    setCipher(createCipher(getKey(*c), c->encryption));
    pool = mainWorker::newMainWorker(c, getKey(*c).value_or(""), table, services);
    pool->running.store(true);
    pool->maxOpenFiles.store(1024);
    pool->maxPossibleWorker.store(openFilesBound(c->maxWorker, 1024).maxPossibleWorker);
    pool->manageWorkers(0);
  }
  ~Pool() { pool->Shutdown(StateShutdown); }
  std::vector<std::string> workerIds() {
    std::shared_lock lock(table->mu);
    std::vector<std::string> ids;
    for (auto& [id, w] : table->workers) ids.push_back(id);
    return ids;
  }

  // What the process gives every pool; it outlives the pool.
  WorkerServices services;
  std::shared_ptr<WorkerTable> table = std::make_shared<WorkerTable>();
  std::shared_ptr<mainWorker> pool;
};

std::string payload(const std::string& type, const std::string& command,
                    const std::string& resultQueue = "results") {
  return "type=" + type + "\nresult_queue=" + resultQueue +
         "\nhost_name=h1\nservice_description=svc\ntimeout=60\ncommand_line=" + command + "\n";
}

void submit(const testutil::Gearmand& g, const std::string& data) {
  auto r = testutil::Run(
      {"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-f", "service", "-b"},
      encodeBase64(data), 20s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Takes `n` results from `queue` with an independent worker; returns the decoded messages.
std::vector<std::string> takeResults(const testutil::Gearmand& g, int n,
                                     const std::string& queue = "results") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto r = testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-w",
                            "-c", "1", "-f", queue},
                           "", 30s);
    if (r.exit_code != 0) break;
    out.push_back(decodeBase64(r.out));
  }
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(JobPath, HostileLabelValuesKeepTheMetricsReadable) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  std::string err;
  auto listener = listenForMetrics("127.0.0.1:0", &err);
  ASSERT_TRUE(listener) << err;
  auto c = poolConfig(g);
  c->prometheusServer = "127.0.0.1:" + std::to_string(listener->port());  // CPU times observed
  Pool p(c);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));

  // A plugin whose name is not UTF-8, and job types that are not either.
  std::string plugin = dir.Write("check_\xff\xfe", "#!/bin/sh\necho ok\n");
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);
  submit(g, payload("ho\xffst", "/bin/true"));
  submit(g, payload("service", plugin));
  submit(g, payload(std::string("\xc3\x28 \"q\" \\ \0", 11), "/bin/false"));
  ASSERT_EQ(takeResults(g, 3).size(), 3u);

  std::string text = testutil::RawGet(listener->port(), "/metrics");
  EXPECT_NE(text.find("tesselworker_tasks_completed_total{type=\"ho\xef\xbf\xbdst\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("description=\"check_\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
  auto body = text.substr(text.find("\r\n\r\n") + 4);
  auto lint = testutil::Run({"promtool", "check", "metrics"}, body, 30s);
  // 0, or 3 for lint findings; 1 would be text that cannot be parsed. The one finding allowed
  // is a gauge's name, which is not ours to change.
  EXPECT_TRUE(lint.exit_code == 0 || lint.exit_code == 3) << lint.exit_code << lint.err;
  std::string findings = lint.out + lint.err;
  EXPECT_EQ(count(findings, "\n"),
            count(findings,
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
  auto c = poolConfig(g);
  Pool p(c);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  auto before = p.workerIds();
  ASSERT_EQ(before.size(), 1u);
  LogCapture log;
  {
    // With its handle and function name in front, a workload of the limit is just above it.
    std::unique_ptr<gearman::Client> client;
    ASSERT_TRUE(gearman::Client::Connect("tcp", g.address(), &client).ok());
    gearman::Error e =
        client->SubmitBackground("service", "", std::string(gearman::kDefaultMaxDataSize, 'A'));
    ASSERT_TRUE(e.ok()) << e.text();
  }
  submit(g, payload("service", "/bin/echo fine"));
  auto results = takeResults(g, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("output=fine\n"), std::string::npos) << results[0];
  // Answered once, not handed to the next queue worker: the job server holds nothing more.
  EXPECT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));
  EXPECT_EQ(count(log.text(),
                  "refused: workload of 67108864 bytes is too large (packet limit: "
                  "67108864 bytes)\n"),
            1u)
      << log.text();
  EXPECT_EQ(p.workerIds(), before);  // the same queue worker took the next job
  EXPECT_EQ(g.Status("service").workers, 1);
}

TEST(JobPath, ResultQueueWithANulIsDroppedWithAnErrorLine) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  Pool p(c);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  LogCapture log;
  submit(g, payload("service", "/bin/true", std::string("check_results\0evil", 18)));
  ASSERT_TRUE(WaitFor([&] { return log.contains("dropped (host: h1 - service: svc)"); }))
      << log.text();
  EXPECT_TRUE(log.contains("[Error]")) << log.text();
  EXPECT_TRUE(log.contains("result queue name contains a NUL byte\n"));
  // Nothing reached the job server under the name before the NUL.
  submit(g, payload("service", "/bin/echo next", "check_results"));
  auto results = takeResults(g, 1, "check_results");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("output=next\n"), std::string::npos) << results[0];
  EXPECT_EQ(g.Status("check_results").total, 0);
}

}  // namespace
}  // namespace tessel
