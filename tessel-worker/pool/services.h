// The worker's services: what every run of the main loop uses and no run owns. Worker() creates
// them once, before the first run, and hands them by reference to each pool manager
// (newMainWorker), which hands them on to its queue workers (newWorker) and, through them, to
// each check (the supervisor, to startCommand). Nothing reaches them any other way.
//
// What they hold: the process arguments (read again at every reload), the settings record in
// force (the one place it is held: the main flow sets it, the pool manager and its queue workers
// read it there, as does the user-signal task), the metrics listener, the
// process supervisor that runs every check, the result senders and the duplicate senders, and
// the task group that runs the queue workers' loops, the pool's stop tasks and the profiler.
//
// Who stops what: each pool manager starts the senders when it is created and terminates them
// in its Shutdown; everything else lives as long as the services. Destroying the services (after
// the last pool's Shutdown) stops what still runs, in this order:
//   1. every check that still runs is ended (SIGKILL to it and its process group) and its run
//      completed, so no thread waits on a check any more;
//   2. the task group: every queue worker's loop is closed and joined, as are the stop tasks
//      and the profiler;
//   3. the supervisor: the continuations still queued run (handing their results to the
//      senders), and its threads are joined;
//   4. the duplicate senders, then the result senders, each after it has taken its
//      termination request (when a pool's Shutdown has not terminated them already);
//   5. the metrics listener, when it is still open.
// The program's way out does not destroy them (see Worker): it ends the checks that outlived
// the stop's wait itself, with the kill sequence, and leaves the rest to the process's end.
//
// Thread safety: every member may be used from any thread; the current record is replaced as a
// whole (an atomic pointer), the accessors of the metrics listener are locked.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/pool/taskgroup.h"
#include "tessel-worker/results/dupserver.h"
#include "tessel-worker/results/resultserver.h"
#include "tessel-worker/supervisor/supervisor.h"

namespace tessel {

// What prints the usage and the version text when the command line asks for them: the program's
// entry hands its own, so that a reload reads the command line as the start did.
struct UsageTexts {
  std::function<void()> usage = [] {};
  std::function<void(const configurationStruct&)> version;
};

// Jobs of every pool, counted where a pool's own counters would lose them: backgrounded checks
// run on across a restart, and a stop ends the checks of every pool at once. Atomics, any thread.
struct JobCounts {
  std::atomic<int64_t> backgrounded{0};  // backgrounded checks still running
  std::atomic<int64_t> inHand{0};        // jobs inside a job function (taken, not yet answered)
  std::atomic<int64_t> givenBack{0};     // jobs given back to their job server so far
};

class WorkerServices {
 public:
  // `arguments` are the process arguments (args[0] the program), read again at every reload,
  // with `texts` for the usage and version switches.
  explicit WorkerServices(std::vector<std::string> arguments = {},
                          Supervisor::Options supervisorOptions = {}, UsageTexts texts = {});
  ~WorkerServices();
  WorkerServices(const WorkerServices&) = delete;
  WorkerServices& operator=(const WorkerServices&) = delete;

  const std::vector<std::string>& arguments() const { return arguments_; }
  const UsageTexts& usageTexts() const { return texts_; }

  // The settings record in force: set at the start, by each run (its pool's creation) and by a
  // reload that needs no restart.
  void setCurrentConfig(ConfigPtr config);
  ConfigPtr currentConfig() const;

  // The one metrics listener: opened from `config` (none when it names no address; one that
  // cannot be opened is Fatal), and closed.
  void openMetricsListener(const configurationStruct& config);
  void closeMetricsListener();
  // At a reload: serves the metrics at `config`'s address from now on. A listener that cannot
  // be opened there is an Error line, and the current one (if any) goes on serving.
  void moveMetricsListener(const configurationStruct& config);
  // The address metrics are served at (empty for none).
  std::string metricsAddress() const;

  ResultServers& results() { return results_; }
  DupServers& duplicates() { return duplicates_; }
  Supervisor& supervisor() { return supervisor_; }
  TaskGroup& tasks() { return tasks_; }
  JobCounts& jobs() { return jobs_; }

 private:
  const std::vector<std::string> arguments_;
  const UsageTexts texts_;
  std::atomic<ConfigPtr> config_;
  mutable std::mutex mu_;
  std::shared_ptr<PrometheusListener> metrics_;  // guarded by mu_
  std::string metricsAddress_;                   // guarded by mu_
  JobCounts jobs_;

  // Destroyed in the reverse order of declaration; see the order above.
  ResultServers results_;
  DupServers duplicates_;
  Supervisor supervisor_;
  TaskGroup tasks_;
};

}  // namespace tessel
