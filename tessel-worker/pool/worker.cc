#include "tessel-worker/pool/worker.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "tessel-worker/base/duration.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/job/answer.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/readAndExecute.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/poolview.h"
#include "tessel-worker/pool/scaling.h"
#include "tessel-worker/pool/services.h"
#include "tessel-worker/results/dupserver.h"
#include "tessel-worker/results/resultserver.h"

namespace tessel {

worker::worker(std::string what, std::string identifier, std::weak_ptr<PoolView> pool,
               WorkerServices& services)
    : what_(std::move(what)),
      identifier_(std::move(identifier)),
      pool_(std::move(pool)),
      services_(services) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(this));
  id_ = buf;
}

std::shared_ptr<worker> worker::newWorker(const std::string& what, ConfigPtr config,
                                          const std::shared_ptr<PoolView>& pool,
                                          WorkerServices& services) {
  LOG_TRACE("starting new %sworker", what);
  std::shared_ptr<worker> w(new worker(what, config->identifier, pool, services));
  auto gw = std::make_shared<gearman::Worker>();
  std::weak_ptr<worker> weak = w;
  gw->SetErrorHandler([weak](const gearman::Error& err) {
    if (auto self = weak.lock()) self->errorHandler(err);
  });
  {
    std::lock_guard lock(w->mu_);
    w->worker_ = gw;
  }
  w->registerFunctions(*config);

  auto servers = pool->ActiveServerList();
  if (servers.empty()) {
    std::lock_guard lock(w->mu_);
    w->worker_.reset();
    return nullptr;
  }
  for (const auto& s : servers) gw->AddServer("tcp", s);
  gw->set_tls(config->tlsContext);
  if (gearman::Error err = gw->Ready()) {
    LOG_DEBUG("worker not ready closing again: %s", err.text());
    w->Shutdown();
    return nullptr;
  }
  // The work loop owns a reference to the library worker, which must outlive Work(). Should
  // the services go while it still runs, closing it ends Work().
  services.tasks().start(
      [gw, weak] {
        if (auto self = weak.lock()) self->loop_.store(std::this_thread::get_id());
        gw->Work();
      },
      [gw] { gw->Close(); });
  return w;
}

void worker::registerFunctions(const configurationStruct& config) {
  std::shared_ptr<gearman::Worker> gw;
  {
    std::lock_guard lock(mu_);
    gw = worker_;
  }
  std::weak_ptr<worker> weak = weak_from_this();
  auto job = [weak](gearman::Job& j) -> gearman::JobResult {
    if (auto self = weak.lock()) return self->doWork(j);
    return {"", gearman::Error::Job("worker gone")};
  };
  if (what_ == "check") {
    if (config.eventhandler) gw->AddFunc("eventhandler", job);
    if (config.hosts) gw->AddFunc("host", job);
    if (config.services) gw->AddFunc("service", job);
    if (config.notifications) gw->AddFunc("notification", job);
    for (const auto& g : config.hostgroups) gw->AddFunc("hostgroup_" + g, job);
    for (const auto& g : config.servicegroups) gw->AddFunc("servicegroup_" + g, job);
  } else if (what_ == "status") {
    gw->AddFunc(fmt::sprintf("worker_%s", config.identifier),
                [weak](gearman::Job& j) -> gearman::JobResult {
                  if (auto self = weak.lock()) return self->returnStatus(j);
                  return {"", gearman::Error::Job("worker gone")};
                });
  } else {
    LOG_PANIC("type not implemented: %s", what_);
  }
}

// The rest of a job once its check has ended: count errors, hand the result on. Without
// `mayWait` (on the completion pool) the put never waits for room; such results are bounded
// by the number of backgrounded checks.
static void finishJob(WorkerServices& services, const configurationStruct& config,
                      const receivedStruct& received, const std::string& handle, answer result,
                      bool mayWait) {
  if (result.returnCode > 0) countTaskError(received.typ);
  if (received.resultQueue.empty()) return;
  // Refused here, before it holds up a sender: no job server would take it.
  if (std::string why = resultQueueProblem(received.resultQueue); !why.empty()) {
    LOG_ERROR("result of job %s dropped (host: %s - service: %s): %s", handle, received.hostName,
              received.serviceDescription, why);
    countResultsDropped(DropReason::kRefused);
    return;
  }
  LOG_TRACE("result:\n%s", result.String());
  // One id for the result and its copies, whatever happens to them on the way.
  stampResult(result, config.identifier);
  auto shared = std::make_shared<const answer>(result);
  if (mayWait) {
    services.results().enqueue(std::move(shared));
  } else {
    services.results().enqueueNoWait(std::move(shared));
  }
  services.duplicates().enqueue(config, result);
}

ConfigPtr worker::currentConfig() const {
  // Once the pool has gone, the services still hold the record in force.
  if (auto pool = pool_.lock()) return pool->config();
  return services_.currentConfig();
}

// Counts a job as in hand for as long as its job function runs.
class InHand {
 public:
  explicit InHand(JobCounts& jobs) : jobs_(jobs) { jobs_.inHand.fetch_add(1); }
  ~InHand() { jobs_.inHand.fetch_sub(1); }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

 private:
  JobCounts& jobs_;
};

gearman::JobResult worker::giveBack(gearman::Job& job) {
  // The check did not end of itself: a result would be made up. Unanswered, the job goes to
  // another worker once this queue worker's connections close.
  LOG_DEBUG("job %s given back: the worker stopped its check", job.handle());
  services_.jobs().givenBack.fetch_add(1);
  activeJobs.fetch_sub(1);
  gearman::JobResult r;
  r.give_back = true;
  return r;
}

gearman::JobResult worker::doWork(gearman::Job& job) {
  const std::string reply = "OK";
  InHand inHand(services_.jobs());
  LOG_TRACE("worker got a job: %s", job.handle());
  if (job.discarded_workload() > 0) {
    // Answered as failed so that the job server drops it rather than hand it to the next queue
    // worker; the connection is fine, so this queue worker goes on.
    std::string err = fmt::sprintf("workload of %d bytes is too large (packet limit: %d bytes)",
                                   job.discarded_workload(), gearman::kDefaultMaxDataSize);
    LOG_ERROR("job %s refused: %s", job.handle(), err);
    return {reply, gearman::Error::Job(err), /*quiet=*/true};
  }
  activeJobs.fetch_add(1);
  const ConfigPtr config = currentConfig();
  auto received = std::make_shared<receivedStruct>();
  std::string decoded = decodeBase64(job.workload());
  if (Error err = decrypt(decoded, config->encryption, received.get())) {
    LOG_ERROR("decrypt failed: %s", err.text());
    activeJobs.fetch_sub(1);
    return {reply, gearman::Error::Job(err.text())};
  }
  auto pool = pool_.lock();
  countCompletedTask(received->typ);
  if (pool) pool->countTask();
  LOG_DEBUG("incoming %s job: handle: %s - host: %s - service: %s", received->typ, job.handle(),
            received->hostName, received->serviceDescription);
  LOG_TRACE("%s", received->String());

  if (considerBalooning(*config)) return runWatched(job, config, received, pool);
  answer result = readAndExecute(*received, *config, services_.supervisor());
  if (result.interrupted) return giveBack(job);
  finishJob(services_, *config, *received, job.handle(), result, true);
  activeJobs.fetch_sub(1);
  return {reply, {}};
}

// Watched: this thread follows the check for the first tick, then waits on it tick by tick
// while the supervisor runs it. A check that ends in time is finished here; a backgrounded one
// is finished by a continuation attached only after the count went up, so each is counted up
// once and down once.
gearman::JobResult worker::runWatched(gearman::Job& job, const ConfigPtr& config,
                                      const std::shared_ptr<receivedStruct>& received,
                                      const std::shared_ptr<PoolView>& pool) {
  const std::string reply = "OK";
  const auto tick = boundedSeconds(config->backgroundingThreshold);
  auto check = startCheck(*received, config, services_.supervisor(), tick);
  for (bool ended = check->waitFor(std::chrono::milliseconds(0)); !ended;
       ended = check->waitFor(tick)) {
    if (!startBalooning(*config)) continue;
    LOG_DEBUG("job: %s runs for more than %d seconds, backgrounding...", job.handle(),
              config->backgroundingThreshold);
    received->ballooning = true;
    if (pool) setBalooningWorkers(pool->balloonStarted());
    auto self = shared_from_this();
    check->then([self, config, received, pool, handle = job.handle()](answer result) {
      finishJob(self->services_, *config, *received, handle, result, false);
      self->activeJobs.fetch_sub(1);
      if (received->ballooning && pool) setBalooningWorkers(pool->balloonEnded());
    });
    return {reply, {}};
  }
  answer result = check->wait();
  if (result.interrupted) return giveBack(job);
  finishJob(services_, *config, *received, job.handle(), result, true);
  activeJobs.fetch_sub(1);
  LOG_DEBUG("job: %s finished", job.handle());
  return {reply, {}};
}

bool worker::considerBalooning(const configurationStruct& config) {
  auto pool = pool_.lock();
  return config.backgroundingThreshold > 0 && pool &&
         balooningUtilization(pool->counters().workerUtilization.load());
}

bool worker::startBalooning(const configurationStruct& config) {
  auto pool = pool_.lock();
  if (config.backgroundingThreshold <= 0 || !pool) return false;
  if (!pool->checkLoads()) return false;
  if (!pool->checkMemory()) return false;
  const PoolCounters& counters = pool->counters();
  if (!balooningUtilization(counters.workerUtilization.load())) return false;
  const int64_t room = counters.maxPossibleWorker.load() - pool->config()->maxWorker;
  const int64_t cur = pool->curBalooningWorker();
  if (cur >= room) return false;
  LOG_DEBUG("balooning: cur: %d max: %d", cur, room);
  return true;
}

void worker::errorHandler(const gearman::Error& err) {
  if (err.IsDisconnect()) {
    LOG_DEBUG("worker disconnect: %s from %s", err.text(), err.address());
    if (auto pool = pool_.lock()) pool->SetServerStatus(err.address(), err.text());
  } else {
    LOG_ERROR("worker error: %s", err.text());
    LOG_ERROR("%s", currentStack());
  }
  Shutdown();
}

void worker::Shutdown() {
  LOG_DEBUG("worker shutting down");
  std::shared_ptr<gearman::Worker> gw;
  {
    std::lock_guard lock(mu_);
    gw.swap(worker_);
  }
  if (gw) {
    gw->SetErrorHandler(nullptr);
    // Always the graceful stop, also when idle: a job that has just arrived (not counted yet)
    // is then either run and answered here or never started, so it runs exactly once.
    gw->Shutdown();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    stoppedCv_.notify_all();
  } else if (std::this_thread::get_id() != loop_.load()) {
    // Stopped already or being stopped (the retry task's restart and the pool's Shutdown may
    // both ask): wait until the first stop has finished, as if this one had done it.
    std::unique_lock lock(mu_);
    stoppedCv_.wait(lock, [&] { return stopped_; });
  }
  auto pool = pool_.lock();
  if (pool && pool->running()) pool->unregisterWorker(shared_from_this());
}

}  // namespace tessel
