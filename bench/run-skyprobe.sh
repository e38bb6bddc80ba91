#!/usr/bin/env bash
# Whole-process cost of the skyprobe plugin against curl fetching the same URL:
#  1. `skyprobe mode query` against a local Prometheus over http (target: at most 0.5x curl);
#  2. a 100,000-sample vector answer from a fake server, judged and printed (target: at most 1.5x curl
#     downloading it to /dev/null), sent with its length and, as Prometheus sends it, chunked;
#  3. that answer decoded from memory by the plugin's reader and by the general decoder, and the
#     cost of fresh memory for its printed performance data;
#  4. the peak memory (maximum resident set, /usr/bin/time -v) of the large query and of
#     `targets_health` on a 400,000-target answer (about 170 MB, under the 256 MiB body limit),
#     beside curl downloading the same answers.
# Both commands run in alternating hyperfine rounds; the ratio is of the mean times over all
# rounds, beside that of the CPU time (user + system) the two spend; the machine's load average
# says how shared the CPUs were.
# With a second build directory, its plugin runs in the same rounds as "baseline", so that a
# change is measured side by side with the code before it.
# Usage: run-skyprobe.sh <build dir> [<baseline build dir>]. Needs hyperfine, curl, prometheus,
# python3.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
skyprobe=$build/skyprobe/skyprobe
baseline=""
if [[ -n "${2:-}" ]]; then baseline=$(cd "$2" && pwd)/skyprobe/skyprobe; fi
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
# A large targets list.
tport=$(freeport)
"$fake" "$tport" 400000 targets 2>"$tmp/fake-targets.log" &
pids+=($!)

queryUrl="http://127.0.0.1:$pport/api/v1/query?query=up"
for _ in $(seq 1 600); do
  if curl -sf "$queryUrl" 2>/dev/null | grep -q '"job":"prometheus"'; then break; fi
  sleep 0.1
done
for port in "$fport" "$cport" "$tport"; do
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

# Runs the commands in alternating order, `rounds` times, and prints the means and the ratios
# to curl. `a` is the plugin's command line; the baseline's is the same with its binary.
compare() {
  local name=$1 runsPer=$2 a=$3 b=$4
  local files=()
  local cmds=(-n plugin "$a" -n curl "$b")
  if [[ -n "$baseline" ]]; then cmds+=(-n baseline "${a/#$skyprobe/$baseline}"); fi
  for r in $(seq 1 "$rounds"); do
    local f="$tmp/$name-$r.json"
    if (( r % 2 )); then
      hyperfine -N --warmup 3 --runs "$runsPer" --export-json "$f" "${cmds[@]}" >/dev/null
    else
      local reversed=()
      for ((i = ${#cmds[@]} - 3; i >= 0; i -= 3)); do reversed+=("${cmds[@]:i:3}"); done
      hyperfine -N --warmup 3 --runs "$runsPer" --export-json "$f" "${reversed[@]}" >/dev/null
    fi
    files+=("$f")
  done
  python3 - "$name" "${files[@]}" <<'PY'
import json, os, statistics, sys
name, files = sys.argv[1], sys.argv[2:]
times, cpu = {}, {}  # cpu: (user + system mean, runs) of each round
for f in files:
    for r in json.load(open(f))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
        cpu.setdefault(r["command"], []).append((r["user"] + r["system"], len(r["times"])))
mean = {k: statistics.mean(v) for k, v in times.items()}
median = {k: statistics.median(v) for k, v in times.items()}
cpuMean = {k: sum(t * n for t, n in v) / sum(n for _, n in v) for k, v in cpu.items()}
c, cc = mean["curl"], cpuMean["curl"]
print(f"{name}: curl {c*1000:.2f} ms, CPU (user+sys) {cc*1000:.2f} ms "
      f"(means of {len(times['curl'])} runs); load average {os.getloadavg()[0]:.2f}")
for k in ("plugin", "baseline"):
    if k in mean:
        print(f"  {k}: {mean[k]*1000:.2f} ms, ratio {mean[k]/c:.3f} (medians: "
              f"{median[k]/median['curl']:.3f}); CPU {cpuMean[k]*1000:.2f} ms, ratio {cpuMean[k]/cc:.3f}")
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

# What the large answer costs before any judging, from memory: the plugin's reader beside the
# general decoder (simdjson on-demand) reaching the same values, and fresh memory for the
# printed performance data beside memory already in use (the kernel zeroes every fresh page).
# CPU time medians of interleaved repetitions.
parse=$build/bench/skyprobe_parse_bench
"$parse" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$tmp/parse.csv"
median() { awk -F, -v n="\"$1_median\"" '$1 == n { print $4 }' "$tmp/parse.csv"; }
awk -v a="$(median BM_DecodeVector)" -v b="$(median BM_DecodeVector_Baseline_Simdjson)" 'BEGIN {
  printf "100k-vector decoded from memory: plugin reader %.2f ms CPU, general decoder (simdjson on-demand) %.2f ms, ratio %.2f\n", a, b, a / b }'
awk -v a="$(median BM_FreshOutputMemory)" -v b="$(median BM_FreshOutputMemory_Baseline_Reused)" 'BEGIN {
  printf "its printed performance data (17.4 MB) written into fresh memory %.2f ms CPU, into memory in use %.2f ms, ratio %.2f\n", a, b, a / b }'

# Peak memory: the maximum resident set of each command, median of three runs.
peak() {
  local runs=()
  for _ in 1 2 3; do
    runs+=("$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $6 }')")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
report() {
  local name=$1 address=$2 path=$3
  shift 3
  local line="peak memory, $name: plugin $(( $(peak "$skyprobe" -f 0 "$@" --address "$address") / 1024 )) MiB"
  if [[ -n "$baseline" ]]; then
    line+=", baseline $(( $(peak "$baseline" -f 0 "$@" --address "$address") / 1024 )) MiB"
  fi
  line+=", curl $(( $(peak curl -s -o /dev/null "$address$path") / 1024 )) MiB"
  echo "$line"
}
echo "targets answer: $(curl -s "http://127.0.0.1:$tport/" | wc -c) bytes"
compare "400k-targets-vs-curl" "$bigRuns" \
  "$skyprobe mode targets_health --address http://127.0.0.1:$tport" \
  "curl -s -o /dev/null http://127.0.0.1:$tport/api/v1/targets"
report "100k-vector query" "http://127.0.0.1:$fport" "/api/v1/query?query=big" mode query -q big
report "400k targets_health" "http://127.0.0.1:$tport" "/api/v1/targets" mode targets_health
