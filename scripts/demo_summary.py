#!/usr/bin/env python3
# What the worker's metrics tell an operator: a few lines from the worker's /metrics and the
# demo's Prometheus (its quantiles and its alerting rules).
# Usage: scripts/demo_summary.py WORK_DIR RESULTS_RECEIVED (reads metrics.txt, rules.json, p50.json, p99.json
# and wait99.json from WORK_DIR)
import json
import re
import sys

work, received = sys.argv[1], int(sys.argv[2])
samples = {}
for line in open(work + "/metrics.txt"):
    if line.startswith("tesselworker_"):
        name, value = line.rsplit(" ", 1)
        samples[name] = float(value)


def series(prefix):
    out = {}
    for name, v in samples.items():
        m = re.fullmatch(re.escape(prefix) + r"\{(.*)\}", name)
        if m:
            out[tuple(re.findall(r'(\w+)="([^"]*)"', m.group(1)))] = v
    return out


def total(prefix):
    return int(sum(series(prefix).values()))


def quantile(name):
    r = json.load(open(work + "/" + name))["data"]["result"]
    return float(r[0]["value"][1]) if r else float("nan")


up = series("tesselworker_jobserver_up")
print("job servers     " + ", ".join(
    "%s %s%s" % (dict(k)["server"], "up" if v == 1 else "DOWN",
                 " (duplicate)" if dict(k)["role"] == "dup" else "")
    for k, v in sorted(up.items())))
done = series("tesselworker_tasks_completed_total")
print("checks run      %d (%s); %d in a problem state, %d timed out" % (
    total("tesselworker_tasks_completed_total"),
    ", ".join("%s %d" % (dict(k)["type"], v) for k, v in sorted(done.items(), key=lambda kv: -kv[1])),
    total("tesselworker_tasks_errors_total"), total("tesselworker_check_timeouts_total")))
sent = samples.get("tesselworker_results_sent_total")
print("results sent    %s (%d arrived on the result queue)" % (
    "%d" % sent if sent is not None else "-", received))
print("check duration  p50 %.3f s, p99 %.3f s; job wait p99 %.3f s" % (
    quantile("p50.json"), quantile("p99.json"), quantile("wait99.json")))
rules = [r for g in json.load(open(work + "/rules.json"))["data"]["groups"]
         if g["name"] == "tessel_worker" for r in g["rules"]]
active = [r for r in rules if r["state"] != "inactive"]
print("alert rules     %d from etc/tessel_worker.rules.yml, %d of them not inactive" % (
    len(rules), len(active)))
for r in active or rules[:1]:
    # An active rule's alerts carry their annotations filled in.
    alerts = r.get("alerts") or [{}]
    summary = alerts[0].get("annotations", {}).get("summary", "")
    print("  %-24s %-8s %s" % (r["name"], r["state"], " ".join(summary.split())))
