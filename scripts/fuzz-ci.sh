#!/usr/bin/env bash
# A short fuzzing run for CI: builds the libFuzzer targets and shares about
# 60 seconds of fuzzing among them, starting from the checked-in seeds. A
# crash, a sanitizer report or a hang fails the run. fuzz/build.sh --run
# fuzzes for longer.
#   scripts/fuzz-ci.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
# Fuzzing that cannot run is a failure, never a quiet skip: scripts/deps.sh
# installs clang and libFuzzer.
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-ci: clang++ is not installed: run scripts/deps.sh" >&2
  exit 1
fi
fuzz/build.sh --run-total "${1:-60}"
