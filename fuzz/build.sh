#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz/ and,
# with --run SECONDS, runs each for that long (default 600); --run-total
# SECONDS shares that time among the targets (the short run of CI). A run
# starts from fuzz/seeds/<target>/ and uses fuzz/<target>.dict where present.
#   fuzz/build.sh [--run SECONDS | --run-total SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  $(pkg-config --cflags libsecp256k1 libsodium))
libs=($(pkg-config --libs libsecp256k1 libsodium) -lcrypto -ldl -lpthread)
common=(internal/base/*.cpp internal/json/*.cpp internal/nostr/*.cpp)
declare -A extra=(
  [tool_arguments_fuzz]="internal/mcp/validate.cpp"
  [service_answer_fuzz]="internal/auth/*.cpp internal/seal/*.cpp internal/http/*.cpp client/*.cpp"
  [sealed_text_fuzz]="internal/seal/*.cpp"
  [stdin_line_fuzz]="internal/mcp/*.cpp"
)
# Each source is compiled once, on every core, then each target links the
# objects it needs: the targets share most of the tree.
declare -A sources=()
for f in "${common[@]}"; do sources[$f]=1; done
for target in "${!extra[@]}"; do
  # shellcheck disable=SC2086
  for f in fuzz/$target.cpp ${extra[$target]}; do sources[$f]=1; done
done
objects() { local f; for f in "$@"; do printf '%s\n' "$out/obj/${f%.cpp}.o"; done; }
printf '%s\n' "${!sources[@]}" | xargs -P "$(nproc)" -I{} bash -c '
  src={}; obj="$0/obj/${src%.cpp}.o"; mkdir -p "$(dirname "$obj")"
  clang++ "${@}" -c "$src" -o "$obj"
' "$out" "${flags[@]}"
for target in "${!extra[@]}"; do
  # shellcheck disable=SC2086
  mapfile -t objs < <(objects "fuzz/$target.cpp" "${common[@]}" ${extra[$target]})
  clang++ "${flags[@]}" "${objs[@]}" "${libs[@]}" -o "$out/$target"
  echo "built $out/$target"
done
case ${1:-} in
  --run) seconds=${2:-600} ;;
  --run-total) seconds=$(( ${2:-60} / ${#extra[@]} )); (( seconds > 0 )) || seconds=1 ;;
  *) exit 0 ;;
esac
for target in "${!extra[@]}"; do
  mkdir -p "$out/corpus-$target"
  opts=(-max_total_time="$seconds" -max_len=65536 -timeout=20)
  [[ -f fuzz/$target.dict ]] && opts+=(-dict="fuzz/$target.dict")
  seeds=()
  [[ -d fuzz/seeds/$target ]] && seeds=("fuzz/seeds/$target")
  "$out/$target" "${opts[@]}" "$out/corpus-$target" "${seeds[@]}"
done
