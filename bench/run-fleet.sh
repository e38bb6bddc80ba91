#!/usr/bin/env bash
# Fleet throughput: /bin/true checks per second with 1, 2 and 3 worker hosts (network
# namespaces on one bridge) against the same two job servers, and each host's share; host
# counts alternate round by round. Needs root (skipped otherwise).
# Usage: bench/run-fleet.sh BUILD_DIR   (FLEET_ROUNDS, FLEET_CHECKS change the rounds and size)
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
# The job servers keep their queues in memory here: the persistent queue writes every job and
# every result to disk, which holds a job server to a few dozen submissions a second, so the
# figure would measure the disk instead of the workers.
CLUSTER_QUEUE=memory "$here/../tests/cluster/run-cluster" "$build" fleet
rc=$?
[ $rc -eq 77 ] && exit 0
exit $rc
