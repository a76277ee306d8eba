#!/usr/bin/env bash
# Runs every benchmark of bench/suite.txt, one after the other, and writes
# bench/out/summary.json, summary.txt and summary.md (see bench/README.md).
# Builds nothing: it measures the binaries in build/ (or $LARKPOST_BUILD).
# A benchmark that has not ended after LARKPOST_BENCH_TIMEOUT seconds (default
# 1800) is stopped and counted failed, so one that hangs cannot hold the rest.
#   bench/all.sh [--quick] [--only NAME[,NAME...]] [--suite FILE] [--out DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

usage="usage: bench/all.sh [--quick] [--only NAME[,NAME...]] [--suite FILE] [--out DIR]"
quick=()
only=
suite=bench/suite.txt
out=bench/out
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --only|--suite|--out)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      case "$1" in --only) only=$2 ;; --suite) suite=$2 ;; --out) out=$2 ;; esac
      shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
mkdir -p "$out"
started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
read -r l1 l5 l15 _ </proc/loadavg
names=()
while IFS=$'\t' read -r name cmd; do
  case "$name" in ''|'#'*) continue ;; esac
  if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then continue; fi
  names+=("$name")
  echo "== $name: $cmd --json ${quick[*]}" >&2
  # The benchmark's text goes to the terminal and to its .txt, its JSON to
  # .json; its stdin is not the suite file this loop reads.
  # shellcheck disable=SC2086 # the command is a word list by design
  { timeout --kill-after=30 "${LARKPOST_BENCH_TIMEOUT:-1800}" $cmd --json "${quick[@]}" </dev/null 2>&1 1>&3 3>&- \
      | tee "$out/$name.txt" >&2; } 3>"$out/$name.json"
  echo "${PIPESTATUS[0]}" >"$out/$name.rc"
done <"$suite"

node bench/summary.mjs --out "$out" --started "$started" --load "$l1 $l5 $l15" "${names[@]}"
