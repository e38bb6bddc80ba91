// The exit state of one run of the main loop (`MainStateType`). The signal handler turns the
// steering signals into it; the pool's stops take it to know how long to wait for running queue
// workers (1 s for StateShutdown, else 30 s).
//
// Thread safety: a plain value.
#pragma once

namespace tessel {

enum MainStateType : int {
  StateReload = 0,
  StateShutdown = 1,
  StateGracefulShutdown = 2,
  StateContinue = 3,
};

}  // namespace tessel
