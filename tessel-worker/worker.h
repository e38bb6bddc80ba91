// The queue worker (`worker`): one set of job-server connections registered for a fixed list
// of queues, taking one job at a time on its own thread, running it and handing its result on.
// Kinds: "check" (check, event handler and notification queues) and "status" (the status queue).
//
// Threads: the work loop runs on a thread of the services' task group, which joins it; that
// thread also calls doWork/returnStatus and errorHandler. Shutdown may come from the pool
// manager's thread, a stop task, or the work loop itself (through errorHandler); from another
// thread it waits for the job in hand (graceful) and for the loop to let go of its connections,
// from the work loop it closes without waiting for itself. activeJobs is atomic: the pool
// manager reads it while jobs change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gearman/worker.h"
#include "tessel-worker/configuration_parser.h"

namespace tessel {

class mainWorker;
class WorkerServices;
struct receivedStruct;

class worker : public std::enable_shared_from_this<worker> {
 public:
  // Creates, registers and starts a queue worker of kind `what` ("check" or "status"); null
  // when no job server is usable or connecting fails. Its checks run under the services'
  // supervisor and its results go to their senders.
  static std::shared_ptr<worker> newWorker(const std::string& what, ConfigPtr config,
                                           const std::shared_ptr<mainWorker>& pool,
                                           WorkerServices& services);

  // The job functions.
  gearman::JobResult doWork(gearman::Job& job);
  gearman::JobResult returnStatus(gearman::Job& job);

  bool considerBalooning();
  bool startBalooning();
  void errorHandler(const gearman::Error& err);
  void Shutdown();

  const std::string& id() const { return id_; }
  const std::string& what() const { return what_; }
  const ConfigPtr& config() const { return config_; }

  std::atomic<int64_t> activeJobs{0};

 private:
  worker(std::string what, ConfigPtr config, std::weak_ptr<mainWorker> pool,
         WorkerServices& services);
  void registerFunctions(const configurationStruct& config);

  const std::string what_;
  const ConfigPtr config_;
  const std::weak_ptr<mainWorker> mainWorker_;
  WorkerServices& services_;
  std::string id_;

  std::mutex mu_;
  std::shared_ptr<gearman::Worker> worker_;  // guarded by mu_; null after Shutdown
};

}  // namespace tessel
