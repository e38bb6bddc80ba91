// Test helpers for the worker pool in-process against a real job server: the settings of a pool
// on one job server, and a pool as the main loop makes it (result senders, status queue,
// cipher), ticked by the test, with a clock the test may move. Use from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fixtures/gearmand.h"
#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/guards.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/pool/worker.h"
#include "test_util.h"

namespace tessel {

// A pool on `g` that serves the "service" queue, unencrypted, with neither backgrounding nor the
// memory guard (the machine's memory use must not decide a test).
inline std::shared_ptr<configurationStruct> poolConfig(const testutil::Gearmand& g,
                                                       const std::string& identifier = "pooltest") {
  auto c = std::make_shared<configurationStruct>();
  setDefaultValues(*c);
  c->server = {g.address()};
  c->services = true;
  c->encryption = false;
  c->identifier = identifier;
  c->backgroundingThreshold = 0;
  c->memLimit = 0;
  return c;
}

// A pool as the main loop makes it, ticked by the test (`pool->manageWorkers`). The stop on
// destruction is the quick one.
struct Pool {
  explicit Pool(std::shared_ptr<configurationStruct> c, uint64_t openFiles = 1024) : config(c) {
    registerMetrics();
    setCipher(createCipher(getKey(*c), c->encryption));
    pool = mainWorker::newMainWorker(c, getKey(*c).value_or(""), table, services);
    pool->start(openFiles,
                openFilesBound(c->maxWorker, openFiles, descriptorUse(*c, services.supervisor()))
                    .maxPossibleWorker);
  }
  ~Pool() { pool->Shutdown(StateShutdown); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t size() { return pool->workerCount(); }
  // One look at the pool, and the queue workers it started connected (or failed).
  void tick(int64_t startCount = 0) {
    pool->manageWorkers(startCount);
    EXPECT_TRUE(pool->waitForStarts(std::chrono::seconds(40)));
  }
  // Makes the pool's clock the returned value, which the test moves forward.
  std::atomic<int64_t>& useFakeClock() {
    pool->setClock([this] { return fakeNow.load(); });
    return fakeNow;
  }
  // Starts the pool's queue worker and counts the pool busy, as a busy tick would, so that a
  // long check is backgrounded; false when the queue worker does not register.
  bool startBusy(testutil::Gearmand& g) {
    tick();
    if (!testutil::WaitFor([&] { return g.Status("service").workers == 1; })) return false;
    pool->setWorkerUtilization(100);
    return true;
  }
  // Whether every queue worker in the table has a job.
  bool allBusy() {
    std::shared_lock lock(table->mu);
    for (auto& [id, w] : table->workers)
      if (w->activeJobs.load() == 0) return false;
    return true;
  }
  // The ids of the queue workers in the table.
  std::vector<std::string> workerIds() {
    std::shared_lock lock(table->mu);
    std::vector<std::string> ids;
    for (auto& [id, w] : table->workers) ids.push_back(id);
    return ids;
  }

  // What the process gives every pool; it outlives the pool.
  WorkerServices services;
  std::shared_ptr<configurationStruct> config;
  std::shared_ptr<WorkerTable> table = std::make_shared<WorkerTable>();
  std::shared_ptr<mainWorker> pool;
  std::atomic<int64_t> fakeNow{1000000};  // read by the queue workers' threads too
};

}  // namespace tessel
