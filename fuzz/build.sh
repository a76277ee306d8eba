#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz/, with
# the two programs (the test command's clang build: warnings as errors), and,
# with --run SECONDS, runs each for that long (default 600); --run-total
# SECONDS shares that time among the targets (the short run of CI). A target
# fuzz/NAME_fuzz.cpp starts from fuzz/seeds/NAME/ and uses fuzz/NAME.dict
# where there is one; a run in which a target loaded no seed fails, since it
# would fuzz from nothing while seeming to start from the tree's seeds. Each
# target's output goes to build-fuzz/NAME.log as well.
# The targets and the libraries each one links are listed in CMakeLists.txt.
#   fuzz/build.sh [--run SECONDS | --run-total SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
flags=(-DLARKPOST_FUZZ=ON -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF -DLARKPOST_WERROR=ON
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g")
if command -v ccache >/dev/null 2>&1; then flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
CXX=clang++ CC=clang cmake -S . -B "$out" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$out" fuzz_targets larkpost-mcp larkpost
mapfile -t targets < <(for f in fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
case ${1:-} in
  --run) seconds=${2:-600} ;;
  --run-total) seconds=$(( ${2:-60} / ${#targets[@]} )); (( seconds > 0 )) || seconds=1 ;;
  *) exit 0 ;;
esac
summary=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  seeds=fuzz/seeds/$name
  [[ -d $seeds ]] || { echo "fuzz: $target has no seeds: add inputs to $seeds/" >&2; exit 1; }
  mkdir -p "$out/corpus-$target"
  opts=(-max_total_time="$seconds" -max_len=65536 -timeout=20)
  dict=none
  if [[ -f fuzz/$name.dict ]]; then opts+=(-dict="fuzz/$name.dict"); dict=fuzz/$name.dict; fi
  log=$out/$name.log
  # tee reads to the end, so the fuzzer's status is the pipeline's.
  "$out/$target" "${opts[@]}" "$out/corpus-$target" "$seeds" 2>&1 | tee "$log"
  # libFuzzer: "INFO:        7 files found in fuzz/seeds/NAME"
  loaded=$(sed -n "s|^INFO: *\([0-9][0-9]*\) files found in $seeds\$|\1|p" "$log")
  if [[ -z $loaded || $loaded == 0 ]]; then
    echo "fuzz: $target loaded no seed from $seeds (see $log)" >&2
    exit 1
  fi
  entries=$(sed -n 's/^Dictionary: \([0-9][0-9]*\) entries$/\1/p' "$log")
  [[ $dict == none || -n $entries ]] || { echo "fuzz: $target did not load $dict (see $log)" >&2; exit 1; }
  summary+=("$target: $loaded seeds from $seeds, dictionary $dict${entries:+ ($entries entries)}")
done
printf 'fuzz: %s\n' "${summary[@]}"
