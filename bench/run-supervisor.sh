#!/usr/bin/env bash
# Child processes (and whole checks through readAndExecute) through the supervisor against the bare posix_spawn loop (same program,
# interleaved repetitions, medians), the worker's CPU per `/bin/true` check with and without a
# cgroup of its own (the cost of containment; needs a writable cgroup v2 subtree, so root), then
# 5,000 `sleep 30` at once.
# Usage: bench/run-supervisor.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
bin="$build/bench/supervisor_bench"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Thousands of children need three descriptors each: lift the soft limit to the hard one.
ulimit -Sn "$(ulimit -Hn)"

"$bin" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=1 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
rate = {}
cpu = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median" and "items_per_second" in b:
        rate[b["run_name"]] = b["items_per_second"]
        cpu[b["run_name"]] = b["cpu_time"] / 1000.0  # ns -> us per check
for name in sorted(rate):
    print(f"{name:45s} {rate[name]:8.1f} /s")
pairs = [("true", "BM_Supervisor/true/real_time", "BM_Bare/true/real_time"),
         ("shell", "BM_Supervisor/shell/real_time", "BM_Bare/shell/real_time"),
         ("readAndExecute /bin/true", "BM_ReadAndExecute/real_time", "BM_Bare/true/real_time"),
         ("true, 2 threads", "BM_Supervisor/true/real_time/threads:2",
          "BM_Bare/true/real_time/threads:2")]
for label, ours, bare in pairs:
    print(f"ratio supervisor/bare ({label}): {rate[ours] / rate[bare]:.2f}  (target >= 0.9)")
print(f"shell/direct through the supervisor: "
      f"{rate['BM_Supervisor/shell/real_time'] / rate['BM_Supervisor/true/real_time']:.2f}")
plain = "BM_Check/plain/process_time/real_time"
contained = "BM_Check/contained/process_time/real_time"
if plain in cpu and contained in cpu:
    print(f"worker CPU per /bin/true check: {cpu[plain]:.1f} us in a process group, "
          f"{cpu[contained]:.1f} us in a cgroup of its own")
    print(f"cost of containment: {cpu[contained] - cpu[plain]:.1f} us of the worker's CPU "
          f"per check  (target <= 50)")
else:
    print("cost of containment: not measured (no writable cgroup v2 subtree)")
PY

"$bin" --mass 5000 300
