#!/usr/bin/env bash
# The worker pool end to end through a real gearmand: /bin/true checks through tessel_worker
# against a bare protocol-and-posix_spawn loop and four `gearman -w` workers (alternating
# rounds, medians, ratios), the worker's own CPU time and context switches per check, the same
# rounds while `stress-ng --cpu 1` shares the machine, submission-to-result latency (p50, p99)
# at half of the capacity, the same checks through TLS (haproxy with verify required) beside
# plain ones, a pool ballooned to the open-files bound, and the RSS of an idle worker.
# Usage: bench/run-pool.sh BUILD_DIR [pool_bench options]
#   e.g. --only=throughput --compare-with=OTHER_BUILD/tessel-worker/tessel_worker to run a
#   second build of the worker side by side in the same rounds; --only=loaded|latency for one
#   part; --only=tls for the TLS round alone; --load=N for N stress-ng CPU workers;
#   --worker-arg=ARG (repeatable) adds a setting to the worker under test, e.g.
#   --worker-arg=--result_spool=/tmp/spool.
set -euo pipefail
build=${1:-build}
shift || true
# Thousands of running checks need descriptors: lift the soft limit to the hard one.
ulimit -Sn "$(ulimit -Hn)"
exec "$build/bench/pool_bench" "$build/tessel-worker/tessel_worker" "$@"
