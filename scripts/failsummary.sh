#!/usr/bin/env bash
# Prints, for each build folder named, the tests its last ctest run failed
# and the end of each one's output, so that the last lines of a long test
# run say what failed. Prints nothing for a run without failures.
# Usage: scripts/failsummary.sh build/default build/asan ...
set -uo pipefail
cd "$(dirname "$0")/.."
for dir in "$@"; do
  failed=$dir/Testing/Temporary/LastTestsFailed.log
  log=$dir/Testing/Temporary/LastTest.log
  [ -s "$failed" ] || continue
  echo "=== failed in $dir:"
  sed 's/^[0-9]*:/  /' "$failed"
  [ -f "$log" ] || continue
  while IFS=: read -r _ name; do
    echo "--- $name (end of its output)"
    awk -v t="Testing: $name" -v e="\"$name\" end time:" '
      index($0, t) && substr($0, length($0) - length(t) + 1) == t { on = 1; n = 0; next }
      on && index($0, e) == 1 { on = 0 }
      on { buf[n++ % 40] = $0 }
      END { }
      !on && n { for (i = (n > 40 ? n - 40 : 0); i < n; ++i) print buf[i % 40]; n = 0 }
    ' "$log"
  done < "$failed"
done
