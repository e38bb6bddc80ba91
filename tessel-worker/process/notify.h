// Reports the worker's state to the service manager (systemd's notification protocol, through
// libsystemd's sd_notify): ready once a pool runs, reloading while a SIGHUP is applied, stopping
// when a stop begins, and watchdog keep-alives. Without NOTIFY_SOCKET in the environment every
// call does nothing.
//
// Threads: called from the main loop's thread; the functions keep no state of their own.
#pragma once

#include <chrono>

namespace tessel {

// "READY=1": the pool of a run is up (also ends a reload).
void notifyReady();
// "RELOADING=1" with the monotonic time of the reload.
void notifyReloading();
// "STOPPING=1": the process is on its way out.
void notifyStopping();
// "WATCHDOG=1".
void notifyWatchdog();

// The service manager's watchdog timeout (WATCHDOG_USEC for this process), or zero when there
// is none. Keep-alives are due at half of it.
std::chrono::microseconds watchdogTimeout();

}  // namespace tessel
