// Wallet throughput against @cashu/cashu-ts on one sandbox mint, and the cost
// of saving a 1,000-proof wallet file.
//
//   node bench/wallet.mjs [--rounds 5] [--ops 100] [--save-reps 9] [--shm] [--quick] [--json]
//                         [--out FILE] [--wallet-dir DIR]
//
// Each round starts a fresh sandbox mint (sandbox/mint/server.js) shared by
// both sides, prepares fixed inputs for each side (the same amounts, their
// own quotes and invoices, since each can be used once), and runs
//   claim: build/wallet_bench claim (Wallet::MintPaidQuote, every save
//          durable) and bench/wallet_cashu_ts.mjs claim (proofs in memory)
//   pay:   build/wallet_bench pay (Wallet::PayExact) and the cashu-ts melt
// one side after the other, the order alternating between rounds. Then it
// runs the Save benchmarks of build/wallet_bench. It also counts the mint's
// requests per claim and per payment on each side (GET /v1/keysets and all
// of them, the side's set-up included). Prints a table and writes
// the JSON summary to FILE (default build/wallet_bench.json); with --json
// the table goes to stderr and stdout carries the report of bench/README.md.
// Both sides must end each run with the same balance, or the run fails.
// LARKPOST_WALLET_BENCH names another binary; LARKPOST_WALLET_BENCH_BASE adds
// a third side, an earlier build of ours, for before/after figures of a
// change taken in the same rounds.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadAvg, parseOptions, printTable, row, runJson, summary } from './stats.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const usage = 'usage: node bench/wallet.mjs [--rounds N] [--ops N] [--save-reps N] [--shm] [--quick] [--json]'
  + ' [--out FILE] [--wallet-dir DIR]';
// Options that take a path, which parseOptions (whole numbers only) does not.
const argv = process.argv.slice(2);
function pathOption(name, fallback) {
  const at = argv.indexOf(name);
  if (at < 0) return fallback;
  const [, value] = argv.splice(at, 2);
  if (value === undefined) {
    process.stderr.write(`${name} needs a path\n${usage}\n`);
    process.exit(2);
  }
  return value;
}
const out = pathOption('--out', join(root, 'build', 'wallet_bench.json'));
// Where our wallet files live: /dev/shm (tmpfs) shows what the run costs
// when fsync costs nothing.
const walletDir = pathOption('--wallet-dir', tmpdir());
const opts = parseOptions(argv, { rounds: 5, ops: 100, 'save-reps': 9, shm: false, quick: false, json: false }, usage);
if (opts.quick) Object.assign(opts, { rounds: 2, ops: 20, 'save-reps': 3 });
// The contract's stdout is the JSON report alone; the text goes to stderr.
if (opts.json) console.log = (...args) => console.error(...args);
const bin = process.env.LARKPOST_WALLET_BENCH ?? join(process.env.LARKPOST_BUILD ?? join(root, 'build'), 'wallet_bench');
const baseBin = process.env.LARKPOST_WALLET_BENCH_BASE;
// --shm adds our wallet with its file on tmpfs, where fsync costs nothing:
// what the durable saves cost, in the same rounds.
const sides = ['ours', 'ts', ...(baseBin ? ['base'] : []), ...(opts.shm ? ['shm'] : [])];

// Fixed inputs, the same in every round: a small linear congruential
// sequence, so a rerun measures the same amounts.
function amounts(n, max, seed) {
  const xs = [];
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = ((Math.imul(x, 1103515245) + 12345) >>> 0) % 2 ** 31;
    xs.push(1 + (x % max));
  }
  return xs;
}
const CLAIM_AMOUNTS = amounts(opts.ops, 1000, 7);
const PAY_AMOUNTS = amounts(opts.ops, 200, 11);
// A few large proofs: every payment then swaps first and gets change back.
const FUNDING = (() => {
  const need = PAY_AMOUNTS.reduce((s, a) => s + a, 0) + 4 * opts.ops;
  return Array.from({ length: Math.ceil(need / 4096) }, () => 4096);
})();

const run = (cmd, args) => runJson(cmd, args, root);

// A sandbox mint process; resolves once it printed its URL.
function startMint() {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [join(root, 'sandbox', 'mint', 'server.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
    let buf = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`sandbox mint exited ${code} before listening`)));
    child.stdout.on('data', (d) => {
      buf += d;
      const line = buf.split('\n').find((l) => l.includes('"url"'));
      if (line) resolve({ url: JSON.parse(line).url, child });
    });
  });
}

// One admin or set-up exchange on a connection of its own: a kept-alive one
// may sit idle through a whole side's run and meet the server closing it.
function call(url, method, path, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(url + path, {
      method,
      agent: false,
      headers: payload === undefined ? {} : { 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        if (res.statusCode >= 300) reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
        else resolve(text === '' ? {} : JSON.parse(text));
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

async function paidQuotes(url, list) {
  const quotes = [];
  for (const amount of list) {
    const { quote } = await call(url, 'POST', '/v1/mint/quote/bolt11', { amount, unit: 'sat' });
    await call(url, 'POST', `/_admin/mint-quotes/${quote}/pay`);
    quotes.push({ quote, amount });
  }
  return quotes;
}

async function invoices(url, list) {
  const out = [];
  for (const amount of list) {
    const { bolt11 } = await call(url, 'POST', '/_admin/invoice', { amount });
    out.push({ bolt11, amount });
  }
  return out;
}

// The mint's requests by path (ids cut off), without the set-up ones.
function requestCounts(log, mode) {
  const counts = {};
  for (const r of log) {
    const path = r.path.replace(/\/v1\/(keys|mint\/quote\/bolt11|melt\/quote\/bolt11)\/.+$/, '/v1/$1/{id}');
    if (mode === 'pay' && (path.startsWith('/v1/mint') || path === '/v1/info')) continue;
    counts[`${r.method} ${path}`] = (counts[`${r.method} ${path}`] ?? 0) + 1;
  }
  return counts;
}

// CPU seconds (user + system) a process has used so far.
function cpuOf(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const SIDES = {
  ours: (mode, url, job, dir) => run(bin, [mode, url, job, dir]),
  ts: (mode, url, job) => run('node', [join(here, 'wallet_cashu_ts.mjs'), mode, url, job]),
  base: (mode, url, job, dir) => run(baseBin, [mode, url, job, dir]),
  shm: (mode, url, job) => {
    const dir = mkdtempSync('/dev/shm/wallet-bench-');
    return run(bin, [mode, url, job, dir]).finally(() => rmSync(dir, { recursive: true, force: true }));
  },
};

const work = mkdtempSync(join(tmpdir(), 'wallet-bench-'));
const results = {};
for (const m of ['claim', 'pay']) results[m] = { ours: [], ts: [], base: [], shm: [], ratio: [], ratio_base: [], fsync: [] };
// Per operation, in ms: wall clock, the wallet's CPU, the mint's CPU.
const costs = {};
for (const m of ['claim', 'pay']) {
  costs[m] = {};
  for (const side of sides) costs[m][side] = { wall_ms: [], wallet_cpu_ms: [], mint_cpu_ms: [] };
}
// The last round's requests by path, and per operation in each round: GET
// /v1/keysets and all requests.
const requests = { claim: {}, pay: {} };
const perOp = {};
for (const m of ['claim', 'pay']) {
  perOp[m] = {};
  for (const side of sides) perOp[m][side] = { keysets: [], all: [] };
}
const balances = { claim: [], pay: [] };
const loads = [];
const loadStart = await loadAvg();
try {
  for (let round = 0; round < opts.rounds; round++) {
    const mint = await startMint();
    try {
      // NUT-12 proofs are off: our wallet does not check them, and cashu-ts
      // would spend time the other side does not.
      await call(mint.url, 'POST', '/_admin/config', { dleq: false });
      const order = round % 2 === 0 ? sides : [...sides].reverse();
      for (const mode of ['claim', 'pay']) {
        const rate = {};
        const balance = {};
        for (const side of order) {
          const job = join(work, `${mode}-${side}.json`);
          const dir = mkdtempSync(join(side === 'ts' ? work : walletDir, 'wallet-bench-'));
          const quotes = await paidQuotes(mint.url, mode === 'claim' ? CLAIM_AMOUNTS : FUNDING);
          const bolts = mode === 'pay' ? await invoices(mint.url, PAY_AMOUNTS) : [];
          writeFileSync(job, JSON.stringify({ quotes, invoices: bolts }));
          await call(mint.url, 'DELETE', '/_admin/requests');
          const mintBefore = cpuOf(mint.child.pid);
          const r = await SIDES[side](mode, mint.url, job, dir);
          const c = costs[mode][side];
          c.wall_ms.push((1000 * r.seconds) / r.ops);
          c.wallet_cpu_ms.push((1000 * r.cpu_seconds) / r.ops);
          // The side's set-up requests count here too; a pay run's funding
          // is a handful of quotes against 100 payments.
          c.mint_cpu_ms.push((1000 * (cpuOf(mint.child.pid) - mintBefore)) / r.ops);
          const log = await call(mint.url, 'GET', '/_admin/requests');
          const counts = requestCounts(log.requests ?? log, mode);
          requests[mode][side] = counts;
          perOp[mode][side].keysets.push((counts['GET /v1/keysets'] ?? 0) / r.ops);
          perOp[mode][side].all.push(Object.values(counts).reduce((a, n) => a + n, 0) / r.ops);
          rate[side] = r.ops / r.seconds;
          balance[side] = r.balance;
          results[mode][side].push(rate[side]);
          rmSync(dir, { recursive: true, force: true });
        }
        // The same amounts claimed or paid must leave every side the same sats.
        for (const side of sides) {
          if (balance[side] !== balance.ours) {
            throw new Error(`round ${round + 1}, ${mode}: ${side} ends with ${balance[side]} sats, ours with ${balance.ours}`);
          }
        }
        balances[mode].push(balance.ours);
        results[mode].ratio.push(rate.ours / rate.ts);
        if (baseBin) results[mode].ratio_base.push(rate.ours / rate.base);
        // The share of our wall clock that the file's durability takes.
        if (opts.shm) results[mode].fsync.push(1 - rate.ours / rate.shm);
      }
      loads.push(loadavg()[0]);
    } finally {
      mint.child.removeAllListeners('exit');
      mint.child.kill('SIGTERM');
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

// Save of a 1,000-proof wallet and its parts, repetitions interleaved, in
// the directory our wallets used; null with --save-reps 0.
function saveBench() {
  if (opts['save-reps'] === 0) return null;
  const gb = spawnSync(bin, [`--benchmark_repetitions=${opts['save-reps']}`,
    '--benchmark_enable_random_interleaving=true', '--benchmark_min_time=0.3', '--benchmark_format=json'],
  { cwd: root, encoding: 'utf8', maxBuffer: 1 << 26, env: { ...process.env, WALLET_BENCH_DIR: walletDir } });
  if (gb.status !== 0) throw new Error(`${bin} exited ${gb.status}: ${gb.stderr}`);
  const reps = {};
  for (const b of JSON.parse(gb.stdout).benchmarks) {
    if (b.run_type !== 'iteration') continue;
    const name = b.run_name.replace(/^BM_/, '').replace(/\/real_time$/, '');
    const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit];
    (reps[name] ??= []).push(b.real_time * scale);
  }
  // fsync share of a save: what ReplaceAtomic costs beyond the same writes
  // and rename without fsync, against the whole save, repetition by repetition.
  const share = reps.Save.map((save, i) => (reps.ReplaceAtomic[i] - reps.WriteRenameNoSync[i]) / save);
  return { ms: Object.fromEntries(Object.entries(reps).map(([k, v]) => [k, summary(v)])), fsync_share: summary(share) };
}
const save = saveBench();

const figures = (m) => {
  const cost = {};
  for (const side of sides) {
    cost[side] = Object.fromEntries(Object.entries(costs[m][side]).map(([k, v]) => [k, summary(v)]));
  }
  return {
    ours_ops_per_s: summary(results[m].ours),
    ts_ops_per_s: summary(results[m].ts),
    ratio: summary(results[m].ratio),
    ...(baseBin ? { base_ops_per_s: summary(results[m].base), ratio_to_base: summary(results[m].ratio_base) } : {}),
    ...(opts.shm ? { shm_ops_per_s: summary(results[m].shm), durable_share: summary(results[m].fsync) } : {}),
    // The wallets' own CPU per operation, cashu-ts over ours, per round.
    wallet_cpu_ratio: summary(costs[m].ts.wallet_cpu_ms.map((t, i) => t / costs[m].ours.wallet_cpu_ms[i])),
    // The ratio ours would reach if our wallet, its saves and every wait took
    // no time at all and the mint's own work stayed: the shared mint sets it.
    ratio_ceiling: summary(costs[m].ts.wall_ms.map((t, i) => t / costs[m].ours.mint_cpu_ms[i])),
    mint_requests: requests[m],
    requests_per_op: Object.fromEntries(sides.map((side) => [side, {
      keysets: summary(perOp[m][side].keysets),
      all: summary(perOp[m][side].all),
    }])),
    cost_per_op_ms: cost,
  };
};
const report = {
  rounds: opts.rounds,
  wallet_dir: walletDir,
  ...(baseBin ? { base: baseBin } : {}),
  ops_per_round: opts.ops,
  funding_proofs: FUNDING,
  load_average_after_rounds: loads,
  load_average_at_end: loadavg(),
  claim: figures('claim'),
  pay: figures('pay'),
  save_1000_proofs_ms: save?.ms ?? null,
  save_fsync_share: save?.fsync_share ?? null,
  goal_ratio: 3,
};
writeFileSync(out, JSON.stringify(report, null, 2) + '\n');

const f = (x, d = 1) => x.toFixed(d);
const range = (s, d = 1) => `${f(s.median, d)} (${f(s.min, d)}–${f(s.max, d)})`;
console.log(`wallet vs @cashu/cashu-ts: ${opts.rounds} rounds of ${opts.ops} operations per side, one fresh sandbox mint`
  + ' per round, the order alternating; ops/s median (min–max)');
printTable([
  ['operation', 'larkpost ops/s', 'cashu-ts ops/s', 'ratio per round', 'goal'],
  ...['claim', 'pay'].map((m) => [m, range(report[m].ours_ops_per_s), range(report[m].ts_ops_per_s),
    `${range(report[m].ratio, 2)}x`, '>= 3x']),
]);
if (baseBin) {
  console.log(`before/after: the same rounds with ${baseBin} as a third side`);
  printTable([
    ['operation', 'after ops/s', 'before ops/s', 'after / before per round'],
    ...['claim', 'pay'].map((m) => [m, range(report[m].ours_ops_per_s), range(report[m].base_ops_per_s),
      `${range(report[m].ratio_to_base, 2)}x`]),
  ]);
}
console.log('per operation, ms median: wall clock, the wallet\'s own CPU, the mint\'s CPU');
printTable([
  ['operation', 'side', 'wall', 'wallet CPU', 'mint CPU'],
  ...['claim', 'pay'].flatMap((m) => sides.map((side) => {
    const c = report[m].cost_per_op_ms[side];
    return [m, side, f(c.wall_ms.median, 2), f(c.wallet_cpu_ms.median, 2), f(c.mint_cpu_ms.median, 2)];
  })),
]);
for (const m of ['claim', 'pay']) {
  console.log(`${m}: wallet CPU per operation, cashu-ts / ours ${range(report[m].wallet_cpu_ratio, 1)}x;`
    + ` ceiling of the ratio with this mint (cashu-ts wall / the mint's CPU for ours) ${range(report[m].ratio_ceiling, 1)}x`);
}
if (opts.shm) {
  for (const m of ['claim', 'pay']) {
    const r = report[m];
    console.log(`${m} with our file on tmpfs: ${range(r.shm_ops_per_s)} ops/s; durable saves take`
      + ` ${f(100 * r.durable_share.median)} % (${f(100 * r.durable_share.min)}–${f(100 * r.durable_share.max)} %)`
      + ' of our time on disk');
  }
}
console.log('mint requests per operation, median (min–max) over rounds, the side\'s set-up included');
printTable([
  ['operation', 'side', 'GET /v1/keysets', 'all requests'],
  ...['claim', 'pay'].flatMap((m) => sides.map((side) => {
    const q = report[m].requests_per_op[side];
    return [m, side, range(q.keysets, 2), range(q.all, 2)];
  })),
]);
const byPath = (counts) => Object.entries(counts).sort().map(([k, n]) => `${k} ${f(n / opts.ops, 2)}`).join(', ');
for (const m of ['claim', 'pay']) {
  for (const side of sides) console.log(`${m} mint requests per operation, ${side}: ${byPath(requests[m][side])}`);
}
if (save) {
  console.log();
  console.log(`Save of a 1,000-proof wallet (${opts['save-reps']} interleaved repetitions), ms median (min–max):`);
  printTable([
    ['part', 'ms'],
    ...Object.entries(save.ms).map(([k, s]) => [k, range(s, 2)]),
    ['fsync share of Save', `${f(100 * save.fsync_share.median)} % (${f(100 * save.fsync_share.min)}–`
      + `${f(100 * save.fsync_share.max)} %)`],
  ]);
}
console.log(`load average after each round ${loads.map((l) => f(l, 2)).join(' ')}; at the end`
  + ` ${report.load_average_at_end.map((l) => f(l, 2)).join(' ')} (2 cores shared)`);
console.log(`JSON summary: ${out}`);

if (opts.json) {
  const TS = '@cashu/cashu-ts Wallet';
  const differs = 'keeps its proofs in memory where ours saves the wallet file durably (2 saves a claim, 3 a payment, '
    + 'each fsyncs file and directory); both load the keysets once and keep them between operations; reuses '
    + 'its connections where ours opens one per mint, swap or melt request';
  const rows = ['claim', 'pay'].flatMap((m) => [
    row(m === 'claim' ? `claim a paid quote (${opts.ops} a round)` : `pay an invoice of 1–200 sats with change (${opts.ops} a round)`,
      'ops/s', 'higher', results[m].ours, { [TS]: { values: results[m].ts, does_differently: differs } },
      `the sandbox mint's own CPU bounds both sides: a wallet taking no time would reach `
      + `${summary(costs[m].ts.wall_ms.map((t, i) => t / costs[m].ours.mint_cpu_ms[i])).median.toFixed(1)}x`),
    row(`${m}: the wallet's own CPU per operation`, 'ms', 'lower', costs[m].ours.wallet_cpu_ms,
      { [TS]: { values: costs[m].ts.wallet_cpu_ms, does_differently: differs } }),
    ...[['keysets', 'GET /v1/keysets'], ['all', 'mint requests']].map(([k, what]) => row(
      `${m}: ${what} per operation`, 'requests', 'lower', perOp[m].ours[k],
      { [TS]: { values: perOp[m].ts[k], does_differently: differs } },
      `set-up included: one listing before the first of ${opts.ops} operations counts ${f(1 / opts.ops, 2)}`)),
  ]);
  if (save) {
    const pick = ({ median, min, max }, k = 1) => ({ median: k * median, min: k * min, max: k * max });
    rows.push({ what: 'Save of a 1,000-proof wallet', unit: 'ms', better: 'lower', ours: pick(save.ms.Save), peers: [] });
    rows.push({ what: 'fsync share of that Save', unit: '%', better: 'lower', ours: pick(save.fsync_share, 100), peers: [] });
  }
  process.stdout.write(JSON.stringify({
    name: 'wallet',
    title: 'Wallet vs @cashu/cashu-ts on one sandbox mint per round',
    command: 'node bench/wallet.mjs',
    rounds: opts.rounds,
    load_avg: { start: loadStart, end: await loadAvg(), after_rounds: loads },
    checks: [{ what: 'both sides end every claim and pay run with the same balance', ok: true }],
    rows,
    details: report,
  }) + '\n');
}
