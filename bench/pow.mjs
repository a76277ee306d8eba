// Proof-of-work figures in one run: the SHA-256 compression throughput of
// each kernel on this core (the limit is the best of them), MineNonce with
// each kernel, its share of the limit, its scaling to two threads, and the
// JavaScript peers on the same event. Rounds interleave every side, in an
// order that rotates; figures are medians with their range, ratios are
// taken per round. Each peer runs --seconds (default 2) per round, so that
// its JIT warm-up weighs little. Builds nothing.
//   node bench/pow.mjs [--rounds N] [--quick] [--json] [--seconds S]
// The binary is POW_BENCH, else pow_bench in LARKPOST_BUILD (the build
// directory bench/all.sh measures), else build/pow_bench.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { median, parseOptions, printTable } from './stats.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const usage = 'usage: node bench/pow.mjs [--rounds N] [--quick] [--json] [--seconds S]';
const opts = parseOptions(process.argv.slice(2), { rounds: 5, quick: false, json: false, seconds: 2 }, usage);
const rounds = opts.quick ? 2 : opts.rounds;

const bin = process.env.POW_BENCH ?? resolve(root, process.env.LARKPOST_BUILD ?? 'build', 'pow_bench');
if (!existsSync(bin)) {
  process.stderr.write(`pow: no pow_bench at ${bin}; build it (ninja -C build pow_bench) or set POW_BENCH\n`);
  process.exit(1);
}

const range = (xs) => ({ median: median(xs), min: Math.min(...xs), max: Math.max(...xs) });
const rotate = (xs, r) => [...xs.slice(r % xs.length), ...xs.slice(0, r % xs.length)];
const load = () => loadavg().map((x) => Math.round(x * 100) / 100);

const run = (cmd, args) => JSON.parse(execFileSync(cmd, args, { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
const seconds = String(opts.seconds);
const sides = {
  ours: () => run(bin, ['--benchmark_format=json']),
  'nostr-tools': () => run('node', ['bench/pow_nostr_tools.mjs', seconds]),
  'node:crypto': () => run('node', ['bench/pow_node.mjs', 'crypto', seconds]),
  'node:crypto midstate': () => run('node', ['bench/pow_node.mjs', 'copy', seconds]),
  'JS midstate': () => run('node', ['bench/pow_node.mjs', 'midstate', seconds]),
};

const loadStart = load();
const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
for (let r = 0; r < rounds; r++) {
  for (const name of rotate(Object.keys(sides), r)) results[name].push(sides[name]());
  process.stderr.write(`pow: round ${r + 1}/${rounds} done\n`);
}
const loadEnd = load();

// Per-round figures from our binary.
const bench = (round, name) => round.benchmarks.find((b) => b.name === name || b.name.startsWith(name + '/'));
const kernels = results.ours[0].benchmarks.filter((b) => b.name.startsWith('BM_Compress/')).map((b) => b.label);
const compress = Object.fromEntries(kernels.map((k) => [k, results.ours.map((o) => bench(o, `BM_Compress/${k}`).compressions_per_s)]));
const limit = results.ours.map((_, i) => Math.max(...kernels.map((k) => compress[k][i])));
const limitKernel = kernels.reduce((a, k) => (median(compress[k]) > median(compress[a]) ? k : a));
const mine = (k, threads, field) => results.ours.map((o) => bench(o, `BM_MineNonce/${k}/${threads}`)?.[field]);
const best = results.ours[0].benchmarks.find((b) => /^BM_MineNonce\/.*\/2/.test(b.name)).label;
const chain = results.ours.map((o) => bench(o, 'BM_Sha256Chain/openssl').compressions_per_s);
const blocks = bench(results.ours[0], `BM_MineNonce/${best}/1`).blocks_per_attempt;

const perRound = (a, b, f) => a.map((x, i) => f(x, b[i]));
const ratioRange = (a, b) => range(perRound(a, b, (x, y) => x / y));
const peerCpu = (name) => results[name].map((p) => p.attempts_per_cpu_s);

const ours1 = mine(best, 1, 'attempts_per_cpu_s');
const doesDifferently = {
  'nostr-tools': 'nip13.minePow: re-serialises the event and hashes all of it per attempt, SHA-256 in pure JavaScript (@noble/hashes)',
  'node:crypto': 'rewrites the nonce digits in a pre-serialised Buffer and hashes the whole event per attempt with node:crypto (native OpenSSL SHA-256); node:crypto exposes no midstate',
  'node:crypto midstate': 'our method with node:crypto: a Hash holding the blocks before the nonce is copied per attempt (Hash.copy()) and finished with the last block; the cost is mostly making that Hash object',
  'JS midstate': 'our method (midstate, 1 block per attempt, 9 changing digits in the last block), the compression written in JavaScript, one message at a time',
};
const peerWall = (name) => results[name].map((p) => p.attempts_per_s);
const ours1Wall = mine(best, 1, 'attempts_per_s');
const peerRow = (name, wall) => ({
  name,
  ...range(wall ? peerWall(name) : peerCpu(name)),
  ratio: wall ? ratioRange(ours1Wall, peerWall(name)) : ratioRange(ours1, peerCpu(name)),
  does_differently: doesDifferently[name],
  blocks_per_attempt: results[name][0].blocks_per_attempt,
});
const rows = [
  ...kernels.map((k) => ({
    what: `SHA-256 compressions, kernel ${k}, 1 core (CPU time)`, unit: 'compressions/s', better: 'higher',
    ours: range(compress[k]), peers: [],
  })),
  {
    what: 'the limit: best compression throughput of this core', unit: 'compressions/s', better: 'higher',
    ours: range(limit), peers: [], note: `best kernel: ${limitKernel}; per round, the best of the kernels above`,
  },
  {
    what: 'one chain of dependent compressions (latency, not the limit)', unit: 'compressions/s', better: 'higher',
    ours: range(chain), peers: [],
  },
  ...kernels.map((k) => ({
    what: `MineNonce, kernel ${k}, 1 thread (CPU time)`, unit: 'attempts/s', better: 'higher',
    ours: range(mine(k, 1, 'attempts_per_cpu_s')), peers: [],
    share_of_limit: ratioRange(mine(k, 1, 'attempts_per_cpu_s'), limit),
  })),
  {
    what: `MineNonce vs the limit, kernel ${best}, 1 thread (attempts per compression the core can do)`, unit: 'share',
    better: 'higher', ours: ratioRange(ours1, limit.map((x) => x / blocks)), peers: [],
    note: `${blocks} compression(s) per attempt; goal >= 0.80`,
  },
  {
    what: `MineNonce, kernel ${best}, 2 threads (wall time)`, unit: 'attempts/s', better: 'higher',
    ours: range(mine(best, 2, 'attempts_per_s')), peers: [],
    scaling: ratioRange(mine(best, 2, 'attempts_per_s'), mine(best, 1, 'attempts_per_s')),
    note: 'scaling = 2-thread / 1-thread attempts per wall second, same round',
  },
  {
    what: `MineNonce, kernel ${best}, 2 threads (CPU time)`, unit: 'attempts/s', better: 'higher',
    ours: range(mine(best, 2, 'attempts_per_cpu_s')), peers: [],
    scaling: ratioRange(mine(best, 2, 'attempts_per_cpu_s'), ours1),
    cpu_seconds: range(mine(best, 2, 'cpu_s')), wall_seconds: range(mine(best, 2, 'wall_s')),
    note: 'scaling = 2-thread / 1-thread attempts per CPU second (1.00 = no loss to threading)',
  },
  {
    what: `proof of work, 1 core (CPU time): MineNonce (${best}) vs the JavaScript peers`, unit: 'attempts/s',
    better: 'higher', ours: range(ours1), peers: Object.keys(doesDifferently).map((name) => peerRow(name, false)),
    note: 'Node counts the CPU time of its GC and compiler threads too; allocation-heavy peers use more of it when a core is idle',
  },
  {
    what: `proof of work, 1 thread (wall time): MineNonce (${best}) vs the JavaScript peers`, unit: 'attempts/s',
    better: 'higher', ours: range(ours1Wall), peers: Object.keys(doesDifferently).map((name) => peerRow(name, true)),
    note: 'wall time on a shared machine also counts time other processes took',
  },
];
const checks = Object.keys(doesDifferently).map((name) => ({
  what: `${name}: an id it mines is the plain node:crypto SHA-256 of the event and has the bits asked for`,
  ok: results[name].every((p) => p.check === true),
}));

const report = {
  name: 'pow',
  title: 'NIP-13 proof of work: the core\'s SHA-256 limit, MineNonce, and JavaScript peers',
  command: 'bench/pow.sh',
  rounds,
  load_avg: { start: loadStart, end: loadEnd },
  checks,
  rows,
};

const f = (x, unit) => (unit === 'share' ? (100 * x).toFixed(1) + '%' : (x / 1e6).toFixed(2) + 'M');
const fr = (r, unit) => `${f(r.median, unit)} [${f(r.min, unit)}–${f(r.max, unit)}]`;
const fx = (r) => `${r.median.toFixed(2)}x [${r.min.toFixed(2)}–${r.max.toFixed(2)}]`;
const table = [['figure', 'median [min–max]', 'ratio median [min–max]']];
for (const row of rows) {
  let extra = '';
  if (row.share_of_limit) extra = `${(100 * row.share_of_limit.median).toFixed(1)}% of the limit [${(100 * row.share_of_limit.min).toFixed(1)}–${(100 * row.share_of_limit.max).toFixed(1)}]`;
  if (row.scaling) extra = `${fx(row.scaling)} one thread`;
  if (row.cpu_seconds) extra += `; ${row.cpu_seconds.median.toFixed(2)} CPU s over ${row.wall_seconds.median.toFixed(2)} wall s`;
  table.push([row.what, fr(row.ours, row.unit) + (row.unit === 'share' ? '' : ' /s'), extra]);
  for (const p of row.peers) table.push([`  ${p.name}`, fr(p, row.unit) + ' /s', `ours is ${fx(p.ratio)}`]);
}

const text = () => {
  printTable(table);
  for (const p of rows.at(-2).peers) console.log(`${p.name}: ${p.does_differently} (${p.blocks_per_attempt} compression(s) per attempt)`);
  for (const c of checks) console.log(`check: ${c.what}: ${c.ok ? 'ok' : 'FAILED'}`);
  console.log(`${rounds} rounds, sides interleaved; rates per CPU second unless marked wall; load average ${loadStart.join(' ')} -> ${loadEnd.join(' ')}`);
};
if (opts.json) {
  const log = console.log;
  console.log = (...a) => process.stderr.write(a.join(' ') + '\n');
  text();
  console.log = log;
  console.log(JSON.stringify(report, null, 1));
} else {
  text();
}
if (!checks.every((c) => c.ok)) process.exit(1);
