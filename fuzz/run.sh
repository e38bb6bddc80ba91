#!/usr/bin/env bash
# Runs libFuzzer targets of a fuzz build (`make fuzz`) from their seed corpus for a while and
# reports, per target, the executions and the covered edges (libFuzzer's "cov", counted over
# every instrumented library) with the features and corpus size it reached. New inputs go to a
# scratch corpus; crashes are written to the current directory as crash-* files.
# Usage: fuzz/run.sh [BUILD_DIR [SECONDS [TARGET...]]]   (defaults: build-fuzz, 60, all)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "$t: not built in $build" >&2
    status=1
    continue
  fi
  mkdir -p "$work/$t"
  log="$work/$t.log"
  rc=0
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    "$work/$t" "$here/corpus/$t" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-24s %12s executions  %6s edges  %7s features  %5s inputs in corpus  %ss%s\n' \
    "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$seconds" \
    "$([ $rc -ne 0 ] && echo "  FAILED (exit $rc, see below)")"
  if [ $rc -ne 0 ]; then
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
