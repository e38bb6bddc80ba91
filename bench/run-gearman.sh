#!/usr/bin/env bash
# Gearman library throughput against bare protocol loops, side by side against one gearmand
# started here with its defaults (on 127.0.0.1 at a free port). Prints, per test, the median
# over the alternating rounds of ours / bare.
set -euo pipefail
build=${1:-build}
bin="$build/bench/gearman_bench"
[ -x "$bin" ] || { echo "run-gearman: $bin not built" >&2; exit 1; }
tmp=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
gearmand --listen=127.0.0.1 --port="$port" --log-file="$tmp/gearmand.log" --pid-file="$tmp/gearmand.pid" &
gpid=$!
trap 'kill $gpid 2>/dev/null; wait $gpid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
GEARMAN_BENCH_PORT=$port "$bin" --benchmark_format=json --benchmark_out="$tmp/out.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$tmp/out.json" <<'PY'
import json, statistics, sys, collections
rates = collections.defaultdict(dict)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name, rnd = b["name"].split("/round:")
    if "items_per_second" in b:
        rates[name][rnd.split("/")[0]] = b["items_per_second"]
for test, conns in (("submit", 1), ("submit10", 10), ("work", 1)):
    ours, bare = rates[test + "/ours"], rates[test + "/bare"]
    pairs = [ours[r] / bare[r] for r in ours if r in bare]
    print(f"{test:9s} ours {statistics.median(ours.values()):8.0f}/s  "
          f"bare {statistics.median(bare.values()):8.0f}/s  "
          f"ratio {statistics.median(pairs):.2f} (median of {len(pairs)} side-by-side rounds, "
          f"{conns} connection{'s' if conns > 1 else ''})")
PY
