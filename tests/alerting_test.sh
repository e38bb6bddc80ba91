#!/usr/bin/env bash
# What ships for the operator beside the worker: the alerting rules as Prometheus reads them,
# each rule raised (and kept quiet) by promtool's rule tests, and the Grafana dashboard as valid
# JSON whose every query Prometheus can parse.
# Usage: tests/alerting_test.sh SOURCE_DIR
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
rules=$src/etc/tessel_worker.rules.yml
dashboard=$src/etc/tessel_worker.dashboard.json
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

promtool check rules "$rules" || status=1
(cd "$src/tests/alerting" && promtool test rules tessel_worker.rules.test.yml) || status=1

# Every alert has cases in the rule tests.
for alert in $(sed -n 's/^ *- alert: *//p' "$rules"); do
  if ! grep -q "alertname: $alert\$" "$src/tests/alerting/tessel_worker.rules.test.yml"; then
    echo "alert $alert has no rule test"
    status=1
  fi
done

# The dashboard's queries, with Grafana's variables filled in, as recording rules.
python3 - "$dashboard" >"$tmp/dashboard.rules.yml" <<'PY' || status=1
import json, sys
dash = json.load(open(sys.argv[1]))
exprs = []
def walk(panels):
    for p in panels:
        walk(p.get("panels", []))
        for t in p.get("targets", []):
            exprs.append(t["expr"])
walk(dash["panels"])
if len(exprs) < 10:
    sys.exit("the dashboard has only %d queries" % len(exprs))
print("groups:\n  - name: dashboard\n    rules:")
for i, e in enumerate(exprs):
    e = e.replace("$__rate_interval", "5m").replace("$instance", ".*").replace("$job", "tessel_worker")
    print("      - record: dashboard:query_%d\n        expr: %s" % (i, json.dumps(e)))
PY
promtool check rules "$tmp/dashboard.rules.yml" >/dev/null || {
  echo "the dashboard holds a query Prometheus cannot parse"
  promtool check rules "$tmp/dashboard.rules.yml" || true
  status=1
}
exit $status
