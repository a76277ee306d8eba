#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz/ and,
# with --run SECONDS, runs each for that long.
#   fuzz/build.sh [--run SECONDS]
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
for target in "${!extra[@]}"; do
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" "fuzz/$target.cpp" "${common[@]}" ${extra[$target]} "${libs[@]}" -o "$out/$target"
  echo "built $out/$target"
done
if [[ ${1:-} == --run ]]; then
  for target in "${!extra[@]}"; do
    mkdir -p "$out/corpus-$target"
    "$out/$target" -max_total_time="${2:-30}" -max_len=65536 "$out/corpus-$target"
  done
fi
