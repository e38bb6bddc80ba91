#!/bin/sh
# The manual pages render with scdoc (as `make install` builds them), and skyprobe(1) names
# every mode and every flag that skyprobe's own help lists. (tessel_worker(8) is checked against
# the settings table by the worker's unit tests.) Skipped (77) without scdoc.
# Usage: manpages_test.sh <source dir> <skyprobe binary>
set -eu
command -v scdoc >/dev/null 2>&1 || exit 77
src=$1
sky=$2
fail=0
for page in "$src"/man/*.scd; do
  if ! scdoc <"$page" >/dev/null; then
    echo "$page does not render"
    fail=1
  fi
done
page="$src/man/skyprobe.1.scd"
for mode in ping query targets_health alert health; do
  grep -q "^\*$mode\*" "$page" || { echo "skyprobe(1) lacks the mode $mode"; fail=1; }
  for flag in $("$sky" mode "$mode" --help | sed -n 's/^ *\(--*[a-z][-a-z]*\) .*/\1/p'); do
    [ "$flag" = "--help" ] && continue
    grep -q -- "\*$flag\*" "$page" || { echo "skyprobe(1) lacks $flag of mode $mode"; fail=1; }
  done
done
for flag in $("$sky" --help | sed -n 's/^ *\(-[a-z]\) value.*/\1/p'); do
  grep -q -- "\*$flag\*" "$page" || { echo "skyprobe(1) lacks the global flag $flag"; fail=1; }
done
exit $fail
