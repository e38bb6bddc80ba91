#include "tessel-worker/supervisor/childstate.h"

#include <signal.h>

namespace tessel {

bool ChildLife::exited() const {
  return state_ == ChildState::kDraining || state_ == ChildState::kLingering ||
         state_ == ChildState::kGone;
}

bool ChildLife::runComplete() const {
  return state_ == ChildState::kLingering || state_ == ChildState::kStuck ||
         state_ == ChildState::kGone;
}

ChildAction ChildLife::on(ChildEvent event, bool outputOpen) {
  ChildAction a;
  const ChildState s = state_;
  switch (event) {
    case ChildEvent::kWaitFailed:
      outputOpen = false;  // nothing more is waited for
      [[fallthrough]];
    case ChildEvent::kExited:
      if (s == ChildState::kRunning) {
        if (outputOpen) {
          state_ = ChildState::kDraining;
        } else {
          a.completeRun = a.reap = true;
          state_ = ChildState::kGone;
        }
      } else if (s == ChildState::kOverdue) {
        a.completeRun = a.timedOut = true;
        if (groupSignals_ >= 3) {
          a.reap = true;
          state_ = ChildState::kGone;
        } else {
          state_ = ChildState::kLingering;  // the zombie keeps the group id reserved
        }
      } else if (s == ChildState::kStuck) {
        a.reap = true;
        state_ = ChildState::kGone;
      }
      break;

    case ChildEvent::kOutputClosed:
      if (s == ChildState::kDraining) {
        a.completeRun = a.reap = true;
        state_ = ChildState::kGone;
      }
      break;

    case ChildEvent::kDeadline:
      if (s != ChildState::kRunning && s != ChildState::kDraining) break;
      a.killChild = s == ChildState::kRunning;
      // The output of a timed-out run is not used; stop waiting for end of file, which a
      // descendant outside the group could hold back for ever.
      a.closeOutput = true;
      a.noteStrays = contained_;
      if (ownGroup_) {
        a.groupSignal = SIGTERM;
        a.armKillStep = true;
        groupSignals_ = 1;
      } else {
        groupSignals_ = 3;  // no group to signal: the sequence is over at once
        a.killCgroup = contained_;
      }
      if (s == ChildState::kRunning) {
        state_ = ChildState::kOverdue;
      } else {
        a.completeRun = a.timedOut = true;
        if (groupSignals_ >= 3) {
          a.reap = true;
          state_ = ChildState::kGone;
        } else {
          state_ = ChildState::kLingering;
        }
      }
      break;

    case ChildEvent::kKillStep:
      if (s != ChildState::kOverdue && s != ChildState::kLingering) break;
      if (groupSignals_ == 1) {
        a.groupSignal = SIGINT;
        a.armKillStep = true;
        groupSignals_ = 2;
      } else if (groupSignals_ == 2) {
        a.groupSignal = SIGKILL;
        a.killCgroup = contained_;
        groupSignals_ = 3;
        if (s == ChildState::kOverdue) {
          // Not gone two steps after its SIGKILL (stuck in the kernel): deliver the timeout
          // now and reap it whenever it goes.
          a.completeRun = a.timedOut = true;
          state_ = ChildState::kStuck;
        } else {
          a.reap = true;
          state_ = ChildState::kGone;
        }
      }
      break;

    case ChildEvent::kCancel:
    case ChildEvent::kAbandon:
      if (s == ChildState::kGone) break;
      a.killChild = !exited();
      a.groupSignal = ownGroup_ ? SIGKILL : 0;
      a.killCgroup = contained_;
      a.closeOutput = true;
      if (!runComplete()) {
        // A cancelled run still reports how its child ended; an abandoned one cannot.
        a.takeExit = event == ChildEvent::kCancel && !exited();
        a.completeRun = true;
        a.timedOut = s == ChildState::kOverdue;
      }
      a.reap = true;
      state_ = ChildState::kGone;
      break;
  }
  return a;
}

}  // namespace tessel
