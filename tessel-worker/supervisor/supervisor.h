// The process supervisor: runs child programs under a time limit and reports how each run
// ended. It knows nothing of checks.
//
// One event-loop thread owns every running child handed to it: it watches a pidfd and the two
// output pipes of each child in one epoll set, keeps the deadlines and the kill sequence on a
// timer set, reads the output and reaps. Children are started with posix_spawn on the thread
// that calls start() or follow() (no copy of the caller's memory), each in a process group of
// its own, with stdin from /dev/null, default signal mask and dispositions and no inherited
// descriptor beyond 0, 1 and 2. The number of threads is fixed: the loop plus a small
// completion pool that runs continuations, whatever the number of running children.
//
// At the deadline the child itself gets SIGKILL at once and its process group the sequence
// SIGTERM, 1 s, SIGINT, 1 s, SIGKILL. The group id stays reserved for the whole sequence
// because the leader is kept as a zombie until the last signal has been sent; the run's
// result does not wait for the sequence.
//
// Given check cgroups (cgroup.h), every child starts directly in a cgroup of its own. At the
// end of the kill sequence the cgroup is killed whole, which reaches descendants that left the
// group; a run that ends normally with processes still in its cgroup has them killed at once,
// unless its request keeps them (they then keep the cgroup until they end). A cgroup is reused
// only once it is empty.
//
// follow() is start() for a caller that is going to wait anyway: the calling thread watches
// the child itself for a while, and a run that ends within that time never involves the loop
// (no hand-over, no wake-up of either thread). What still runs then is handed to the loop.
//
// The parts: spawner.h starts a child, childstate.h is the life of one child (its states and the
// one transition), eventloop.h is the epoll set with its wake-up and timers, completionpool.h
// runs the continuations.
//
// Lifetime: the supervisor belongs to the worker's services (services.h). Destruction ends
// every child that still runs (SIGKILL to it and its group), completes its run, runs the queued
// continuations and joins the loop and the pool threads.
//
// Thread safety: start() and follow() may be called from any thread at the same time. A
// ProcessRun may be waited on from any number of threads. Continuations run on the completion
// pool, never on the loop thread and never on the caller of then().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel-worker/supervisor/cgroup.h"

namespace tessel {

// What to run: argv[0] is the program path, used as written (no PATH search).
struct ProcessRequest {
  std::vector<std::string> argv;
  std::chrono::milliseconds timeLimit{60000};
  // The child leads a new process group (id = its pid), which the kill sequence signals.
  // Without one only the child itself is killed at the deadline.
  bool newProcessGroup = true;
  // When set, the file executed in place of argv[0], which the program still gets as its name:
  // the path a check of the command was made on, so that what runs is what was checked.
  std::string program = {};
  // What the child leaves running in its cgroup when it ends by itself goes on running (an
  // event handler that restarts a daemon); at its time limit the cgroup is killed as always.
  bool keepLeftovers = false;
};

// How a run ended.
struct ProcessResult {
  bool started = false;
  int startErrno = 0;
  std::string startError;  // e.g. "fork/exec /x: no such file or directory"
  pid_t pid = -1;          // the child's pid, also its process-group id

  bool exited = false;  // true: exitStatus holds the exit status
  int exitStatus = -1;
  int termSignal = 0;  // the signal that ended the child, 0 if it exited

  // CPU times of the child and the descendants it waited for, in seconds.
  double userTime = 0;
  double systemTime = 0;

  std::string stdoutData;  // at most Supervisor::Options::maxCapture bytes each
  std::string stderrData;
  bool stdoutCut = false;  // the stream went on past the cap; the rest was read and dropped
  bool stderrCut = false;
  size_t capture = 0;  // the cap in force, bytes per stream

  bool timedOut = false;
  // Ended by endAll (its owner is stopping), not by its own deadline: timedOut stays false.
  bool stopped = false;

  // With a cgroup: the processes that were still in it when the run ended (after a timeout:
  // those outside the child's process group, which only the cgroup kill reaches); all of them
  // were killed, unless `leftoversKept`.
  int leftoverProcesses = 0;
  bool leftoversKept = false;   // the run ended by itself and keepLeftovers let them run on
  int64_t memoryPeak = -1;      // bytes, -1 where unknown
  bool memoryLimitHit = false;  // the kernel killed a process in it for its memory limit

  int waitErrno = 0;
  std::string waitError;  // set when the exit status could not be obtained
};

class Supervisor;

// The completion of one run.
class ProcessRun : public std::enable_shared_from_this<ProcessRun> {
 public:
  // Blocks until the run has ended.
  const ProcessResult& wait();
  // Waits at most `d`; true when the run has ended.
  bool waitFor(std::chrono::milliseconds d);
  bool done();
  // Runs `fn` with the result on the completion pool once the run has ended (at once if it
  // already has). At most one continuation per run.
  void then(std::function<void(const ProcessResult&)> fn);
  // Ends the run now as if its deadline had passed (see Supervisor::expire).
  void expire();

  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

 private:
  friend class Supervisor;
  ProcessRun(Supervisor* owner, uint64_t id) : owner_(owner), id_(id) {}
  void complete(ProcessResult r);

  Supervisor* const owner_;
  const uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;                                       // guarded by mu_
  ProcessResult result_;                                    // written once before done_
  std::function<void(const ProcessResult&)> continuation_;  // guarded by mu_
};

class Supervisor {
 public:
  struct Options {
    size_t completionThreads = 2;
    size_t maxCapture = 16u << 20;  // bytes kept per stream; the rest is read and dropped
    std::chrono::milliseconds killStep{1000};  // gap between the group signals after a timeout
    std::shared_ptr<CheckCgroups> cgroups;     // null: process groups only
  };

  Supervisor();
  explicit Supervisor(Options opts);
  // Kills what still runs (child and group), reaps it, completes every run and waits for the
  // queued continuations.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the program now. A start failure gives a run that is already complete.
  std::shared_ptr<ProcessRun> start(const ProcessRequest& req);

  // Starts the program and watches it on the calling thread until it ends, its time limit
  // passes or `inlineFor` has passed, whichever comes first; then returns. The run is complete
  // on return when the child ended in that time; otherwise the loop carries on with it as
  // after start() (a passed time limit is enforced at once).
  std::shared_ptr<ProcessRun> follow(const ProcessRequest& req,
                                     std::chrono::milliseconds inlineFor);

  // Ends the run now as if its deadline had passed (SIGKILL to the child, then the group
  // sequence) and returns at once. Does nothing to a run that has ended.
  void expire(const ProcessRun& run);

  // Ends every child there is now, as destruction does: SIGKILL to it and its group, and its
  // run completes with the error "wait: supervisor stopped". Children that callers follow are
  // handed over to the loop for this. Returns once every such run is complete; children
  // started later are supervised as usual. Not from a continuation.
  void cancel();

  // Gives every child there is now the deadline's treatment (SIGKILL to it, its group the
  // sequence TERM, INT, KILL one kill step apart; its run completes as stopped, not as timed
  // out) and waits until all of them are reaped or `bound` has passed; true when none is left.
  // Children that callers follow are handed over to the loop for this. Not from a continuation.
  bool endAll(std::chrono::milliseconds bound);

  // Children not yet reaped, including those whose kill sequence still runs.
  size_t children() const;

  // Descriptors one running child holds at most: its pidfd and the read ends of its two pipes;
  // while its caller follows it, the write ends too; in a cgroup, the cgroup's directory and,
  // with the memory controller, memory.peak.
  size_t descriptorsPerChild(bool followed) const;

  // Runs `fn` on the completion pool.
  void post(std::function<void()> fn);

 private:
  class Impl;
  friend class ProcessRun;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel
