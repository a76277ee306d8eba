#!/usr/bin/env bash
# Every test: unit tests (Release with g++, and ASan+UBSan builds), the
# concurrent ones also under ThreadSanitizer, then the end-to-end tests that
# drive the real Release binary with the official MCP client against the
# local sandbox services. The Debian package made from the Release build is
# unpacked and its programs run. The fuzzing build is clang's: it builds the
# two programs as well as the fuzz targets, warnings as errors, so it also
# catches what only clang warns about, without a fourth build of the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "== shell pipelines"
node scripts/lint-pipes.mjs
echo "== programs the scripts run"
node scripts/lint-commands.mjs
echo "== includes point down the layers"
node scripts/lint-layers.mjs
scripts/build.sh release
scripts/build.sh asan
fuzz/build.sh
scripts/build.sh tsan

jobs=$(nproc)
echo "== unit tests (release)"
ctest --test-dir build --output-on-failure -j"$jobs"
echo "== Debian package"
scripts/package-check.sh build
echo "== unit tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
echo "== concurrent unit tests (ThreadSanitizer)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L concurrent --output-on-failure -j"$jobs"
echo "== end-to-end tests"
LARKPOST_BINARY="$PWD/build/larkpost-mcp" node --test --test-concurrency=2 tests/e2e/ tests/sandbox/ tests/bench/ tests/scripts/
echo "== fuzzing (short run)"
scripts/fuzz-ci.sh
