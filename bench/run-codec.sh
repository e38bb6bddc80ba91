#!/usr/bin/env bash
# Payload codec: decoding a typical encrypted job payload and encoding a typical answer, each
# beside a bare OpenSSL loop over the same bytes (the floor). Prints ns per operation and the
# ratio ours/floor. Figures are CPU time per operation: on a shared machine the wall time
# mostly measures the other processes. Usage: run-codec.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
bin="$build/bench/codec_bench"
[ -x "$bin" ] || { echo "run-codec: $bin not built" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Interleaved repetitions so that ours and the floor see the same machine load.
"$bin" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_format=csv 2>/dev/null >"$out"
median() { awk -F, -v n="\"$1_median\"" '$1 == n { print $4 }' "$out"; }
for op in DecodePayload CreateAnswer; do
  ours=$(median "BM_$op")
  floor=$(median "BM_Baseline$op")
  awk -v op="$op" -v o="$ours" -v f="$floor" \
    'BEGIN { printf "%-14s %8.0f CPU ns/op   bare OpenSSL %6.0f CPU ns/op   ratio %.2f   (limit 5000 ns)\n", op, o, f, o / f }'
done
