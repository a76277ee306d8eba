#!/usr/bin/env bash
# Proof-of-work figures: bench/pow.mjs does the work (see its header). Builds
# nothing: measures build/pow_bench, or the binary POW_BENCH names (or the
# first argument, when it is a path).
#   bench/pow.sh [path/to/pow_bench] [--rounds N] [--quick] [--json] [--seconds S]
set -euo pipefail
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  POW_BENCH=$(realpath "$1")
  export POW_BENCH
  shift
fi
cd "$(dirname "$0")/.."
exec node bench/pow.mjs "$@"
