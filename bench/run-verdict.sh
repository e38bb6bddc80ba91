#!/usr/bin/env bash
# Plugin toolkit benchmarks: each of ours next to its bare baseline in the same run,
# interleaved; prints the ratio of the medians (ours / baseline, lower is better).
set -eu
build=${1:-build}
bin="$build/verdict/verdict_bench"
[ -x "$bin" ] || { echo "run-verdict: $bin not built" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
for name, t in median.items():
    if "_Baseline_" in name:
        continue
    base = [b for b in median if b.startswith(name + "_Baseline_")]
    for b in base:
        print(f"{name}: {t:.3f} vs {b}: {median[b]:.3f} -> ratio {t / median[b]:.2f}")
PY
