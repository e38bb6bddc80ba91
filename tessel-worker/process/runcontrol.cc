#include "tessel-worker/process/runcontrol.h"

#include <signal.h>

namespace tessel {

std::optional<RunEvent> signalEvent(int sig) {
  switch (sig) {
    case SIGHUP:
      return RunEvent::kReload;
    case SIGTERM:
      return RunEvent::kStop;
    case SIGINT:
      return RunEvent::kQuickStop;
    default:
      return std::nullopt;
  }
}

std::optional<RunEvent> stateEvent(MainStateType state) {
  switch (state) {
    case StateReload:
      return RunEvent::kReload;
    case StateGracefulShutdown:
      return RunEvent::kStop;
    case StateShutdown:
      return RunEvent::kQuickStop;
    default:
      return std::nullopt;
  }
}

RunAction RunControl::on(RunEvent event) {
  if (event == RunEvent::kShutDown &&
      (phase_ == RunPhase::kRestarting || phase_ == RunPhase::kStopping)) {
    // Either shutdown ends the run once the shutdown task is over.
    phase_ = RunPhase::kEnded;
    RunAction a;
    a.endRun = true;
    return a;
  }
  switch (phase_) {
    case RunPhase::kStarting:
      return whileStarting(event);
    case RunPhase::kRunning:
      return whileRunning(event);
    case RunPhase::kRestarting:
      return whileRestarting(event);
    case RunPhase::kStopping:
      return whileStopping(event);
    case RunPhase::kEnded:
      break;
  }
  return {};
}

RunAction RunControl::whileStarting(RunEvent event) {
  RunAction a;
  switch (event) {
    case RunEvent::kReload:
      a.keep = true;
      break;
    case RunEvent::kStop:
    case RunEvent::kQuickStop:
      // The stop need not wait for the probe; it is carried out once the pool exists.
      stopKept_ = true;
      a.keep = a.cancelProbe = a.stopWatching = true;
      break;
    case RunEvent::kStarted:
      phase_ = RunPhase::kRunning;
      // A pool that is to stop at once gets no queue workers and is never reported ready.
      if (!stopKept_) {
        a.adjustPool = carried_;
        a.notifyReady = true;
      }
      break;
    default:
      break;
  }
  return a;
}

RunAction RunControl::whileRunning(RunEvent event) {
  RunAction a;
  switch (event) {
    case RunEvent::kTick:
      a.adjustPool = 0;
      break;
    case RunEvent::kReload:
      exitState_ = StateReload;
      a.notifyReloading = a.applyReload = true;
      break;
    case RunEvent::kReloadedInPlace:
      a.notifyReady = true;
      break;
    case RunEvent::kReloadRestarts:
      // The next run reports ready once its pool runs.
      phase_ = RunPhase::kRestarting;
      a.keepNextRecord = a.beginShutdown = true;
      break;
    case RunEvent::kStop:
    case RunEvent::kQuickStop:
      phase_ = RunPhase::kStopping;
      exitState_ = event == RunEvent::kQuickStop ? StateShutdown : StateGracefulShutdown;
      a.notifyStopping = a.beginShutdown = true;
      break;
    default:
      break;
  }
  return a;
}

// One shutdown per pool: a stop makes the restart the end of the process, if its shutdown can
// still drain the result queue, else the next run's; a reload is done again by the next run.
RunAction RunControl::whileRestarting(RunEvent event) {
  RunAction a;
  switch (event) {
    case RunEvent::kStop:
    case RunEvent::kQuickStop:
      stopAsked_ = event;
      a.tryStopForGood = true;
      break;
    case RunEvent::kStopTaken:
      if (!stopAsked_) break;
      phase_ = RunPhase::kStopping;
      exitState_ = *stopAsked_ == RunEvent::kQuickStop ? StateShutdown : StateGracefulShutdown;
      a.notifyStopping = true;  // the restart became a stop
      a.quickStop = *stopAsked_ == RunEvent::kQuickStop;
      break;
    case RunEvent::kStopTooLate:
      if (!stopAsked_) break;
      // A quick stop once carried stays quick.
      if (carriedStop_ != RunEvent::kQuickStop) carriedStop_ = stopAsked_;
      a.note = RunNote::kStopCarried;
      break;
    case RunEvent::kReload:
      reloadCarried_ = true;
      a.note = RunNote::kReloadCarried;
      break;
    default:
      break;
  }
  return a;
}

// The final stop: only a quick stop changes it, making a graceful wait quick.
RunAction RunControl::whileStopping(RunEvent event) {
  RunAction a;
  switch (event) {
    case RunEvent::kQuickStop:
      exitState_ = StateShutdown;
      a.quickStop = true;
      break;
    case RunEvent::kReload:
      a.note = RunNote::kReloadIgnored;
      break;
    default:
      break;
  }
  return a;
}

int64_t RunControl::carriedWorkers(size_t workersLeft) const {
  return workersAtShutdown_ - static_cast<int64_t>(workersLeft);
}

int RunControl::carriedSignal() const {
  if (carriedStop_) return *carriedStop_ == RunEvent::kQuickStop ? SIGINT : SIGTERM;
  return reloadCarried_ ? SIGHUP : 0;
}

}  // namespace tessel
