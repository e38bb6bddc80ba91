#include "tessel-worker/pool/scaling.h"

namespace tessel {

int64_t workerUtilization(int64_t busy, int64_t total) {
  return total > 0 ? busy * 100 / total : 0;
}

bool shrinkAllowed(int64_t workers, int64_t activeWorkers, int64_t minWorker) {
  if (workers == 0 || minWorker >= workers) return false;
  return activeWorkers * 100 / workers < kNoShrinkUtilization;
}

bool idleLongEnough(int64_t idleSeconds, int64_t idleTimeout) { return idleSeconds > idleTimeout; }

bool mayStopOneMore(int64_t workers, int64_t activeWorkers, int64_t minWorker) {
  if (minWorker >= workers) return false;
  return activeWorkers == 0 || workers - 1 > activeWorkers;
}

int64_t shrinkRate(int64_t sinkRate, int64_t spawnRate) {
  return sinkRate > 0 ? sinkRate : spawnRate;
}

bool growAllowed(int64_t workers, int64_t activeWorkers, int64_t maxWorker) {
  return activeWorkers >= workers && workers < maxWorker;
}

bool balooningUtilization(int64_t utilization) { return utilization >= kBalooningUtilization; }

}  // namespace tessel
