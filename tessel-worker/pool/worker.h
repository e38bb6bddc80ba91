// The queue worker (`worker`): one set of job-server connections registered for a fixed list
// of queues, taking one job at a time on its own thread, running it and handing its result on.
// Kinds: "check" (check, event handler and notification queues) and "status" (the status queue).
//
// Threads: a queue worker is made on the pool manager's thread (create: nothing is connected
// yet) and connected and run on a thread of the services' task group (connect, then work), so
// that no connect ever runs on the main loop; that thread also calls doWork/returnStatus and
// errorHandler. Shutdown may come from the pool manager's thread, a stop task, or the work loop
// itself (through errorHandler); from another thread it waits for the job in hand (graceful)
// and for the loop to let go of its connections, from the work loop it closes without waiting
// for itself; a second stop from another thread waits for the first. activeJobs and idleSince
// are atomic: the pool manager reads them while jobs change them.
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
#include <string_view>
#include <thread>

#include "gearman/worker.h"
#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

class PoolView;
class WorkerServices;
struct receivedStruct;

// Why a decoded job is not run, or empty text when it may be: a type that is no job this worker
// runs (results' "active" and "passive" among them), one that does not belong in `queue`, the
// queue it came from, or no command line. A payload proves nothing of where it came from: what
// it claims has to fit where it was found.
std::string refusedJob(const receivedStruct& job, std::string_view queue);

// Refused jobs are logged at Error once a second at most, process-wide; this lets the next one's
// line through at once (for tests that look for it).
void resetRefusalLog();

class worker : public std::enable_shared_from_this<worker> {
 public:
  // Makes a queue worker of kind `what` ("check" or "status") with its queues registered,
  // connected to nothing yet. Its checks run under the services' supervisor and its results go
  // to their senders.
  static std::shared_ptr<worker> create(const std::string& what, ConfigPtr config,
                                        const std::shared_ptr<PoolView>& pool,
                                        WorkerServices& services);
  // Connects to the pool's usable job servers, each within the connect timeout. False (and the
  // queue worker shut down) when no server is usable or connecting fails.
  bool connect();
  // Runs the work loop on the calling thread until the queue worker is stopped.
  void work();
  // Closes the connections at once, without waiting for the job in hand; a connect in flight
  // ends at once (a cancelled start, or the task group that runs the loop being destroyed).
  void close();

  // The job functions.
  gearman::JobResult doWork(gearman::Job& job);
  gearman::JobResult returnStatus(gearman::Job& job);

  bool considerBalooning(const configurationStruct& config);
  // Whether the job may be backgrounded now; when it may, it is counted as backgrounded.
  bool startBalooning(const configurationStruct& config);
  void errorHandler(const gearman::Error& err);
  void Shutdown();

  const std::string& id() const { return id_; }
  const std::string& what() const { return what_; }
  // The record a job that arrives now runs with: the one in force.
  ConfigPtr currentConfig() const;

  std::atomic<int64_t> activeJobs{0};
  // Pool clock seconds since which this queue worker has had no job: its start, or the end of
  // its last job. The pool stops only queue workers that have been idle for a while.
  std::atomic<int64_t> idleSince{0};

 private:
  worker(std::string what, std::string identifier, std::weak_ptr<PoolView> pool,
         WorkerServices& services);
  void registerFunctions(const configurationStruct& config);
  // One job less in hand; the last one makes the queue worker idle from now.
  void jobEnded(const std::shared_ptr<PoolView>& pool);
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
