#!/usr/bin/env bash
# The worker's folders are layers (tessel-worker/README.md): a file includes headers of its own
# layer and of lower ones only, and the test helpers of testing/ only from tests.
set -u
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers=(base config metrics supervisor job results pool process cmd)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && echo "$i" && return; done
  echo -1
}
status=0
cd "$src" || exit 1
while IFS= read -r file; do
  layer=${file#tessel-worker/}
  layer=${layer%%/*}
  while IFS=: read -r line target; do
    if [ "$target" = testing ]; then
      case $file in *_test.cc | tessel-worker/testing/*) continue ;; esac
      echo "$file:$line: only tests include tessel-worker/testing/"
      status=1
      continue
    fi
    [ "$layer" = testing ] && continue
    if [ "$(rank "$target")" -lt 0 ] || [ "$(rank "$target")" -gt "$(rank "$layer")" ]; then
      echo "$file:$line: $layer includes tessel-worker/$target/, a layer above it"
      status=1
    fi
  done < <(grep -n -o '^#include "tessel-worker/[a-z_]*/' "$file" | sed 's#:\#include "tessel-worker/#:#; s#/$##')
done < <(find tessel-worker -name '*.h' -o -name '*.cc' | sort)
[ $status -eq 0 ] && echo "layers: ok"
exit $status
