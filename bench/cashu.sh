#!/usr/bin/env bash
# Runs the C++ Cashu benchmarks and the same operations in @cashu/cashu-ts on
# this machine, one after the other, and prints operations per second and
# the ratio for each. Usage:
#   bench/cashu.sh [path/to/cashu_bench] [seconds per operation, default 1]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
bin="${1:-$root/build/cashu_bench}"
secs="${2:-1}"

if [[ ! -x "$bin" ]]; then
  echo "cashu.sh: no benchmark binary at $bin (build the cashu_bench target, or pass its path)" >&2
  exit 1
fi

ours="$(mktemp)"
theirs="$(mktemp)"
trap 'rm -f "$ours" "$theirs"' EXIT

"$bin" --benchmark_format=json --benchmark_min_time="$secs" >"$ours"
(cd "$root" && node "$here/cashu_cashu_ts.mjs" "$secs") >"$theirs"

node - "$ours" "$theirs" <<'JS'
const fs = require('node:fs');
const [ours, theirs] = process.argv.slice(2).map((p) => JSON.parse(fs.readFileSync(p, 'utf8')));
const perSecond = {};
for (const b of ours.benchmarks) {
  const scale = { ns: 1e9, us: 1e6, ms: 1e3, s: 1 }[b.time_unit];
  perSecond[b.name.replace(/^BM_/, '')] = scale / b.real_time;
}
const rows = Object.keys(theirs).map((op) => [op, perSecond[op], theirs[op], perSecond[op] / theirs[op]]);
const fmt = (x) => Math.round(x).toLocaleString('en-US');
console.log('operation       larkpost ops/s   cashu-ts ops/s    ratio');
for (const [op, a, b, r] of rows) {
  console.log(`${op.padEnd(15)} ${fmt(a).padStart(14)} ${fmt(b).padStart(16)} ${r.toFixed(1).padStart(8)}x`);
}
const worst = Math.min(...rows.map((r) => r[3]));
console.log(`lowest ratio ${worst.toFixed(1)}x (goal: 10x on each)`);
JS
