// The pool's scaling rules as plain decisions on its counts: when it may shrink, when it may
// grow, its utilisation, and from which utilisation a job is watched for ballooning. The pool
// manager and the queue worker ask these; the counting and the acting stay with them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace tessel {

// Busy share of the pool, in percent, from which a job is watched for backgrounding and may
// be backgrounded.
inline constexpr int64_t kBalooningUtilization = 70;
// Busy share, in percent, from which the pool does not shrink.
inline constexpr int64_t kNoShrinkUtilization = 90;

// busy × 100 / total, truncated; 0 for an empty pool.
int64_t workerUtilization(int64_t busy, int64_t total);

// Whether a pool of `workers` queue workers, `activeWorkers` of them busy at the last count, may
// lose queue workers at all: above the minimum and below 90 % busy.
bool shrinkAllowed(int64_t workers, int64_t activeWorkers, int64_t minWorker);

// Whether a queue worker idle for `idleSeconds` (whole seconds since the end of its last job,
// or its start) may be stopped.
bool idleLongEnough(int64_t idleSeconds, int64_t idleTimeout);

// Whether one more idle queue worker may be stopped from a pool of `workers`: above the
// minimum, and not the last idle one beside busy ones. A pool shrunk to its busy queue workers
// would count as fully busy and grow again at the next tick: under a steady load it would
// start and stop queue workers every few seconds for nothing.
bool mayStopOneMore(int64_t workers, int64_t activeWorkers, int64_t minWorker);

// How many queue workers one shrinking step stops at most: `sinkRate`, or `spawnRate` when the
// sink rate is not above 0.
int64_t shrinkRate(int64_t sinkRate, int64_t spawnRate);

// Whether the pool may grow, before the host guards are asked: every queue worker busy at the
// last count, and room below `maxWorker`. An empty pool counts as fully busy.
bool growAllowed(int64_t workers, int64_t activeWorkers, int64_t maxWorker);

// Whether the pool is busy enough for a job to be watched, or backgrounded.
bool balooningUtilization(int64_t utilization);

}  // namespace tessel
