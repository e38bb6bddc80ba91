#!/usr/bin/env bash
# Whole-process cost of the skyprobe plugin against curl fetching the same URL:
#  1. `skyprobe mode query` against a local Prometheus over http (target: at most 0.5x curl);
#  2. a 100,000-sample vector answer from a fake server, judged and printed (target: at most 1.5x curl
#     downloading it to /dev/null), sent with its length and, as Prometheus sends it, chunked.
# Both commands run in alternating hyperfine rounds; the ratio is of the mean times over all
# rounds, beside that of the CPU time (user + system) the two spend; the machine's load average
# says how shared the CPUs were.
# Usage: run-skyprobe.sh <build dir>. Needs hyperfine, curl, prometheus, python3.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
skyprobe=$build/skyprobe/skyprobe
fake=$build/bench/skyprobe_fake_server
rounds=${SKYPROBE_BENCH_ROUNDS:-6}
runs=${SKYPROBE_BENCH_RUNS:-40}
bigRuns=${SKYPROBE_BENCH_BIG_RUNS:-5}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

pport=$(freeport)
cat >"$tmp/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: prometheus
    static_configs:
      - targets: ['127.0.0.1:$pport']
YML
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$pport" --log.level=warn >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
fport=$(freeport)
"$fake" "$fport" 100000 2>"$tmp/fake.log" &
pids+=($!)
# The same answer in one chunk, as Prometheus sends a large answer.
cport=$(freeport)
"$fake" "$cport" 100000 chunked 2>"$tmp/fake-chunked.log" &
pids+=($!)

queryUrl="http://127.0.0.1:$pport/api/v1/query?query=up"
for _ in $(seq 1 600); do
  if curl -sf "$queryUrl" 2>/dev/null | grep -q '"job":"prometheus"'; then break; fi
  sleep 0.1
done
for port in "$fport" "$cport"; do
  for _ in $(seq 1 600); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    sleep 0.1
  done
done

echo "skyprobe shared libraries (ldd):"
ldd "$skyprobe" | sed 's/^/  /'
echo "dynamic loader statistics of one run:"
LD_DEBUG=statistics "$skyprobe" mode query --address "http://127.0.0.1:$pport" -q up 2>&1 >/dev/null |
  grep -E 'total startup time|relocations|objects' | sed 's/^ *[0-9]*: */  /'
echo "check lines:"
"$skyprobe" mode query --address "http://127.0.0.1:$pport" -q up | head -c 300; echo
"$skyprobe" -f 0 mode query --address "http://127.0.0.1:$fport" -q big | head -c 200; echo " ..."

# Runs two commands in alternating order, `rounds` times, and prints both means and the ratio.
compare() {
  local name=$1 runsPer=$2 a=$3 b=$4
  local files=()
  for r in $(seq 1 "$rounds"); do
    local f="$tmp/$name-$r.json"
    if (( r % 2 )); then
      hyperfine -N --warmup 3 --runs "$runsPer" --export-json "$f" -n plugin "$a" -n curl "$b" >/dev/null
    else
      hyperfine -N --warmup 3 --runs "$runsPer" --export-json "$f" -n curl "$b" -n plugin "$a" >/dev/null
    fi
    files+=("$f")
  done
  python3 - "$name" "${files[@]}" <<'PY'
import json, os, statistics, sys
name, files = sys.argv[1], sys.argv[2:]
times = {"plugin": [], "curl": []}
cpu = {"plugin": [], "curl": []}  # (user + system mean, runs) of each round
for f in files:
    for r in json.load(open(f))["results"]:
        times[r["command"]] += r["times"]
        cpu[r["command"]].append((r["user"] + r["system"], len(r["times"])))
p, c = statistics.mean(times["plugin"]), statistics.mean(times["curl"])
pm, cm = statistics.median(times["plugin"]), statistics.median(times["curl"])
pc, cc = (sum(t * n for t, n in cpu[k]) / sum(n for _, n in cpu[k]) for k in ("plugin", "curl"))
print(f"{name}: plugin {p*1000:.2f} ms, curl {c*1000:.2f} ms (means of {len(times['plugin'])} runs each); "
      f"ratio {p/c:.3f} (medians: {pm/cm:.3f}); CPU (user+sys) plugin {pc*1000:.2f} ms, "
      f"curl {cc*1000:.2f} ms, ratio {pc/cc:.3f}; load average {os.getloadavg()[0]:.2f}")
PY
}

compare "query-vs-curl" "$runs" \
  "$skyprobe mode query --address http://127.0.0.1:$pport -q up" \
  "curl -s -o /dev/null $queryUrl"
compare "100k-vector-vs-curl" "$bigRuns" \
  "$skyprobe -f 0 mode query --address http://127.0.0.1:$fport -q big" \
  "curl -s -o /dev/null http://127.0.0.1:$fport/api/v1/query?query=big"
compare "100k-vector-chunked-vs-curl" "$bigRuns" \
  "$skyprobe -f 0 mode query --address http://127.0.0.1:$cport -q big" \
  "curl -s -o /dev/null http://127.0.0.1:$cport/api/v1/query?query=big"
