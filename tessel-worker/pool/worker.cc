#include "tessel-worker/pool/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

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

std::shared_ptr<worker> worker::create(const std::string& what, ConfigPtr config,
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
  gw->set_tls(config->tlsContext);
  w->registerFunctions(*config);
  return w;
}

bool worker::connect() {
  std::shared_ptr<gearman::Worker> gw;
  {
    std::lock_guard lock(mu_);
    gw = worker_;
  }
  auto pool = pool_.lock();
  std::vector<std::string> servers;
  if (gw && pool) servers = pool->ActiveServerList();
  if (servers.empty()) {
    // Nothing was connected: no stop to wait for.
    std::lock_guard lock(mu_);
    worker_.reset();
    stopped_ = true;
    return false;
  }
  for (const auto& s : servers) gw->AddServer("tcp", s);
  if (gearman::Error err = gw->Ready()) {
    LOG_DEBUG("worker not ready closing again: %s", err.text());
    Shutdown();
    return false;
  }
  return true;
}

void worker::work() {
  std::shared_ptr<gearman::Worker> gw;
  {
    std::lock_guard lock(mu_);
    gw = worker_;
  }
  if (!gw) return;
  loop_.store(std::this_thread::get_id());
  gw->Work();
}

void worker::close() {
  std::shared_ptr<gearman::Worker> gw;
  {
    std::lock_guard lock(mu_);
    gw = worker_;
  }
  if (gw) gw->Close();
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
  // One id for the result (and one derived from it for its copies), whatever happens to them
  // on the way.
  stampResult(result, config.identifier);
  auto shared = std::make_shared<const answer>(result);
  if (mayWait) {
    services.results().enqueue(std::move(shared));
  } else {
    services.results().enqueueNoWait(std::move(shared));
  }
  services.duplicates().enqueue(config, result);
}

void worker::jobEnded(const std::shared_ptr<PoolView>& pool) {
  if (activeJobs.fetch_sub(1) == 1 && pool) idleSince.store(pool->now());
}

ConfigPtr worker::currentConfig() const {
  // Once the pool has gone, the services still hold the record in force.
  if (auto pool = pool_.lock()) return pool->config();
  return services_.currentConfig();
}

namespace {

// A text from a payload as a log line may carry it: printable ASCII as it is, quotes and
// backslashes escaped, any other byte as \xNN, at most 64 bytes of it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 64) out += "...";
  return out + "\"";
}

// At most one Error line a second for refused jobs, whatever a flood of them: the log stays
// readable and a queue worker is not slowed down by it. The next line says how many went
// unlogged meanwhile.
class RefusalLog {
 public:
  void error(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    int64_t unlogged;
    {
      std::lock_guard lock(mu_);
      if (now < next_) {
        ++unlogged_;
        return;
      }
      next_ = now + std::chrono::seconds(1);
      unlogged = std::exchange(unlogged_, 0);
    }
    if (unlogged > 0) {
      LOG_ERROR("%s (and %d more refused jobs since the last such line)", line, unlogged);
    } else {
      LOG_ERROR("%s", line);
    }
  }

  void reset() {
    std::lock_guard lock(mu_);
    next_ = {};
    unlogged_ = 0;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;  // guarded by mu_
  int64_t unlogged_ = 0;                        // guarded by mu_
};

RefusalLog& refusals() {
  static RefusalLog log;
  return log;
}

}  // namespace

void resetRefusalLog() { refusals().reset(); }

std::string refusedJob(const receivedStruct& job, std::string_view queue) {
  // What a monitoring core puts on the queues; results ("active", "passive") and anything else
  // a payload may claim are not jobs.
  static constexpr std::string_view kTypes[] = {"host", "service", "eventhandler", "notification"};
  if (std::find(std::begin(kTypes), std::end(kTypes), job.typ) == std::end(kTypes)) {
    return fmt::format("type {} is not one this worker runs", quoted(job.typ));
  }
  // Each queue carries its own type; a group's queue carries the checks of its members.
  const bool fits =
      queue == job.typ ||
      (queue.starts_with("hostgroup_") && (job.typ == "host" || job.typ == "service")) ||
      (queue.starts_with("servicegroup_") && job.typ == "service");
  if (!fits)
    return fmt::format("type {} does not belong in queue {}", quoted(job.typ), quoted(queue));
  if (job.commandLine.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return "no command line";
  }
  return "";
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
  // A job refused is answered as failed, so that the job server drops it rather than hand it to
  // the next queue worker; the connection is fine, so this queue worker goes on.
  if (job.discarded_workload() > 0) {
    std::string err = fmt::sprintf("workload of %d bytes is too large (packet limit: %d bytes)",
                                   job.discarded_workload(), gearman::kDefaultMaxDataSize);
    refusals().error(fmt::sprintf("job %s refused: %s", job.handle(), err));
    return {reply, gearman::Error::Job(err), /*quiet=*/true};
  }
  activeJobs.fetch_add(1);
  const ConfigPtr config = currentConfig();
  auto received = std::make_shared<receivedStruct>();
  std::string decoded = decodeBase64(job.workload());
  if (Error err = decrypt(decoded, config->encryption, received.get())) {
    refusals().error(fmt::sprintf("decrypt failed: %s", err.text()));
    jobEnded(pool_.lock());
    return {reply, gearman::Error::Job(err.text()), /*quiet=*/true};
  }
  decoded = std::string();  // the job holds what it needs
  if (std::string why = refusedJob(*received, job.function()); !why.empty()) {
    refusals().error(fmt::sprintf("job %s refused: %s", job.handle(), why));
    jobEnded(pool_.lock());
    return {reply, gearman::Error::Job(why), /*quiet=*/true};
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
  jobEnded(pool);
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
    auto self = shared_from_this();
    check->then([self, config, received, pool, handle = job.handle()](answer result) {
      finishJob(self->services_, *config, *received, handle, result, false);
      self->jobEnded(pool);
      if (received->ballooning && pool) setBalooningWorkers(pool->balloonEnded());
    });
    return {reply, {}};
  }
  answer result = check->wait();
  if (result.interrupted) return giveBack(job);
  finishJob(services_, *config, *received, job.handle(), result, true);
  jobEnded(pool);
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
  int64_t cur = 0;
  if (!pool->balloonStarted(room, &cur)) return false;
  LOG_DEBUG("balooning: cur: %d max: %d", cur, room);
  setBalooningWorkers(static_cast<double>(cur + 1));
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
