#!/usr/bin/env bash
# A short fuzzing run for CI: builds the libFuzzer targets and shares about
# 60 seconds of fuzzing among them, starting from the checked-in seeds. A
# crash, a sanitizer report or a hang fails the run. fuzz/build.sh --run
# fuzzes for longer.
#   scripts/fuzz-ci.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-ci: skipped, clang++ is not installed" >&2
  exit 0
fi
fuzz/build.sh --run-total "${1:-60}"
