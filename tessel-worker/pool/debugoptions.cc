// The debug options of the pool manager (InitDebugOptions): the profiling pages, the CPU profile
// and the refusal to combine them.
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tessel-worker/base/error.h"
#include "tessel-worker/base/threadstacks.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/pool/mainWorker.h"
#include "tessel-worker/pool/profiler.h"
#include "tessel-worker/pool/services.h"

namespace tessel {
namespace {

// Exits for a debug-option error; the pid file written before goes too.
[[noreturn]] void debugOptionExit() {
  std::fflush(stdout);
  std::string pid = pidFilePath();
  if (!pid.empty()) ::unlink(pid.c_str());
  runExitHook();
  std::_Exit(2);
}

}  // namespace

void mainWorker::InitDebugOptions() {
  ConfigPtr c = config();
  if (!c->flagProfile.empty() && (!c->flagCPUProfile.empty() || !c->flagMemProfile.empty())) {
    std::printf("ERROR: either use --debug-profile or --cpu/memprofile, not both\n");
    debugOptionExit();
  }
  if (!c->flagProfile.empty()) {
    // Blocking and lock-contention sampling have no counterpart here; the pages offer thread
    // stacks and allocator statistics.
    LOG_WARN("profiler listening on http://%s%s", c->flagProfile, kProfilePrefix);
    // The profiler outlives this pool (a later run's profiler fails on the same address and
    // this one keeps serving): it runs in the services' task group.
    auto server = std::make_shared<HttpServer>(profilerRoutes());
    services_->tasks().start(
        [address = c->flagProfile, server] {
          ::pthread_setname_np(::pthread_self(), "profiler");
          serveProfiler(address, *server);
        },
        [server] { server->Stop(); });
  }
  if (!c->flagCPUProfile.empty()) {
    int fd = ::open(c->flagCPUProfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::printf("ERROR: could not create CPU profile: %s",
                  pathError("open", c->flagCPUProfile, errno).text().c_str());
      debugOptionExit();
    }
    ::close(fd);
    if (!ProfilerStart(c->flagCPUProfile.c_str())) {
      std::printf("ERROR: could not start CPU profile: %s",
                  "profiler already running or file not writable");
      debugOptionExit();
    }
    cpuProfileHandler_ = c->flagCPUProfile;
  }
}

void mainWorker::stopCpuProfile() {
  if (!cpuProfileHandler_) return;
  ProfilerStop();
  LOG_WARN("cpu profile written to: %s", *cpuProfileHandler_);
  cpuProfileHandler_.reset();
}

}  // namespace tessel
