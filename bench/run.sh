#!/usr/bin/env bash
# Whole-process benchmarks of larkpost-mcp: start-up against the official
# TypeScript SDK (bench/startup.mjs) and the delivery-to-code latency of
# wait_for_code on loopback (bench/code_latency.mjs). Builds nothing: set
# LARKPOST_BINARY to measure a binary other than build/larkpost-mcp.
#   bench/run.sh [--quick] [--json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

rounds=30
json=0
for arg in "$@"; do
  case "$arg" in
    --quick) rounds=10 ;;
    --json) json=1 ;;
    *) echo "usage: bench/run.sh [--quick] [--json]" >&2; exit 2 ;;
  esac
done

bin=${LARKPOST_BINARY:-$root/build/larkpost-mcp}
if [ ! -x "$bin" ]; then
  echo "run.sh: no binary at $bin; build it (ninja -C build larkpost-mcp) or set LARKPOST_BINARY" >&2
  exit 1
fi
export LARKPOST_BINARY=$bin

cd "$root"
if [ "$json" = 1 ]; then
  startup=$(node bench/startup.mjs --rounds "$rounds" --json)
  latency=$(node bench/code_latency.mjs --rounds "$rounds" --json)
  printf '{"startup": %s,\n"code_latency": %s}\n' "$startup" "$latency"
else
  node bench/startup.mjs --rounds "$rounds"
  echo
  node bench/code_latency.mjs --rounds "$rounds"
fi
