#include "tessel-worker/pool/mainWorker.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "gearman/socket.h"
#include "tessel-worker/base/channel.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/jobmetrics.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/metrics/serverhealth.h"
#include "tessel-worker/pool/scaling.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/pool/worker.h"
#include "tessel-worker/results/dupserver.h"
#include "tessel-worker/results/resultserver.h"

namespace tessel {
namespace {

// The probe's fixed time limit per server, the one of every connect to a job server.
constexpr std::chrono::milliseconds kProbeTimeout = gearman::kConnectTimeout;
// How long the end of the process waits for the checks it ends to let go of their jobs: they
// go as soon as their processes have, so only a check stuck in the kernel takes this long.
constexpr std::chrono::seconds kEndChecksWait{5};

}  // namespace

mainWorker::mainWorker(ConfigPtr config, std::shared_ptr<WorkerTable> workerMap,
                       WorkerServices& services)
    : services_(&services),
      workerMap_(std::move(workerMap)),
      starts_(std::make_shared<StartBatch>()) {
  services_->setCurrentConfig(std::move(config));
}

std::shared_ptr<mainWorker> mainWorker::newMainWorker(ConfigPtr config, std::string key,
                                                      std::shared_ptr<WorkerTable> workerMap,
                                                      WorkerServices& services, int probeCancelFd) {
  std::shared_ptr<mainWorker> pool(new mainWorker(config, std::move(workerMap), services));
  pool->key_ = std::move(key);
  pool->InitDebugOptions();
  // The series an operator alerts on exist from the start, and none of a server gone.
  registerJobTypes(jobTypesOf(*config));
  keepServers(ServerRole::kJob, config->server);
  keepServers(ServerRole::kDup, config->dupserver);
  setWorkerLimit(static_cast<double>(config->maxWorker));
  // Nothing can stop a pool that does not exist yet: only the caller can end this probe.
  pool->serverStatus_.probeAll(config->server, kProbeTimeout, probeCancelFd, config->tlsContext);
  services.results().start(config);
  services.duplicates().start(config);
  return pool;
}

std::shared_ptr<mainWorker> mainWorker::newBareForTest(ConfigPtr config,
                                                       std::shared_ptr<WorkerTable> workerMap,
                                                       WorkerServices& services) {
  return std::shared_ptr<mainWorker>(new mainWorker(config, std::move(workerMap), services));
}

void mainWorker::start(uint64_t maxOpenFiles, int64_t maxPossibleWorker) {
  counters_.maxOpenFiles.store(maxOpenFiles);
  counters_.maxPossibleWorker.store(maxPossibleWorker);
  running_.store(true);
}

ConfigPtr mainWorker::config() const { return services_->currentConfig(); }

void mainWorker::setHostFiles(std::string loadAvgPath, std::string memInfoPath,
                              FileReader readFile) {
  loadAvgPath_ = std::move(loadAvgPath);
  memInfoPath_ = std::move(memInfoPath);
  readFile_ = std::move(readFile);
}

void mainWorker::manageWorkers(int64_t startCount) {
  if (ActiveServerList().empty()) {
    LOG_TRACE("manageWorkers: no active servers available, retrying...");
    return;
  }
  auto cfg = config();
  bool needStatus;
  {
    std::shared_lock lock(workerMap_->mu);
    needStatus = statusWorker_ == nullptr && !starts_->status.load();
  }
  if (needStatus) startQueueWorker("status", cfg);

  int64_t total = 0, busy = 0, starting = 0;
  {
    std::shared_lock lock(workerMap_->mu);
    total = static_cast<int64_t>(workerMap_->workers.size());
    for (const auto& [id, w] : workerMap_->workers)
      if (w->activeJobs.load() > 0) ++busy;
    starting = starts_->checks.load();
  }
  counters_.activeWorkers.store(busy);
  LOG_TRACE("manageWorkers: total: %d, active: %d (min: %d, max: %d)", total, busy, cfg->minWorker,
            cfg->maxWorker);
  setWorkerGauges(static_cast<double>(total), static_cast<double>(busy));
  setWorkerLimit(static_cast<double>(cfg->maxWorker));

  const int64_t target = startCount > 0 ? startCount : cfg->minWorker;
  LOG_TRACE("manageWorkers: total: %d, active: %d, minWorker: %d", total, busy, target);
  // Those being connected count as started.
  const int64_t missing = target - (total + starting);
  for (int64_t i = 0; i < missing; ++i) {
    LOG_TRACE("manageWorkers: starting minworker: %d, %d", missing - i, missing - i);
    startQueueWorker("check", cfg);
  }

  setWorkerUtilization(workerUtilization(busy, total));
  if (missing > 0) return;
  if (adjustWorkerBottomLevel() > 0) return;
  adjustWorkerTopLevel();
}

int64_t mainWorker::adjustWorkerBottomLevel() {
  auto cfg = config();
  int64_t n, starting;
  {
    std::shared_lock lock(workerMap_->mu);
    n = static_cast<int64_t>(workerMap_->workers.size());
    starting = starts_->checks.load();
  }
  // While queue workers are being added, none is stopped.
  if (starting > 0) return 0;
  const int64_t busy = counters_.activeWorkers.load();
  if (!shrinkAllowed(n, busy, cfg->minWorker)) return 0;
  const int64_t rate = shrinkRate(cfg->sinkRate, cfg->spawnRate);
  const int64_t now = now_();
  int64_t stopped = 0;
  for (int64_t i = 0; i < rate; ++i) {
    if (!mayStopOneMore(static_cast<int64_t>(workerCount()), busy, cfg->minWorker)) break;
    std::shared_ptr<worker> victim;
    {
      std::shared_lock lock(workerMap_->mu);
      for (const auto& [id, w] : workerMap_->workers) {
        if (w->activeJobs.load() == 0 &&
            idleLongEnough(now - w->idleSince.load(), cfg->idleTimeout)) {
          victim = w;
          break;
        }
      }
    }
    if (!victim) break;
    LOG_DEBUG("manageWorkers: stopping one...");
    // Out of the table at once and stopped by a task of its own: a job that reaches it just
    // now is run and answered first, and that must not hold up the main loop. The pool's stop
    // waits for it.
    unregisterWorker(victim);
    {
      std::lock_guard lock(stoppingMu_);
      stopping_.push_back(victim);
    }
    ++stopped;
    std::weak_ptr<mainWorker> weak = weak_from_this();
    services_->tasks().start([weak, victim] {
      victim->Shutdown();
      if (auto pool = weak.lock()) {
        std::lock_guard lock(pool->stoppingMu_);
        std::erase(pool->stopping_, victim);
      }
    });
  }
  return stopped;
}

void mainWorker::adjustWorkerTopLevel() {
  auto cfg = config();
  int64_t n;
  {
    std::shared_lock lock(workerMap_->mu);
    n = static_cast<int64_t>(workerMap_->workers.size()) + starts_->checks.load();
  }
  if (!growAllowed(n, counters_.activeWorkers.load(), cfg->maxWorker)) return;
  updateLoadAvg();
  if (!checkLoads()) return;
  updateMemInfo();
  if (!checkMemory()) return;
  for (int64_t i = 0; i < cfg->spawnRate && n + i < cfg->maxWorker; ++i) {
    LOG_DEBUG("manageWorkers: starting one...");
    startQueueWorker("check", cfg);
  }
}

void mainWorker::startQueueWorker(const std::string& what, const ConfigPtr& cfg) {
  auto w = worker::create(what, cfg, shared_from_this(), *services_);
  std::shared_ptr<StartBatch> batch;
  {
    std::shared_lock lock(workerMap_->mu);
    batch = starts_;
  }
  const bool status = what == "status";
  if (status) {
    batch->status.store(true);
  } else {
    batch->checks.fetch_add(1);
  }
  std::weak_ptr<mainWorker> weak = weak_from_this();
  services_->tasks().start(
      [weak, w, batch, status] {
        bool connected = batch->join(w) && w->connect();
        batch->leave(w);
        auto pool = weak.lock();
        const bool adopted = connected && pool && pool->adopt(w, batch);
        // Counted out only once it is in the table: the pool never sees it missing meanwhile.
        if (status) {
          batch->status.store(false);
        } else {
          batch->checks.fetch_sub(1);
        }
        pool.reset();
        if (!adopted) {
          if (connected) w->Shutdown();
          return;
        }
        w->work();
      },
      [w] { w->close(); });
}

bool mainWorker::adopt(const std::shared_ptr<worker>& w, const std::shared_ptr<StartBatch>& batch) {
  std::unique_lock lock(workerMap_->mu);
  if (!running_.load() || starts_ != batch) return false;
  w->idleSince.store(now_());
  insertLocked(w);
  return true;
}

void mainWorker::cancelStarts() {
  std::shared_ptr<StartBatch> old;
  {
    std::unique_lock lock(workerMap_->mu);
    old = std::exchange(starts_, std::make_shared<StartBatch>());
  }
  old->cancel();
}

bool mainWorker::StartBatch::join(const std::shared_ptr<worker>& w) {
  std::lock_guard lock(mu);
  if (cancelled) return false;
  connecting.push_back(w);
  return true;
}

void mainWorker::StartBatch::leave(const std::shared_ptr<worker>& w) {
  std::lock_guard lock(mu);
  std::erase(connecting, w);
}

void mainWorker::StartBatch::cancel() {
  std::vector<std::shared_ptr<worker>> closing;
  {
    std::lock_guard lock(mu);
    cancelled = true;
    closing.swap(connecting);
  }
  for (const auto& w : closing) w->close();
}

bool mainWorker::waitForStarts(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    {
      std::shared_lock lock(workerMap_->mu);
      if (starts_->checks.load() == 0 && !starts_->status.load()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

mainWorker::StopBudget mainWorker::stopBudget(MainStateType state) {
  const bool quick = state == StateShutdown || quickStop_.load();
  return {quick, std::chrono::steady_clock::now() +
                     (quick ? std::chrono::seconds(1) : std::chrono::seconds(30))};
}

bool mainWorker::spent(StopBudget& budget) {
  auto now = std::chrono::steady_clock::now();
  if (!budget.quick && quickStop_.load()) {
    budget.quick = true;
    budget.deadline = std::min(budget.deadline, now + std::chrono::seconds(1));
  }
  return now >= budget.deadline;
}

void mainWorker::StopAllWorker(MainStateType state) {
  StopBudget budget = stopBudget(state);
  // Starts under way connect to the servers of before: they are not wanted any more.
  cancelStarts();
  stopQueueWorkers(budget);
}

void mainWorker::stopQueueWorkers(StopBudget& budget) {
  // The retry task's restart gives way to a Shutdown that begins meanwhile, which waits for
  // these queue workers itself (their second stop waits for the first).
  const bool whileRunning = running_.load();
  std::vector<std::shared_ptr<worker>> list;
  {
    std::shared_lock lock(workerMap_->mu);
    for (const auto& [id, w] : workerMap_->workers) list.push_back(w);
  }
  {
    // Those being shrunk away: their second stop waits for the first.
    std::lock_guard lock(stoppingMu_);
    list.insert(list.end(), stopping_.begin(), stopping_.end());
  }
  if (list.empty()) {
    StopStatusWorker();
    return;
  }
  auto exited = std::make_shared<Channel<bool>>(list.size());
  for (const auto& w : list) {
    LOG_TRACE("worker removed...");
    // In the services' task group: a stop task that outlives the wait below finishes there.
    services_->tasks().start([w, exited] {
      w->Shutdown();
      exited->TryPut(true);
    });
  }
  size_t done = 0;
  while (done < list.size()) {
    if (whileRunning && !running_.load()) return;
    if (spent(budget)) {
      LOG_INFO("%s timeout hit while waiting for all workers to stop, remaining: %d",
               budget.quick ? "1s" : "30s", list.size() - done);
      break;
    }
    auto left = budget.deadline - std::chrono::steady_clock::now();
    if (!exited->TakeFor(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)))) {
      continue;
    }
    ++done;
    LOG_TRACE("worker %d/%d exited", done, list.size());
  }
  StopStatusWorker();
}

bool mainWorker::balloonStarted(int64_t room, int64_t* before) {
  std::atomic<int64_t>& backgrounded = services_->jobs().backgrounded;
  int64_t cur = backgrounded.load();
  do {
    if (cur >= room) return false;
  } while (!backgrounded.compare_exchange_weak(cur, cur + 1));
  *before = cur;
  return true;
}

int64_t mainWorker::balloonEnded() { return services_->jobs().backgrounded.fetch_sub(1) - 1; }

int64_t mainWorker::curBalooningWorker() const { return services_->jobs().backgrounded.load(); }

void mainWorker::waitForBackgroundedChecks(StopBudget& budget) {
  while (curBalooningWorker() > 0) {
    if (spent(budget)) {
      LOG_INFO("%s timeout hit while waiting for backgrounded checks to end, remaining: %d",
               budget.quick ? "1s" : "30s", curBalooningWorker());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void mainWorker::endChecks() {
  Supervisor& supervisor = services_->supervisor();
  if (supervisor.children() == 0) return;
  JobCounts& jobs = services_->jobs();
  const int64_t givenBack = jobs.givenBack.load();
  // Not waiting for the kill sequences here (the way out does): a run completes as soon as its
  // check has gone, and that is all its job function and continuation wait for.
  supervisor.endAll(std::chrono::milliseconds(0));
  const auto until = std::chrono::steady_clock::now() + kEndChecksWait;
  while ((jobs.inHand.load() > 0 || jobs.backgrounded.load() > 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (int64_t n = jobs.givenBack.load() - givenBack; n > 0) {
    LOG_INFO("%d jobs given back to the job server unanswered: their checks were still running", n);
  }
}

void mainWorker::drainResults(StopBudget& budget) {
  // The whole budget, and at least what the senders had before (six one-second waits; one
  // second for a quick stop), for what is queued and in hand.
  auto floor = std::chrono::steady_clock::now() +
               (budget.quick ? std::chrono::seconds(1) : std::chrono::seconds(6));
  while (!services_->results().idle()) {
    const bool wasQuick = budget.quick;
    spent(budget);
    // A SIGINT during the drain of a graceful stop leaves it one second from then, too.
    if (budget.quick && !wasQuick) floor = std::min(floor, budget.deadline);
    if (std::chrono::steady_clock::now() >= std::max(budget.deadline, floor)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool mainWorker::stopForGood() {
  std::lock_guard lock(runMu_);
  if (sendersSettled_) return forGood_;
  forGood_ = true;
  return true;
}

bool mainWorker::settleSenders() {
  std::lock_guard lock(runMu_);
  sendersSettled_ = true;
  return forGood_;
}

void mainWorker::StopStatusWorker() {
  std::shared_ptr<worker> sw;
  {
    std::shared_lock lock(workerMap_->mu);
    sw = statusWorker_;
  }
  if (!sw) return;
  LOG_DEBUG("statusworker removed...");
  sw->Shutdown();
  std::unique_lock lock(workerMap_->mu);
  if (statusWorker_ == sw) statusWorker_.reset();
}

void mainWorker::Shutdown(MainStateType state) {
  stopRunning();
  if (state != StateReload) (void)stopForGood();
  StopBudget budget = stopBudget(state);
  stopQueueWorkers(budget);
  {
    std::unique_lock lock(workerMap_->mu);
    workerMap_->workers.clear();
  }
  // Settled once: a stop that comes after this point cannot make these senders drain, so it
  // is left to the next run (see stopForGood).
  const bool forGood = settleSenders();
  if (forGood) {
    // Their jobs were answered to the job server already: the result is all that is left. At a
    // restart they run on and hand it to the next pool's senders.
    waitForBackgroundedChecks(budget);
    endChecks();
    drainResults(budget);
  }
  stopCpuProfile();
  services_->duplicates().terminate();
  services_->results().terminate();
  // At a restart what is still queued waits for the next pool's senders.
  if (forGood) {
    if (size_t spooled = services_->results().close(); spooled > 0) {
      LOG_INFO("%d results left in the result spool for the next run", spooled);
    }
  }
}

void mainWorker::stopRunning() {
  {
    std::lock_guard lock(runMu_);
    running_.store(false);
  }
  runCv_.notify_all();
  cancelStarts();
  stopFd_.cancel();
}

bool mainWorker::waitWhileRunning(std::chrono::milliseconds d) {
  std::unique_lock lock(runMu_);
  return runCv_.wait_for(lock, d, [&] { return !running_.load(); });
}

void mainWorker::insertLocked(const std::shared_ptr<worker>& w) {
  if (w->what() == "status") {
    if (statusWorker_) LOG_ERROR("duplicate status worker started");
    statusWorker_ = w;
    return;
  }
  workerMap_->workers[w->id()] = w;
}

void mainWorker::unregisterWorker(const std::shared_ptr<worker>& w) {
  if (!w) return;
  std::unique_lock lock(workerMap_->mu);
  if (w->what() == "status") {
    if (statusWorker_ == w) statusWorker_.reset();
    return;
  }
  auto it = workerMap_->workers.find(w->id());
  if (it != workerMap_->workers.end() && it->second == w) workerMap_->workers.erase(it);
}

size_t mainWorker::workerCount() {
  std::shared_lock lock(workerMap_->mu);
  return workerMap_->workers.size();
}

std::vector<std::string> mainWorker::ActiveServerList() {
  return serverStatus_.activeServerList(config()->server);
}

std::string mainWorker::GetServerStatus(const std::string& address) {
  return serverStatus_.get(address);
}

void mainWorker::SetServerStatus(const std::string& address, const std::string& status) {
  serverStatus_.set(address, status);
}

bool mainWorker::RetryFailedConnections() {
  ConfigPtr config = this->config();
  return serverStatus_.probeAll(config->server, kProbeTimeout, stopFd_.get(), config->tlsContext);
}

void mainWorker::updateLoadAvg() {
  if (!loadLimitsSet(*config())) return;
  auto text = readFile_(loadAvgPath_);
  if (!text) return;
  auto loads = parseLoadAvg(*text);
  if (!loads) return;  // keep the previous figures
  counters_.min1.store(loads->min1);
  counters_.min5.store(loads->min5);
  counters_.min15.store(loads->min15);
}

bool mainWorker::checkLoads() const {
  return loadsAllow(*config(),
                    {counters_.min1.load(), counters_.min5.load(), counters_.min15.load()});
}

void mainWorker::updateMemInfo() {
  if (config()->memLimit <= 0) return;
  auto text = readFile_(memInfoPath_);
  if (!text) return;
  MemInfo m = parseMemInfo(*text);  // a figure missing keeps its previous value
  if (m.total) counters_.memTotal.store(*m.total);
  if (m.available) counters_.memAvailable.store(*m.available);
}

bool mainWorker::checkMemory() const {
  return memoryAllows(*config(), counters_.memTotal.load(), counters_.memAvailable.load());
}

void mainWorker::requestQuickStop() { quickStop_.store(true); }

}  // namespace tessel
