// The control of one run of the main loop: where the run stands, and what each signal, tick
// and outcome does there.
//
// A run starts while its pool's first probe is under way: signals are kept for when the pool
// exists, and a stop ends the probe at once. Once the pool runs, ticks adjust it, a reload
// either takes the new record over in place or restarts the pool, and a stop shuts it down.
// During a restart's shutdown a stop makes it the end of the process while the shutdown can
// still drain the result queue, and is else carried to the next run, which stops at once; a
// reload is carried to the next run too. During the final stop only a quick stop (SIGINT)
// changes anything: it shortens the wait. What a run hands to the next: the signal it begins
// with (a stop that came too late, else a reload) and the number of queue workers to start.
//
// RunControl::on is the one transition: it moves the state and says what the owner must do,
// in the order of the fields of RunAction. It does nothing itself. Where an action's outcome
// decides what follows (a reload, a late stop), the owner hands that outcome back as the next
// event. One owner at a time; not thread-safe (the start-up watch drives it during the probe,
// the main loop's thread once it has joined the watch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessel-worker/pool/mainstate.h"

namespace tessel {

enum class RunPhase {
  kStarting,    // the pool's first probe: signals are kept for later
  kRunning,     // ticks adjust the pool; a signal may reload it or begin its shutdown
  kRestarting,  // shutting down for a reload that needs a new pool
  kStopping,    // shutting down for the end of the process
  kEnded,       // the shutdown is over: the run returns
};

enum class RunEvent {
  kReload,           // SIGHUP
  kStop,             // SIGTERM: stop gracefully
  kQuickStop,        // SIGINT: stop quickly
  kStarted,          // the pool exists and runs
  kTick,             // a second has passed
  kReloadedInPlace,  // the reload took the new record over, or failed: the pool goes on
  kReloadRestarts,   // the reload's record needs a new pool
  kStopTaken,        // the restart's shutdown is now the end of the process
  kStopTooLate,      // the restart's shutdown has let its senders go: the next run must stop
  kShutDown,         // the shutdown task has finished (the exit notice)
};

// The event of a steering signal (SIGHUP, SIGINT, SIGTERM), and of the exit state the signal
// handler returned for one; none for anything else.
std::optional<RunEvent> signalEvent(int sig);
std::optional<RunEvent> stateEvent(MainStateType state);

// A line the run logs besides the signal handler's own.
enum class RunNote {
  kNone,
  kStopCarried,    // a stop came too late in a restart: the next run stops at once
  kReloadCarried,  // a reload came during a restart: the next run reloads again
  kReloadIgnored,  // a reload came during the final stop
};

// What the owner does after a transition, in this order.
struct RunAction {
  bool keep = false;                  // keep the signal (once) for when the pool exists
  bool cancelProbe = false;           // end the pool's first probe now
  bool stopWatching = false;          // later signals wait in the queue for the loop
  std::optional<int64_t> adjustPool;  // manageWorkers with this start count
  bool notifyReloading = false;
  bool applyReload = false;  // applyConfigChanges; its outcome is the next event
  bool notifyReady = false;
  bool keepNextRecord = false;  // the reload's new record is the next run's
  bool tryStopForGood = false;  // ask the pool's shutdown to end the process (stopForGood); the
                                // answer is the next event
  bool notifyStopping = false;
  bool beginShutdown = false;  // note the queue workers (shutdownBegan), start the shutdown task
  bool quickStop = false;      // a stop under way waits at most 1 s from now on
  RunNote note = RunNote::kNone;
  bool endRun = false;  // the shutdown task is over: join it, stop the pool running, join the
                        // retry task
};

class RunControl {
 public:
  // `carried`: the queue workers the run starts with (0 stands for minWorker).
  explicit RunControl(int64_t carried) : carried_(carried) {}

  RunPhase phase() const { return phase_; }
  // The exit state: what the shutdown task stops with, and what the run returns.
  MainStateType exitState() const { return exitState_; }
  // Whether the loop ticks: only while the pool runs and no shutdown is under way.
  bool ticking() const { return phase_ == RunPhase::kRunning; }

  RunAction on(RunEvent event);

  // The queue workers in the table as the shutdown begins (after an action with beginShutdown).
  void shutdownBegan(size_t workers) { workersAtShutdown_ = static_cast<int64_t>(workers); }
  // For the next run: the queue workers it starts with, as many as the shutdown stopped
  // (`workersLeft` are still in the table), and the signal it takes first, 0 for none.
  int64_t carriedWorkers(size_t workersLeft) const;
  int carriedSignal() const;

 private:
  RunAction whileStarting(RunEvent event);
  RunAction whileRunning(RunEvent event);
  RunAction whileRestarting(RunEvent event);
  RunAction whileStopping(RunEvent event);

  RunPhase phase_ = RunPhase::kStarting;
  MainStateType exitState_ = StateReload;
  const int64_t carried_;
  bool stopKept_ = false;  // a stop came during the first probe: the pool is not adjusted
  std::optional<RunEvent> stopAsked_;    // the stop whose stopForGood answer is awaited
  std::optional<RunEvent> carriedStop_;  // a stop too late for this run's restart
  bool reloadCarried_ = false;
  int64_t workersAtShutdown_ = 0;
};

}  // namespace tessel
