// The pool manager (`mainWorker`) of one run of the main loop, the queue-worker record
// (`worker`), the worker table and the server-status table.
//
// A pool uses the worker's services (services.h), which outlive it: it starts their senders
// when it is created and terminates them in Shutdown, runs its stop tasks in their task group
// and hands them to each queue worker it creates.
//
// The record keeps the pool's tables and lifecycle; its counters are one PoolCounters record,
// and a queue worker sees the pool only through the PoolView it implements (poolview.h). The
// settings record in force is held by the services: the pool reads it there. The parts live
// apart: the server-status table (servertable.h), the scaling decisions (scaling.h), the host
// guards (guards.h) and the debug options (debugoptions.cc).
//
// Threads: manageWorkers and everything it calls run on the main loop's thread, once a second;
// it decides, and never waits for a job server: a queue worker it starts connects on a thread
// of the services' task group (within the connect timeout) and joins the table from there, or
// not at all once the pool has restarted its queue workers or stopped meanwhile. The retry task
// calls RetryFailedConnections and StopAllWorker; the shutdown task calls Shutdown; queue
// workers call unregisterWorker/SetServerStatus from their own threads and read
// the counters. The worker table (and the status worker and the starts in flight) are guarded by
// the table's read-write lock `mu`, the server-status table by its own; counters, sampled
// figures and the running mark are atomics. No lock is held while connecting, while a check runs
// or while a queue worker is being shut down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tessel-worker/base/cancelfd.h"
#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/pool/guards.h"
#include "tessel-worker/pool/mainstate.h"
#include "tessel-worker/pool/poolview.h"
#include "tessel-worker/pool/servertable.h"

namespace tessel {

class worker;
class WorkerServices;

// The worker table: every "check" queue worker by id. Created once per process and handed to
// every pool; `mu` is the pool's read-write lock for it (and for the pool's status worker).
struct WorkerTable {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<worker>> workers;  // guarded by mu
};

class mainWorker : public PoolView, public std::enable_shared_from_this<mainWorker> {
 public:
  // Creates the pool: makes `config` the services' current record, applies the debug options,
  // probes every job server once and starts the result and duplicate senders. Not running
  // until start(). Once `probeCancelFd` (when not -1) is readable, that probe ends at once,
  // recording nothing for the server in flight and those after it: a stop asked for meanwhile
  // need not wait for it.
  static std::shared_ptr<mainWorker> newMainWorker(ConfigPtr config, std::string key,
                                                   std::shared_ptr<WorkerTable> workerMap,
                                                   WorkerServices& services,
                                                   int probeCancelFd = -1);

  // A pool record without side effects (no probes, senders or debug options; `config` becomes
  // the services' current record), for tests of the tables and guards: it must not create
  // queue workers, stop them or be shut down.
  static std::shared_ptr<mainWorker> newBareForTest(ConfigPtr config,
                                                    std::shared_ptr<WorkerTable> workerMap,
                                                    WorkerServices& services);

  // Marks the pool running, with the open-files limit read at the start of the run and the
  // number of concurrently running checks it allows (the guards' open-files bound).
  void start(uint64_t maxOpenFiles, int64_t maxPossibleWorker);

  // One look at the pool (once a second; `startCount` > 0 only for the first look of a run).
  // One look either starts or stops queue workers, never both.
  void manageWorkers(int64_t startCount);
  // Stops queue workers idle past the idle timeout; the number stopped.
  int64_t adjustWorkerBottomLevel();
  void adjustWorkerTopLevel();
  // Waits up to `d` until no queue worker is being connected; true when none is (for tests,
  // which look at the pool that a look has made).
  bool waitForStarts(std::chrono::milliseconds d);

  // Stops every queue worker (waiting 1 s for StateShutdown, else 30 s) and the status worker.
  // Called while the pool runs (the retry task), the wait also ends when the pool stops
  // running: its Shutdown then waits for the same queue workers.
  void StopAllWorker(MainStateType state);
  void StopStatusWorker();
  // Stops the pool: queue workers, the table, then the senders. At a restart backgrounded checks
  // run on and what is queued stays for the next pool's senders. At the end of the process (see
  // stopForGood) the backgrounded checks get what is left of the budget, every check still
  // running then is ended (a job in hand goes back to its job server unanswered, a backgrounded
  // check gets the interrupted result), the senders drain the result queue and it is closed.
  void Shutdown(MainStateType state);

  // Clears `running` and wakes everything that waits while the pool runs: the retry task's
  // pause and a connect probe in flight.
  void stopRunning();
  // Waits up to `d` while the pool runs; true when it has stopped running.
  bool waitWhileRunning(std::chrono::milliseconds d);
  // This pool's Shutdown ends the process: a stop request taken during a restart's Shutdown.
  // False when it comes too late for that, once the Shutdown has let its senders go without
  // draining the queue: the stop is then for the next run, whose senders drain it.
  bool stopForGood();
  // A SIGINT during a graceful stop: a stop wait already under way ends within 1 s instead of
  // 30 s.
  void requestQuickStop();

  // Pool records and tables.
  int64_t now() const override { return now_(); }
  void unregisterWorker(const std::shared_ptr<worker>& w) override;
  std::vector<std::string> ActiveServerList() override;
  std::string GetServerStatus(const std::string& address);
  void SetServerStatus(const std::string& address, const std::string& status) override;
  size_t workerCount() override;
  bool running() const override { return running_.load(); }

  // Job-server connection health: probes every server; true when one changed state.
  bool RetryFailedConnections();

  // Host resource guards.
  void updateLoadAvg();
  bool checkLoads() const override;
  void updateMemInfo();
  bool checkMemory() const override;

  // Reload (SIGHUP): whether a restart is needed, and the new record (null on failure).
  std::pair<bool, ConfigPtr> applyConfigChanges();
  // Debug options (profiler pages, CPU profile); called by newMainWorker.
  void InitDebugOptions();

  // The services' current record: this pool's from its creation until the next pool's.
  ConfigPtr config() const override;
  const std::string& key() const { return key_; }

  // Counters and figures (see the field table of the pool record).
  const PoolCounters& counters() const override { return counters_; }
  // The busy share that jobs judge backgrounding by, as a tick counts it.
  void setWorkerUtilization(int64_t percent) { counters_.workerUtilization.store(percent); }
  void countTask() override { counters_.tasks.fetch_add(1); }
  bool balloonStarted(int64_t room, int64_t* before) override;
  int64_t balloonEnded() override;
  int64_t curBalooningWorker() const override;

  // What the pool reads its time and host figures from: Unix time in whole seconds, and the
  // files of the load and memory guards. Tests replace them before the pool runs.
  void setClock(std::function<int64_t()> now) { now_ = std::move(now); }
  void setHostFiles(std::string loadAvgPath, std::string memInfoPath,
                    FileReader readFile = readWholeFile);

 private:
  mainWorker(ConfigPtr config, std::shared_ptr<WorkerTable> workerMap, WorkerServices& services);

  // Ends the CPU profile if one is being written (defined with the debug options).
  void stopCpuProfile();

  // Queue workers being connected, one batch at a time. Restarting the queue workers
  // (StopAllWorker) or stopping the pool cancels the batch: its connects end at once and what
  // they connected does not join the table, so a start begun before the restart cannot outlive
  // it with the servers of before.
  struct StartBatch {
    // Adds a queue worker about to connect; false when the batch is cancelled already.
    bool join(const std::shared_ptr<worker>& w);
    // Its connect is over, whichever way.
    void leave(const std::shared_ptr<worker>& w);
    // Closes every queue worker still connecting: their connects end at once.
    void cancel();
    std::mutex mu;
    bool cancelled = false;                           // guarded by mu
    std::vector<std::shared_ptr<worker>> connecting;  // guarded by mu
    std::atomic<int64_t> checks{0};                   // "check" queue workers being connected
    std::atomic<bool> status{false};                  // the status worker is being connected
  };

  // Makes a queue worker of kind `what` and connects it on a task of its own.
  void startQueueWorker(const std::string& what, const ConfigPtr& cfg);
  // Takes a connected queue worker into the pool, unless its batch has been cancelled.
  bool adopt(const std::shared_ptr<worker>& w, const std::shared_ptr<StartBatch>& batch);
  // Replaces the batch (the next starts belong to a new one) and cancels the old one.
  void cancelStarts();
  void insertLocked(const std::shared_ptr<worker>& w);  // under workerMap_->mu

  // How long a stop may wait: 1 s for a quick stop, else 30 s, from its start; a SIGINT
  // (requestQuickStop) during a graceful stop shortens it to 1 s from that moment.
  struct StopBudget {
    bool quick;
    std::chrono::steady_clock::time_point deadline;
  };
  // Applies a quick stop asked for meanwhile to `budget`; true once its deadline has passed.
  bool spent(StopBudget& budget);
  StopBudget stopBudget(MainStateType state);
  void stopQueueWorkers(StopBudget& budget);
  // Waits until no backgrounded check runs any more (their results are queued).
  void waitForBackgroundedChecks(StopBudget& budget);
  // Ends every check that still runs and waits until their jobs are given back and the
  // results of backgrounded ones queued; one Info line counts the jobs given back.
  void endChecks();
  // Gives the senders what is left of `budget` (at least 6 s, 1 s for a quick stop) to
  // deliver what is queued and in hand.
  void drainResults(StopBudget& budget);
  // Settles whether the senders drain the queue before they end: whether the pool stops for
  // good. stopForGood cannot change it afterwards.
  bool settleSenders();

  WorkerServices* const services_;  // never null
  std::string key_;
  std::shared_ptr<WorkerTable> workerMap_;
  ServerStatusTable serverStatus_;
  PoolCounters counters_;
  std::atomic<bool> running_{false};
  std::atomic<bool> quickStop_{false};
  std::shared_ptr<worker> statusWorker_;          // guarded by workerMap_->mu
  std::shared_ptr<StartBatch> starts_;            // guarded by workerMap_->mu; never null
  std::optional<std::string> cpuProfileHandler_;  // the path of the running CPU profile
  std::mutex stoppingMu_;
  std::vector<std::shared_ptr<worker>> stopping_;  // guarded by stoppingMu_: shrunk, stopping

  // Set before the pool runs (setClock, setHostFiles), then only read.
  std::function<int64_t()> now_ = [] { return static_cast<int64_t>(::time(nullptr)); };
  std::string loadAvgPath_ = "/proc/loadavg";
  std::string memInfoPath_ = "/proc/meminfo";
  FileReader readFile_ = readWholeFile;

  std::mutex runMu_;
  bool forGood_ = false;           // guarded by runMu_
  bool sendersSettled_ = false;    // guarded by runMu_
  std::condition_variable runCv_;  // notified when `running` is cleared by stopRunning
  CancelFd stopFd_;                // readable once the pool stopped running; ends probes
};

}  // namespace tessel
