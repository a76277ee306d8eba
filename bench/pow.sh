#!/usr/bin/env bash
# Proof-of-work figures: our miner per core against this machine's SHA-256
# compression rate, its scaling from one to two threads, and nostr-tools'
# miner on the same event. Builds nothing.
#   bench/pow.sh [path/to/pow_bench] [seconds for nostr-tools, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-}
if [ -z "$bin" ]; then
  for candidate in "$root/build/pow_bench" "$root"/build*/pow_bench; do
    if [ -x "$candidate" ]; then bin=$candidate; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "pow.sh: no pow_bench binary found; build the pow_bench target or pass its path" >&2
  exit 1
fi
seconds=${2:-3}

ours=$("$bin" --benchmark_format=json 2>/dev/null)
theirs=$(cd "$root" && node bench/pow_nostr_tools.mjs "$seconds")

OURS="$ours" THEIRS="$theirs" node --input-type=module -e '
const ours = JSON.parse(process.env.OURS);
const theirs = JSON.parse(process.env.THEIRS);
const find = (name) => ours.benchmarks.find((b) => b.name.startsWith(name));
const compress = find("BM_Sha256Compress").compressions_per_s;
const one = find("BM_MineNonce/1");
const two = find("BM_MineNonce/2");
const blocks = one.blocks_per_attempt;
const limit = compress / blocks;
const M = (x) => (x / 1e6).toFixed(2) + " M/s";
const X = (x) => x.toFixed(2) + "x";
// Per-core figures use CPU time, which other load on a shared machine does
// not distort; the two-thread scaling needs wall time and two idle cores.
const rows = [
  ["SHA-256 compressions, 1 core (CPU time)", M(compress), ""],
  ["compressions per attempt", String(blocks), ""],
  ["ours, 1 thread (CPU time)", M(one.attempts_per_cpu_s),
   (100 * one.attempts_per_cpu_s / limit).toFixed(1) + "% of the compression limit (goal >= 70%)"],
  ["ours, 1 thread (wall time)", M(one.attempts_per_s), ""],
  ["ours, 2 threads (wall time)", M(two.attempts_per_s), X(two.attempts_per_s / one.attempts_per_s) + " one thread (goal >= 1.8x)"],
  ["ours, 2 threads (CPU time)", M(two.attempts_per_cpu_s),
   X(two.attempts_per_cpu_s / one.attempts_per_cpu_s) + " one thread per CPU second (1.00x = no loss to threading)"],
  ["nostr-tools minePow, 1 core (CPU time)", M(theirs.attempts_per_cpu_s),
   "ours is " + (one.attempts_per_cpu_s / theirs.attempts_per_cpu_s).toFixed(0) + "x faster per core (goal >= 100x)"],
];
const w0 = Math.max(...rows.map((r) => r[0].length));
const w1 = Math.max(...rows.map((r) => r[1].length));
console.log(`${"".padEnd(w0)}  ${"rate".padStart(w1)}  ratio`);
for (const [a, b, c] of rows) console.log(`${a.padEnd(w0)}  ${b.padStart(w1)}  ${c}`);
console.log(`(${ours.context.num_cpus} CPUs, load average ${ours.context.load_avg.map((x) => x.toFixed(2)).join(" ")})`);
'
