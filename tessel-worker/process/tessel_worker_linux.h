// Signals of the worker process: the one thread that takes them, the queues they are routed
// to, the handler that turns them into main-loop states, the stack dump, the memory profile and
// the last words after a fatal signal.
//
// blockProcessSignals() runs first in main, before any thread exists, so every thread inherits
// a mask that blocks the steering signals; only the signal thread takes them (sigwaitinfo).
// SIGHUP, SIGINT and SIGTERM go to the queue of the current main-loop run, SIGUSR1 and SIGUSR2
// to the user queue; each queue holds one pending signal and a signal that finds it full is
// dropped. The registration functions and mainSignalHandler may be called from any thread.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is handled on the thread that took
// it, which may hold any lock: the handler removes the pid file, writes the last words straight
// to the log destination and exits with code 1, taking no lock and allocating nothing. An alarm
// armed first, with the default actions restored, ends the process within 5 seconds whatever
// happens inside the handler.
//
// The signal thread is the one thread no object owns: it lives until the process ends, because
// a signal may arrive at any moment until then.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "tessel-worker/base/channel.h"
#include "tessel-worker/base/threadstacks.h"
#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/pool/mainstate.h"

namespace tessel {

using SignalChannel = Channel<int>;

// Blocks SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2 and SIGPIPE in the calling thread (and so in
// every thread started later) and installs the fatal-signal and stack-capture handlers.
void blockProcessSignals();

// Starts the signal thread once; later calls do nothing.
void startSignalThread();

// Routes SIGUSR1 and SIGUSR2 into `queue` (capacity 1, filled with TryPut).
void setupUsrSignalChannel(std::shared_ptr<SignalChannel> queue);

// Routes SIGHUP, SIGINT and SIGTERM into `queue`. A signal still pending in the queue of the
// previous run moves over, so a stop request during a restart is not lost.
void setupMainSignalChannel(std::shared_ptr<SignalChannel> queue);

// Logs the signal and acts on it; see the table of steering signals. Only flagMemProfile is read
// from `configuration`.
MainStateType mainSignalHandler(int sig, const configurationStruct& configuration);

// Logs the stacks of all threads at Error as "threaddump:\n%s" (at most 65,536 bytes).
void logThreaddump();

// Writes the memory profile (SIGUSR2) to `path`, logging the outcome.
void writeMemoryProfile(const std::string& path);

// The pid file that the fatal-signal handler removes (kept in a fixed buffer, because the
// handler may not allocate). Empty: none.
void setFatalPidFilePath(const std::string& path);

}  // namespace tessel
