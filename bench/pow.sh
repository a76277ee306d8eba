#!/usr/bin/env bash
# Proof-of-work figures: bench/pow.mjs does the work (see its header). Builds
# nothing: measures build/pow_bench, or the binary POW_BENCH names.
#   bench/pow.sh [--rounds N] [--quick] [--json] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/pow.mjs "$@"
