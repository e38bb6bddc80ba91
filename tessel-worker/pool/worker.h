// The queue worker (`worker`): one set of job-server connections registered for a fixed list
// of queues, taking one job at a time on its own thread, running it and handing its result on.
// Kinds: "check" (check, event handler and notification queues) and "status" (the status queue).
//
// Threads: the work loop runs on a thread of the services' task group, which joins it; that
// thread also calls doWork/returnStatus and errorHandler. Shutdown may come from the pool
// manager's thread, a stop task, or the work loop itself (through errorHandler); from another
// thread it waits for the job in hand (graceful) and for the loop to let go of its connections,
// from the work loop it closes without waiting for itself; a second stop from another thread
// waits for the first. activeJobs is atomic: the pool manager reads it while jobs change it.
//
// Settings: the queues a queue worker serves (and the status queue's identifier) are those of the
// record it was created with; each job reads the record in force when the job arrives (a reload
// reaches running queue workers at their next job).
//
// The pool: a queue worker sees it only through its PoolView (poolview.h), held weakly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gearman/worker.h"
#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

class PoolView;
class WorkerServices;
struct receivedStruct;

class worker : public std::enable_shared_from_this<worker> {
 public:
  // Creates, registers and starts a queue worker of kind `what` ("check" or "status"); null
  // when no job server is usable or connecting fails. Its checks run under the services'
  // supervisor and its results go to their senders.
  static std::shared_ptr<worker> newWorker(const std::string& what, ConfigPtr config,
                                           const std::shared_ptr<PoolView>& pool,
                                           WorkerServices& services);

  // The job functions.
  gearman::JobResult doWork(gearman::Job& job);
  gearman::JobResult returnStatus(gearman::Job& job);

  bool considerBalooning(const configurationStruct& config);
  bool startBalooning(const configurationStruct& config);
  void errorHandler(const gearman::Error& err);
  void Shutdown();

  const std::string& id() const { return id_; }
  const std::string& what() const { return what_; }
  // The record a job that arrives now runs with: the one in force.
  ConfigPtr currentConfig() const;

  std::atomic<int64_t> activeJobs{0};

 private:
  worker(std::string what, std::string identifier, std::weak_ptr<PoolView> pool,
         WorkerServices& services);
  void registerFunctions(const configurationStruct& config);
  // Hands the job back unanswered: its check was ended by the worker's stop.
  gearman::JobResult giveBack(gearman::Job& job);
  // A job run while this thread watches it for backgrounding.
  gearman::JobResult runWatched(gearman::Job& job, const ConfigPtr& config,
                                const std::shared_ptr<receivedStruct>& received,
                                const std::shared_ptr<PoolView>& pool);

  const std::string what_;
  const std::string identifier_;  // of the record it was created with: its status queue's name
  const std::weak_ptr<PoolView> pool_;
  WorkerServices& services_;
  std::string id_;

  std::mutex mu_;
  std::shared_ptr<gearman::Worker> worker_;  // guarded by mu_; null after Shutdown
  std::condition_variable stoppedCv_;
  bool stopped_ = false;                 // guarded by mu_: the first Shutdown has finished
  std::atomic<std::thread::id> loop_{};  // the thread of the work loop, once it runs
};

}  // namespace tessel
