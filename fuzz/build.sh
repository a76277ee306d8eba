#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz/ and,
# with --run SECONDS, runs each for that long (default 600); --run-total
# SECONDS shares that time among the targets (the short run of CI). A run
# starts from fuzz/seeds/<target>/ and uses fuzz/<target>.dict where present.
# The targets and the libraries each one links are listed in CMakeLists.txt.
#   fuzz/build.sh [--run SECONDS | --run-total SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
flags=(-DLARKPOST_FUZZ=ON -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF -DLARKPOST_WERROR=ON
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g")
if command -v ccache >/dev/null 2>&1; then flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
CXX=clang++ CC=clang cmake -S . -B "$out" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$out" fuzz_targets
mapfile -t targets < <(for f in fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
case ${1:-} in
  --run) seconds=${2:-600} ;;
  --run-total) seconds=$(( ${2:-60} / ${#targets[@]} )); (( seconds > 0 )) || seconds=1 ;;
  *) exit 0 ;;
esac
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus-$target"
  opts=(-max_total_time="$seconds" -max_len=65536 -timeout=20)
  [[ -f fuzz/$target.dict ]] && opts+=(-dict="fuzz/$target.dict")
  seeds=()
  [[ -d fuzz/seeds/$target ]] && seeds=("fuzz/seeds/$target")
  "$out/$target" "${opts[@]}" "$out/corpus-$target" "${seeds[@]}"
done
