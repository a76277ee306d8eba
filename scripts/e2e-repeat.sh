#!/usr/bin/env bash
# Runs the end-to-end suite N times (default 20) against build/larkpost-mcp
# and counts the runs that failed, with the load average at each run: a check
# for tests that pass or fail on timing. Run it while other work loads the
# machine (a build, say). Logs go to ${TMPDIR:-/tmp}/e2e-repeat.N.log.
#   scripts/e2e-repeat.sh [N]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
failed=0
for i in $(seq 1 "$runs"); do
  log=${TMPDIR:-/tmp}/e2e-repeat.$i.log
  if LARKPOST_BINARY="$PWD/build/larkpost-mcp" node --test --test-concurrency=2 tests/e2e/ >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  echo "run $i: $result ($(grep -E '^# (pass|fail) ' "$log" | tr '\n' ' ')) load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "$((runs - failed)) of $runs runs passed"
((failed == 0))
