// The worker process: its entry (Worker), one run of the main loop (mainLoop), the pid file,
// daemon mode, and the usage and version texts.
//
// Worker and mainLoop run on the main thread; the pid-file functions run there before any
// other thread of ours exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/process/tessel_worker_linux.h"

namespace tessel {

class WorkerServices;

// Prints the usage text on standard output and exits with code 3.
[[noreturn]] void printUsage();

// The usage text as printed by printUsage.
std::string usageText();

// Prints "<name> - version <version> (Build: <build>)" on standard output.
void printVersion(const configurationStruct& config);

// The whole life of the process; returns the exit code for main. It creates the worker's
// services (services.h) before the first run and hands them to every run.
int Worker(const std::string& build, const std::vector<std::string>& args);

// What one run of the main loop hands back.
struct MainLoopResult {
  MainStateType state = StateReload;
  int64_t carried = 0;  // queue workers the next run starts with
  ConfigPtr next;       // the record of the next run, or none
  // The signal the next run takes first, 0 for none: SIGINT or SIGTERM that came too late in a
  // restart to end it (the next run stops at once), else SIGHUP when one came during the
  // restart (the next run reloads again).
  int carriedSignal = 0;
};

// One run: one pool from creation to shutdown. `signals` may be null (the run makes its own).
// The run's pool uses `services`, which outlive it.
MainLoopResult mainLoop(ConfigPtr config, std::shared_ptr<SignalChannel> signals,
                        std::shared_ptr<WorkerTable> table, int64_t carried,
                        WorkerServices& services);

// Writes the pid file (ends the process with code 2 when a live worker owns it or it cannot be
// written); does nothing for an empty path or "%PIDFILE%".
void createPidFile(const std::string& path);
// True when `path` names a process that no longer exists or this very process; ends the process
// with code 2 when it names another live one.
bool checkStalePidFile(const std::string& path);
// Removes the pid file (errors ignored); nothing for an empty path.
void deletePidFile(const std::string& path);

// Daemon mode: in the starting process, starts the detached copy and returns its pid; in the
// copy, returns 0 (and names the process after the program). -1 when the copy could not be
// started. With `startFd`, the copy's standard error is a pipe whose read end is stored there:
// the copy says on it what goes wrong while it starts, and a NUL byte once it has started
// (reportDetachedStart).
pid_t daemonize(const std::vector<std::string>& args, int* startFd = nullptr);

// In the starting process: waits (at most `limit`) until the copy reports its start on
// `startFd` (taken over), passing on what it said to standard error. 0 once it has started; 2
// when it ended first (or was stopped after `limit`).
int awaitDetachedStart(pid_t copy, int startFd, std::chrono::milliseconds limit);
inline constexpr std::chrono::seconds kDetachedStartLimit{120};

// In the detached copy: it has its pid file, its log and its listeners; the starting process
// may end with 0. Standard error becomes the null device. Nothing outside a detached copy.
void reportDetachedStart();

// The variable by which the detached copy knows itself.
inline constexpr const char* kDaemonMarker = "TESSEL_WORKER_DETACHED";

}  // namespace tessel
