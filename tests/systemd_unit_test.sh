#!/bin/sh
# The systemd unit passes `systemd-analyze verify` without a single remark (unknown keys, bad
# values and missing commands are reported but do not fail the command). The program path is
# pointed at the build, which need not be installed. Skipped (77) without systemd-analyze.
# Usage: systemd_unit_test.sh <unit file> <tessel_worker binary>
set -eu
command -v systemd-analyze >/dev/null 2>&1 || exit 77
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#/usr/local/bin/tessel_worker#$2#" "$1" >"$dir/tessel_worker.service"
out=$(cd "$dir" && systemd-analyze verify ./tessel_worker.service 2>&1) || true
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
