// The status queue's job function.
#include "tessel-worker/config/logger.h"
#include "tessel-worker/pool/poolview.h"
#include "tessel-worker/pool/worker.h"

namespace tessel {

gearman::JobResult worker::returnStatus(gearman::Job& job) {
  LOG_DEBUG("status worker got a job: %s", job.handle());
  LOG_TRACE("job data: %s", job.workload());
  auto pool = pool_.lock();
  const int64_t workers = pool ? static_cast<int64_t>(pool->workerCount()) : 0;
  const int64_t active = pool ? pool->counters().activeWorkers.load() : 0;
  const int64_t tasks = pool ? pool->counters().tasks.load() : 0;
  // The limits in force now, also after a reload that changed them.
  const ConfigPtr current = currentConfig();
  return {fmt::sprintf("%s has %d worker and is working on %d jobs. Version: %s|worker=%d;;;%d;%d "
                       "jobs=%dc",
                       identifier_, workers, active, kVersion, workers, current->minWorker,
                       current->maxWorker, tasks),
          {}};
}

}  // namespace tessel
