#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|asan|clang|tsan] [TARGET...]
#   release  build/        Release, g++ (unless CXX says otherwise), everything
#   asan     build-asan/   Debug with ASan+UBSan, no benchmarks
#   clang    build-clang/  Release with clang, the program and its libraries
#                          only: clang's warnings differ from g++'s
#   tsan     build-tsan/   RelWithDebInfo with ThreadSanitizer, only the test
#                          binaries labelled concurrent (ctest -L concurrent)
# All four treat warnings as errors; a plain cmake build does not. Each asks
# for its tests and benchmarks by name, so a missing GoogleTest fails the
# configuration instead of leaving the tests out without a word. Targets
# named after the kind are built instead of the whole configuration (the
# demo builds only the two programs).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
targets=()
case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release -DLARKPOST_TESTS=ON -DLARKPOST_BENCH=ON); export CXX=${CXX:-g++} CC=${CC:-gcc} ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DLARKPOST_SANITIZE=ON -DLARKPOST_TESTS=ON -DLARKPOST_BENCH=OFF) ;;
  clang)
    dir=build-clang; flags=(-DCMAKE_BUILD_TYPE=Release -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF)
    export CXX=clang++ CC=clang ;;
  tsan)
    dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKPOST_TSAN=ON -DLARKPOST_TESTS=ON -DLARKPOST_BENCH=OFF)
    targets=(concurrent_tests) ;;
  *) echo "usage: $0 [release|asan|clang|tsan]" >&2; exit 2 ;;
esac
flags+=(-DLARKPOST_WERROR=ON)
# A compiler cache, where one is installed, makes rebuilds in several work trees cheap.
if command -v ccache >/dev/null 2>&1; then flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
(($# == 0)) || targets=("$@")
echo "build: $dir/ ($kind${targets[*]:+: ${targets[*]}})"
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"
