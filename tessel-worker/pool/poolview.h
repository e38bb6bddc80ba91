// What a queue worker (worker.h) sees of its pool: the pool's counters, read only, and the few
// things a queue worker may do to its pool. The pool manager (mainWorker.h) is the one
// implementation. A queue worker holds its pool weakly: it may outlive it (a stop that outlived
// the pool's wait), and a backgrounded check keeps the pool only until it has counted itself out.
//
// PoolCounters are the counters and sampled figures of the pool record. The pool manager writes
// them, except `tasks`, which jobs change through the view; all are atomics, so any thread may
// read them. The backgrounded checks are counted for the whole process (they run on across a
// restart); the view reads and changes that count.
//
// Thread safety: every method of the view may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"

namespace tessel {

class worker;

struct PoolCounters {
  std::atomic<int64_t> activeWorkers{0};              // busy queue workers at the last tick
  std::atomic<int64_t> workerUtilization{0};          // busy share at the last tick, 0 to 100
  std::atomic<double> min1{0}, min5{0}, min15{0};     // load averages last sampled
  std::atomic<int64_t> memTotal{0}, memAvailable{0};  // kB of /proc/meminfo, last sampled
  std::atomic<uint64_t> maxOpenFiles{0};              // open-files limit read at the run's start
  std::atomic<int64_t> maxPossibleWorker{0};          // running checks that limit allows
  std::atomic<int64_t> tasks{0};                      // jobs taken and decoded by this pool
};

class PoolView {
 public:
  virtual ~PoolView() = default;

  // The settings record in force: the one a job that arrives now runs with.
  virtual ConfigPtr config() const = 0;
  virtual const PoolCounters& counters() const = 0;
  // The pool's clock: Unix time in whole seconds (tests move it).
  virtual int64_t now() const = 0;
  // The host guards, judged on the figures last sampled (they sample nothing).
  virtual bool checkLoads() const = 0;
  virtual bool checkMemory() const = 0;

  // A job has been taken and decoded.
  virtual void countTask() = 0;
  // Counts one more backgrounded check, unless `room` of them run already: in one step, so that
  // jobs that ask at the same instant never pass the room together. The number before the
  // change goes to `*before`; false when there was no room.
  virtual bool balloonStarted(int64_t room, int64_t* before) = 0;
  // A backgrounded check has ended; the number of backgrounded checks after the change.
  virtual int64_t balloonEnded() = 0;
  // Backgrounded checks still running, of this pool and of those before it.
  virtual int64_t curBalooningWorker() const = 0;

  // The job servers a new queue worker connects to, and a lost connection's report.
  virtual std::vector<std::string> ActiveServerList() = 0;
  virtual void SetServerStatus(const std::string& address, const std::string& status) = 0;
  // The queue workers in the pool's table.
  virtual size_t workerCount() = 0;
  // While the pool runs, a queue worker that stops leaves the table (unregisterWorker).
  virtual bool running() const = 0;
  virtual void unregisterWorker(const std::shared_ptr<worker>& w) = 0;
};

}  // namespace tessel
