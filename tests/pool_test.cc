// The worker pool in-process against a real gearmand: scaling, guards, ballooning, the status
// queue, bad payloads, job-server loss, and stopping. Jobs are submitted with the `gearman`
// command-line tool and results taken with `gearman -w`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/check_jobs.h"
#include "fixtures/gearmand.h"
#include "tessel-worker/job/answer.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/pool/worker.h"
#include "tessel-worker/results/resultserver.h"
#include "tessel-worker/testing/log_capture_test_util.h"
#include "tessel-worker/testing/pool_test_util.h"
#include "test_util.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testutil::TakeResults;
using testutil::WaitFor;

// One queue worker that backgrounds a check at its first busy tick.
std::shared_ptr<configurationStruct> ballooningConfig(const testutil::Gearmand& g) {
  auto c = poolConfig(g);
  c->minWorker = 1;
  c->maxWorker = 1;
  c->backgroundingThreshold = 1;
  return c;
}

void submitCheck(const testutil::Gearmand& g, const std::string& command,
                 const std::string& host = "h1") {
  ASSERT_EQ(testutil::SubmitCheck(g, {.host = host, .command = command}), "");
}

bool waitRunning(const testutil::Gearmand& g, const std::string& fn, long n) {
  return WaitFor([&] { return g.Status(fn).running == n; }, 20s);
}

TEST(Pool, StartsMinimumAndGrowsWhenAllAreBusy) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 2;
  c->maxWorker = 5;
  c->spawnRate = 2;
  Pool p(c);
  p.tick(0);
  EXPECT_EQ(p.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
  EXPECT_EQ(g.Status("worker_pooltest").workers, 1);

  submitCheck(g, "/bin/sleep 2");
  submitCheck(g, "/bin/sleep 2");
  ASSERT_TRUE(waitRunning(g, "service", 2));
  ASSERT_TRUE(WaitFor([&] { return p.allBusy(); }));
  p.tick(0);  // every queue worker busy: grow by the spawn rate
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p.pool->counters().workerUtilization.load(), 100);
  EXPECT_EQ(metrics().workersBusy->Value(), 2);
  EXPECT_EQ(metrics().workersTotal->Value(), 2);
  auto results = TakeResults(g, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("return_code=0\n"), std::string::npos) << results[0];
  p.tick(0);  // not all busy any more: the maximum is not approached
  EXPECT_EQ(p.size(), 4u);
}

TEST(Pool, ShrinksAfterIdleTimeoutOnlyBelowNinetyPercent) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 1;
  c->idleTimeout = 10;
  c->sinkRate = 2;
  Pool p(c);
  auto& fakeNow = p.useFakeClock();
  p.tick(4);  // a start count above the minimum
  ASSERT_EQ(p.size(), 4u);
  fakeNow += 10;  // exactly the idle timeout: no shrink yet
  p.tick(0);
  EXPECT_EQ(p.size(), 4u);
  fakeNow += 1;
  p.tick(0);
  EXPECT_EQ(p.size(), 2u);  // sink rate 2
  p.tick(0);
  EXPECT_EQ(p.size(), 1u);  // never below the minimum
}

TEST(Pool, IdleTimeCountsFromTheEndOfTheLastJob) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 0;
  c->idleTimeout = 10;
  c->sinkRate = 3;
  Pool p(c);
  auto& fakeNow = p.useFakeClock();
  p.tick(3);
  ASSERT_EQ(p.size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 3; }));
  fakeNow += 100;
  // One of them has just ended a job: it stays, the two idle since their start go.
  submitCheck(g, "/bin/true");
  ASSERT_EQ(TakeResults(g, 1).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));
  p.tick();
  EXPECT_EQ(p.size(), 1u);
  fakeNow += 11;
  p.tick();
  EXPECT_EQ(p.size(), 0u);
}

TEST(Pool, BusyPoolDoesNotShrink) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 1;
  c->maxWorker = 2;
  c->idleTimeout = 0;
  Pool p(c);
  auto& fakeNow = p.useFakeClock();
  p.tick(2);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
  submitCheck(g, "/bin/sleep 2");
  submitCheck(g, "/bin/sleep 2");
  ASSERT_TRUE(waitRunning(g, "service", 2));
  ASSERT_TRUE(WaitFor([&] { return p.allBusy(); }));
  fakeNow += 100;
  p.tick(0);
  EXPECT_EQ(p.size(), 2u);  // 100 % busy: no shrink, and at the maximum: no growth
  TakeResults(g, 2);
}

TEST(Pool, MinimumZeroGrowsThenShrinksToNone) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 0;
  c->spawnRate = 3;
  c->idleTimeout = 5;
  Pool p(c);
  auto& fakeNow = p.useFakeClock();
  p.tick(0);
  EXPECT_EQ(p.size(), 3u);  // an empty pool counts as fully busy
  fakeNow += 6;
  p.tick(0);
  p.tick(0);
  EXPECT_EQ(p.size(), 1u);
  LogCapture log;
  // The last one goes; the now empty pool counts as busy again and grows at the next look (one
  // look never both stops and starts).
  p.tick(0);
  EXPECT_TRUE(log.contains("manageWorkers: stopping one..."));
  EXPECT_EQ(p.size(), 0u);
  p.tick(0);
  EXPECT_EQ(p.size(), 3u);
}

// Eight long checks and an idle timeout of 5 s: the pool grows to hold them and then settles,
// keeping one idle queue worker; it does not stop its spare ones and start new ones every few
// seconds. Idle time counts from a queue worker's start or the end of its last job.
TEST(Pool, ASteadyLoadDoesNotChurnThePool) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 1;
  c->maxWorker = 20;
  c->spawnRate = 3;
  c->sinkRate = 1;
  c->idleTimeout = 5;
  Pool p(c);
  auto& fakeNow = p.useFakeClock();
  for (int i = 0; i < 8; ++i) submitCheck(g, "/bin/sleep 120", "h" + std::to_string(i));
  auto busy = [&] {
    std::shared_lock lock(p.table->mu);
    size_t n = 0;
    for (auto& [id, w] : p.table->workers) n += w->activeJobs.load() > 0;
    return n;
  };
  std::vector<size_t> sizes;
  for (int tick = 0; tick < 30; ++tick) {
    LogCapture log;
    p.tick();
    const std::string text = log.text();
    EXPECT_FALSE(testutil::Count(text, "manageWorkers: stopping one...") > 0 &&
                 testutil::Count(text, "manageWorkers: starting one...") > 0)
        << "tick " << tick << " stopped and started queue workers:\n"
        << text;
    sizes.push_back(p.size());
    // Every job the pool can hold is in a queue worker's hands before the next look.
    const size_t want = std::min<size_t>(8, p.size());
    ASSERT_TRUE(WaitFor([&] { return busy() == want; }, 20s)) << "tick " << tick;
    fakeNow += 1;
  }
  std::string seen;
  for (size_t n : sizes) seen += std::to_string(n) + " ";
  // Grown to ten at the fourth look, one spare gone once idle past the timeout: nine from then
  // on.
  for (size_t i = 12; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 9u) << seen;
}

TEST(Pool, ZeroRatesNeverGrowNorShrink) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 1;
  c->spawnRate = 0;
  c->sinkRate = -1;
  c->idleTimeout = 0;
  Pool p(c);
  auto& fakeNow = p.useFakeClock();
  p.tick(3);
  ASSERT_EQ(p.size(), 3u);
  fakeNow += 100;
  p.tick(0);
  EXPECT_EQ(p.size(), 3u);  // sink rate falls back to the spawn rate, which is 0

  // An empty pool counts as fully busy, so it would grow at once; by a rate of 0 or below, not.
  for (int64_t rate : {0, -1}) {
    auto e = poolConfig(g);
    e->minWorker = 0;
    e->spawnRate = rate;
    Pool empty(e);
    empty.tick(0);
    EXPECT_EQ(empty.size(), 0u) << rate;
  }
}

TEST(Pool, GrowthBlockedByLoadAndMemory) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  struct Case {
    double loadLimit;
    int64_t memLimit;
    std::string loadavg, meminfo, line;
    size_t size;
  } cases[] = {
      {2, 0, "5.0 1 1 1/1 1\n", "", "load1 is too high: 5.000000 > 2.000000", 0},
      {0, 80, "", "MemTotal: 1000 kB\nMemFree: 100 kB\n", "memory usage is too high: 90% > 80%", 0},
      {2, 80, "1.0 1 1 1/1 1\n", "MemTotal: 1000 kB\nMemFree: 500 kB\n", "", 3},
  };
  for (const auto& k : cases) {
    auto c = poolConfig(g);
    c->minWorker = 0;
    c->loadLimit1 = k.loadLimit;
    c->memLimit = k.memLimit;
    Pool p(c);
    p.pool->setHostFiles(dir.Write("loadavg", k.loadavg), dir.Write("meminfo", k.meminfo));
    LogCapture log;
    p.tick(0);
    EXPECT_EQ(p.size(), k.size) << k.line;
    if (!k.line.empty()) {
      EXPECT_TRUE(log.contains(k.line)) << log.text();
    }
  }
}

TEST(Pool, GuardsNotSampledWhenDisabledOrAtMaximum) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  auto c = poolConfig(g);
  c->minWorker = 0;
  c->maxWorker = 0;
  c->loadLimit1 = 1;
  c->memLimit = 50;
  Pool p(c);
  p.pool->setHostFiles(dir.Write("loadavg", "9 9 9 1/1 1\n"),
                       dir.Write("meminfo", "MemTotal: 1000 kB\nMemFree: 1 kB\n"));
  p.tick(0);  // at the maximum (0): nothing sampled
  EXPECT_EQ(p.pool->counters().min1.load(), 0);
  EXPECT_EQ(p.pool->counters().memTotal.load(), 0);
}

TEST(Pool, BalloonsLongCheckAndTakesNextJob) {
  testutil::Gearmand g;
  Pool p(ballooningConfig(g));
  ASSERT_TRUE(p.startBusy(g));
  submitCheck(g, "/bin/sleep 3", "long");
  ASSERT_TRUE(WaitFor([&] { return p.pool->curBalooningWorker() == 1; }, 10s));
  EXPECT_EQ(metrics().workersBalooning->Value(), 1);
  // The queue worker is free again while the long check goes on.
  submitCheck(g, "/bin/echo quick", "short");
  auto results = TakeResults(g, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("host_name=short\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("output=quick\n"), std::string::npos);
  EXPECT_NE(results[1].find("host_name=long\n"), std::string::npos) << results[1];
  ASSERT_TRUE(WaitFor([&] { return p.pool->curBalooningWorker() == 0; }));
  EXPECT_EQ(metrics().workersBalooning->Value(), 0);
}

TEST(Pool, NoBallooningWithoutRoomInTheOpenFilesBound) {
  testutil::Gearmand g;
  Pool p(ballooningConfig(g), 36);
  ASSERT_EQ(p.pool->counters().maxPossibleWorker.load(), 1);  // no room above maxWorker
  ASSERT_TRUE(p.startBusy(g));
  submitCheck(g, "/bin/sleep 3", "long");
  ASSERT_TRUE(waitRunning(g, "service", 1));
  // The one queue worker stays with the long check past its threshold, so the quick job waits
  // for it: the long result comes first. Backgrounded, the quick one would overtake it.
  submitCheck(g, "/bin/echo quick", "short");
  auto results = TakeResults(g, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("host_name=long\n"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("host_name=short\n"), std::string::npos) << results[1];
}

TEST(Pool, StatusAnswer) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 0;
  c->maxWorker = 0;
  Pool p(c);
  p.tick(0);
  auto ask = [&] {
    return testutil::Run({"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-f",
                          "worker_pooltest"},
                         "", 20s)
        .out;
  };
  EXPECT_EQ(
      ask(),
      "pooltest has 0 worker and is working on 0 jobs. Version: 1.2.1|worker=0;;;0;0 jobs=0c");

  auto c2 = poolConfig(g);
  c2->identifier = "busytest";
  c2->minWorker = 2;
  c2->maxWorker = 2;
  Pool busy(c2);
  busy.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
  submitCheck(g, "/bin/sleep 2");
  submitCheck(g, "/bin/true");
  TakeResults(g, 1);
  ASSERT_TRUE(waitRunning(g, "service", 1));
  busy.tick(0);
  auto r = testutil::Run(
      {"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-f", "worker_busytest"},
      "anything", 20s);
  EXPECT_EQ(
      r.out,
      "busytest has 2 worker and is working on 1 jobs. Version: 1.2.1|worker=2;;;2;2 jobs=2c");
  TakeResults(g, 1);
}

TEST(Pool, ABadPayloadFailsItsJobOnly) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 2;
  Pool p(c);
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
  auto before = p.workerIds();
  resetRefusalLog();
  LogCapture log;
  ASSERT_EQ(g.Submit("service", testutil::Base64Encode("not a job")), "");
  ASSERT_TRUE(WaitFor([&] {
    return log.contains(
        "decrypt failed: decrypt error, invalid data package received, check encryption key");
  }));
  // Answered as failed: the job server holds it no more, and gives it to nobody else.
  EXPECT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }));
  EXPECT_FALSE(log.contains("worker error: "));
  EXPECT_EQ(p.pool->counters().tasks.load(), 0);
  // Both queue workers go on, with their connections.
  submitCheck(g, "/bin/echo fine");
  auto results = TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("output=fine\n"), std::string::npos);
  EXPECT_EQ(p.workerIds(), before);
  EXPECT_EQ(g.Status("service").workers, 2);
}

TEST(Pool, EncryptedPayloadFromOpenssl) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  auto c = poolConfig(g);
  c->encryption = true;
  c->key = "0123456789abcdef0123456789abcdef";
  Pool p(c);
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  std::string plain = testutil::CheckJob{.host = "enc", .command = "/bin/echo secret"}.text();
  plain.append((16 - plain.size() % 16) % 16, '\n');
  std::string hex;
  for (unsigned char ch : c->key) hex += fmt::format("{:02x}", ch);
  auto enc = testutil::Run(
      {"sh", "-c", "openssl enc -aes-256-ecb -nopad -K " + hex + " | base64 -w0"}, plain);
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  ASSERT_EQ(g.Submit("service", enc.out), "");
  auto results = TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u);
  auto dec =
      testutil::Run({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", hex}, results[0]);
  EXPECT_NE(dec.out.find("host_name=enc\n"), std::string::npos) << dec.out;
  EXPECT_NE(dec.out.find("output=secret\n"), std::string::npos) << dec.out;
}

// A server that never completes a handshake (its accept queue full): the look at the pool does
// not wait for the queue workers it starts, and the pool's stop ends their connects at once.
TEST(Pool, QueueWorkersConnectOffTheMainLoopAndAStopEndsTheirConnects) {
  testutil::Gearmand g;
  int port = 0;
  const int listener = testutil::ListenLoopback(port, 0);
  ASSERT_GE(listener, 0);
  auto c = poolConfig(g);
  // The pool's first probe takes the one place of the accept queue, and nobody accepts it.
  c->server = {g.address(), "127.0.0.1:" + std::to_string(port)};
  c->minWorker = 2;
  auto p = std::make_unique<Pool>(c);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  p->pool->manageWorkers(0);
  // Bounds against the connect limit of 30 s, not timings.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(p->pool->waitForStarts(2s));  // still connecting
  EXPECT_EQ(p->size(), 0u);
  start = std::chrono::steady_clock::now();
  p.reset();  // the quick stop, then the services, which join every task
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Two queue workers and the status worker.
  EXPECT_EQ(testutil::Count(log.text(), "worker not ready closing again: dial cancelled"), 3u)
      << log.text();
  ::close(listener);
}

TEST(Pool, JobServerLossMarksFailedAndPoolRebuilds) {
  testutil::Gearmand g;
  auto c = poolConfig(g);
  c->minWorker = 2;
  Pool p(c);
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
  g.Kill();
  ASSERT_TRUE(WaitFor([&] { return p.size() == 0u; }));
  EXPECT_FALSE(p.pool->GetServerStatus(g.address()).empty());
  p.tick(0);  // no usable server: nothing happens
  EXPECT_EQ(p.size(), 0u);
  ASSERT_TRUE(g.Restart());
  // What the retry task does every 3 seconds.
  EXPECT_TRUE(p.pool->RetryFailedConnections());
  p.pool->StopAllWorker(StateGracefulShutdown);
  p.tick(0);
  EXPECT_EQ(p.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 2; }));
}

TEST(Pool, TwoServersOneDownAtStart) {
  testutil::Gearmand up;
  int downPort = testutil::FreePort();
  auto c = poolConfig(up);
  std::string down = "127.0.0.1:" + std::to_string(downPort);
  c->server = {down, up.address()};
  c->minWorker = 2;
  Pool p(c);
  EXPECT_EQ(p.pool->ActiveServerList(), std::vector<std::string>{up.address()});
  p.tick(0);
  EXPECT_EQ(p.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return up.Status("service").workers == 2; }));
  testutil::Gearmand second({}, downPort);
  EXPECT_TRUE(p.pool->RetryFailedConnections());
  p.pool->StopAllWorker(StateGracefulShutdown);
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return second.Status("service").workers == 2; }));
  // Each queue worker registers with the two servers one after the other.
  EXPECT_TRUE(WaitFor([&] { return up.Status("service").workers == 2; }));
}

TEST(Pool, StopAllWorkerWaitsOneSecondAfterSigint) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  // The stop does not wait for the check: it goes when the test does.
  testutil::LeftoverProcess check(dir.File("check.pid"), "sleep");
  auto c = poolConfig(g);
  c->minWorker = 1;
  Pool p(c);
  {
    LogCapture log;
    p.pool->StopAllWorker(StateShutdown);  // empty table: no wait
    EXPECT_FALSE(log.contains("timeout hit"));
  }
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; }));
  submitCheck(g, "echo $$ >" + dir.File("check.pid") + "; exec /bin/sleep 30");
  ASSERT_TRUE(waitRunning(g, "service", 1));
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  p.pool->StopAllWorker(StateShutdown);
  // A bound against the 30 s of the graceful stop, not a timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log.contains("1s timeout hit while waiting for all workers to stop, remaining: 1"))
      << log.text();
  EXPECT_TRUE(log.contains("statusworker removed..."));
}

TEST(Pool, AQueueWorkerStoppedAsAJobArrivesRunsItExactlyOnce) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  auto cfg = poolConfig(g);
  cfg->minWorker = 1;
  cfg->maxWorker = 1;
  Pool p(cfg);
  // The stop (as a shrink or StopAllWorker's stop task makes it) comes at a spread of moments
  // around the job's arrival. A job stopped before it ran is left to the next queue worker; one
  // stopped while it runs is answered; a job given back after it ran would run twice.
  const int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    p.tick(0);
    ASSERT_TRUE(WaitFor([&] { return g.Status("service").workers == 1; })) << i;
    std::shared_ptr<worker> w;
    {
      std::shared_lock lock(p.table->mu);
      ASSERT_EQ(p.table->workers.size(), 1u);
      w = p.table->workers.begin()->second;
    }
    submitCheck(g, "echo x >>" + dir.File("runs" + std::to_string(i)), "h" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(25 * (i % 20)));
    w->Shutdown();
  }
  p.tick(0);
  ASSERT_TRUE(WaitFor([&] { return g.Status("service").total == 0; }, 30s));
  // The stop delivers what is still queued: one result per job.
  p.pool->Shutdown(StateGracefulShutdown);
  EXPECT_EQ(g.Status("results").total, rounds);
  for (int i = 0; i < rounds; ++i)
    EXPECT_EQ(testutil::ReadFile(dir.File("runs" + std::to_string(i))), "x\n") << i;
}

// A backgrounded check (its job answered already) is waited for within the stop's budget; one
// that outlives it is ended, and its result says so. Either way exactly one result arrives.
TEST(Pool, AStopWaitsForBackgroundedChecksWithinItsBudget) {
  struct Case {
    MainStateType state;
    bool waited;  // the check ends of itself within the budget
    std::string output;
  } cases[] = {
      {StateGracefulShutdown, true, "output=done\n"},
      {StateShutdown, false, "output=(Check interrupted by worker stop on worker: pooltest)\n"},
  };
  for (const auto& c : cases) {
    testutil::Gearmand g;
    Pool p(ballooningConfig(g));
    ASSERT_TRUE(p.startBusy(g));
    submitCheck(g, "/bin/sleep 3; echo done", "long");
    ASSERT_TRUE(WaitFor([&] { return p.pool->curBalooningWorker() == 1; }, 10s));
    LogCapture log;
    p.pool->Shutdown(c.state);
    EXPECT_EQ(log.contains("1s timeout hit while waiting for backgrounded checks to end, "
                           "remaining: 1"),
              !c.waited)
        << log.text();
    // Delivered before the senders ended.
    EXPECT_EQ(p.pool->curBalooningWorker(), 0);
    EXPECT_EQ(g.Status("results").total, 1);
    auto results = TakeResults(g, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("host_name=long\n"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find(c.output), std::string::npos) << results[0];
    EXPECT_FALSE(log.contains("timeout after")) << log.text();
    EXPECT_EQ(g.Status("service").total, 0);
  }
}

// A restart does not wait for a backgrounded check (its job is answered): the next pool takes
// jobs at once, and the check's result reaches the result queue through the next pool's
// senders when it ends.
TEST(Pool, ARestartLetsBackgroundedChecksRunOnAndTakesJobsAtOnce) {
  testutil::Gearmand g;
  testutil::TempDir dir;
  Pool p(ballooningConfig(g));
  ASSERT_TRUE(p.startBusy(g));
  const std::string gate = dir.File("gate");
  submitCheck(g, "while [ ! -e " + gate + " ]; do sleep 0.1; done; echo late", "long");
  ASSERT_TRUE(WaitFor([&] { return p.pool->curBalooningWorker() == 1; }, 10s));
  auto restarting = std::chrono::steady_clock::now();
  p.pool->Shutdown(StateReload);
  p.pool = mainWorker::newMainWorker(p.config, "", p.table, p.services);
  p.pool->start(1024, openFilesBound(p.config->maxWorker, 1024,
                                     descriptorUse(*p.config, p.services.supervisor()))
                          .maxPossibleWorker);
  p.pool->manageWorkers(0);
  submitCheck(g, "/bin/echo quick", "short");
  auto results = TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("output=quick\n"), std::string::npos) << results[0];
  // A bound against the 30 s that waiting for the backgrounded check would take.
  EXPECT_LT(std::chrono::steady_clock::now() - restarting, 10s);
  EXPECT_EQ(p.pool->curBalooningWorker(), 1);
  dir.Write("gate", "");
  results = TakeResults(g, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("host_name=long\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("output=late\n"), std::string::npos) << results[0];
  EXPECT_TRUE(WaitFor([&] { return p.pool->curBalooningWorker() == 0; }));
  EXPECT_EQ(g.Status("results").total, 0);
}

TEST(Pool, BackgroundedChecksCompleteWithAFullResultQueueAndAcrossARestart) {
  testutil::Gearmand g;
  Pool p(ballooningConfig(g));
  ASSERT_TRUE(p.startBusy(g));
  // Nobody takes from the result queue, and it is full.
  p.services.results().terminate();
  for (size_t i = 0; i < kResultQueueSize; ++i) {
    answer filler;
    filler.hostName = "filler";
    filler.resultQueue = "filler";
    p.services.results().enqueue(std::make_shared<const answer>(filler));
  }
  // More backgrounded checks than the supervisor has completion threads: every one completes.
  const int checks = 3;
  for (int i = 0; i < checks; ++i) submitCheck(g, "/bin/sleep 2", "bg" + std::to_string(i));
  EXPECT_TRUE(WaitFor(
      [&] {
        return p.pool->counters().tasks.load() == checks && p.pool->curBalooningWorker() == 0;
      },
      60s))
      << p.pool->counters().tasks.load() << " " << p.pool->curBalooningWorker();
  // A restart: the next pool's senders deliver what the queue held, the checks' results too.
  p.pool->Shutdown(StateReload);
  p.pool = mainWorker::newMainWorker(p.config, "", p.table, p.services);
  p.pool->start(0, 0);
  EXPECT_TRUE(WaitFor([&] { return g.Status("results").total == checks; }, 60s))
      << g.Status("results").total;
  EXPECT_TRUE(WaitFor([&] { return g.Status("filler").total == kResultQueueSize; }, 60s))
      << g.Status("filler").total;
}

}  // namespace
}  // namespace tessel
