// How the wallet's operations grow with the number of proofs it holds.
//
//   node bench/wallet_scale.mjs [--rounds 3] [--sizes 1000,10000,100000] [--claims 10000] [--quick] [--json]
//
// An agent paid in many 1-sat payments holds tens of thousands of proofs.
// This builds wallets of 1,000, 10,000 and 100,000 proofs of 1 sat (each
// with the 5,000 claim marks a wallet in use for long keeps), each
// proof really signed with the sandbox mint's keys (the mint runs with a
// fixed seed, so bench/wallet_bench gen signs with the same private keys the
// mint checks against), then times, each in a process of its own (so that
// its peak resident memory is its own):
//   whoami   the file alone: open and total
//   balance  open, total, as wallet_balance with nothing pending and
//            nothing new listed (Settle and the claim then read no more)
//   claim    Wallet::MintPaidQuote of a paid 1-sat quote
//   pay      Wallet::PayExact of a 10-sat invoice
// Each round starts a fresh mint and works on fresh copies of the files.
// Figures are medians with ranges over the rounds. LARKPOST_WALLET_BENCH_BASE
// names an earlier build of wallet_bench: it runs as a second side in the
// same rounds (its own copies of the same files), the order of the sides
// rotating, and each row carries the ratio base / ours.
// The goal checked: at the largest size each operation takes at most twice
// its time at the smallest.
// Then, once, consolidation at work: --claims quotes of 1 sat, each paid
// at a fresh mint and minted in turn by one wallet (wallet_bench claim, the
// wallet's consolidation on as always); the row is the number of proofs the
// wallet holds at the end, against one per claim without it.
import { spawn } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SandboxMint } from '../sandbox/mint/mint.js';
import { emit, fmtRange, loadAvg, range, rotate, row, runJson, tableText } from './stats.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const usage = 'usage: node bench/wallet_scale.mjs [--rounds N] [--sizes A,B,C] [--claims N] [--quick] [--json]';

const argv = process.argv.slice(2);
const opts = { rounds: 3, sizes: [1000, 10000, 100000], claims: 10000, quick: false, json: false };
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if (a === '--quick') opts.quick = true;
  else if (a === '--json') opts.json = true;
  else if (a === '--rounds' && /^[1-9]\d*$/.test(argv[i + 1] ?? '')) opts.rounds = Number(argv[++i]);
  else if (a === '--sizes' && /^\d+(,\d+)*$/.test(argv[i + 1] ?? '')) opts.sizes = argv[++i].split(',').map(Number);
  else if (a === '--claims' && /^\d+$/.test(argv[i + 1] ?? '')) opts.claims = Number(argv[++i]);
  else {
    process.stderr.write(`unknown or malformed argument: ${a}\n${usage}\n`);
    process.exit(2);
  }
}
if (opts.quick) Object.assign(opts, { rounds: 1, claims: Math.min(opts.claims, 200) });
if (opts.json) console.log = (...args) => console.error(...args);

const bin = process.env.LARKPOST_WALLET_BENCH ?? join(process.env.LARKPOST_BUILD ?? join(root, 'build'), 'wallet_bench');
const baseBin = process.env.LARKPOST_WALLET_BENCH_BASE;
const sides = { ours: bin, ...(baseBin ? { base: baseBin } : {}) };
const SEED = '6c61726b706f7374207363616c65206265';
const OPS = ['whoami', 'balance', 'claim', 'pay'];
const PAY_SATS = 10;

// The mint's keys as the seed gives them: a mint built in this process with
// the same options derives the same keysets.
const reference = new SandboxMint({ seed: SEED });
const active = reference.activeKeyset();
const privHex = Object.fromEntries(Object.entries(active.priv).map(([a, k]) => [a, Buffer.from(k).toString('hex')]));

function startMint() {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [join(root, 'sandbox', 'mint', 'server.js'), '--seed', SEED],
      { stdio: ['ignore', 'pipe', 'inherit'] });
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

async function paidQuote(url, amount) {
  const { quote } = await call(url, 'POST', '/v1/mint/quote/bolt11', { amount, unit: 'sat' });
  await call(url, 'POST', `/_admin/mint-quotes/${quote}/pay`);
  return quote;
}

const work = mkdtempSync(join(tmpdir(), 'wallet-scale-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

async function main() {
  const loadStart = await loadAvg();
  // The wallets are built once, one per side and size (each side spends
  // from its own, so the two never reuse each other's counters at one mint),
  // against the URL of a first mint; every round's mint has the same keys
  // and the files are copied before each round.
  const first = await startMint();
  const url = first.url;
  first.child.removeAllListeners('exit');
  first.child.kill();
  const keysFile = join(work, 'keys.json');
  writeFileSync(keysFile, JSON.stringify(privHex));
  const pristine = {};
  for (const side of Object.keys(sides)) {
    for (const n of opts.sizes) {
      const file = join(work, `${side}-${n}.json`);
      const t0 = process.hrtime.bigint();
      const made = await runJson(sides.ours, ['gen', file, url, active.id, String(n), keysFile], root);
      console.log(`built ${side} wallet of ${n} proofs (${(made.bytes / 1e6).toFixed(1)} MB) in ${(Number(process.hrtime.bigint() - t0) / 1e9).toFixed(1)} s`);
      pristine[`${side}/${n}`] = file;
    }
  }
  // figures[side][op][n] = {seconds: [], rss: []}
  const figures = {};
  for (const side of Object.keys(sides)) {
    figures[side] = Object.fromEntries(OPS.map((op) => [op, Object.fromEntries(opts.sizes.map((n) => [n, { seconds: [], rss: [] }]))]));
  }
  for (let r = 0; r < opts.rounds; r++) {
    // A fresh mint on the same port, so the files' URL stays right.
    const mint = await new Promise((resolve, reject) => {
      const port = new URL(url).port;
      const child = spawn('node', [join(root, 'sandbox', 'mint', 'server.js'), '--seed', SEED, '--port', port],
        { stdio: ['ignore', 'pipe', 'inherit'] });
      let buf = '';
      child.on('error', reject);
      child.on('exit', (code) => reject(new Error(`sandbox mint exited ${code} before listening`)));
      child.stdout.on('data', (d) => {
        buf += d;
        if (buf.includes('"url"')) resolve(child);
      });
    });
    try {
      for (const side of rotate(Object.keys(sides), r)) {
        for (const n of opts.sizes) {
          const file = join(work, `run-${side}-${n}.json`);
          copyFileSync(pristine[`${side}/${n}`], file);
          copyFileSync(pristine[`${side}/${n}`] + '.key', file + '.key');
          // A large wallet keeps most of its proofs in files beside it.
          rmSync(file + '.proofs', { recursive: true, force: true });
          if (existsSync(pristine[`${side}/${n}`] + '.proofs')) {
            cpSync(pristine[`${side}/${n}`] + '.proofs', file + '.proofs', { recursive: true });
          }
          for (const op of OPS) {
            let arg = [];
            if (op === 'claim') arg = [await paidQuote(url, 1)];
            if (op === 'pay') arg = [(await call(url, 'POST', '/_admin/invoice', { amount: PAY_SATS })).bolt11];
            const out = await runJson(sides[side], ['op', op, file, url, ...arg], root);
            figures[side][op][n].seconds.push(out.seconds);
            figures[side][op][n].rss.push(out.rss_kb / 1024);
          }
          rmSync(file, { force: true });
          rmSync(file + '.proofs', { recursive: true, force: true });
        }
      }
    } finally {
      mint.removeAllListeners('exit');
      mint.kill();
    }
  }
  let claimed = null;
  if (opts.claims > 0) {
    const mint = await startMint();
    try {
      const quotes = [];
      for (let i = 0; i < opts.claims; i++) quotes.push({ quote: await paidQuote(mint.url, 1), amount: 1 });
      const job = join(work, 'claims.json');
      writeFileSync(job, JSON.stringify({ quotes }));
      const dir = mkdtempSync(join(work, 'claims-'));
      claimed = await runJson(bin, ['claim', mint.url, job, dir], root);
      if (claimed.balance !== opts.claims) throw new Error(`claims ended with ${claimed.balance} sats, not ${opts.claims}`);
      console.log(`${opts.claims} claims of 1 sat: ${claimed.proofs} proofs, ${claimed.seconds.toFixed(1)} s`);
    } finally {
      mint.child.removeAllListeners('exit');
      mint.child.kill();
    }
  }
  const loadEnd = await loadAvg();

  const rows = [];
  for (const op of OPS) {
    for (const n of opts.sizes) {
      for (const [what, unit, key] of [['s', 's', 'seconds'], ['RSS', 'MB', 'rss']]) {
        const ours = figures.ours[op][n][key];
        const peers = baseBin
          ? { base: { values: figures.base[op][n][key], does_differently: 'the same operation, an earlier build' } }
          : {};
        rows.push(row(`${op} ${n.toLocaleString('en-US')} proofs ${what}`, unit, 'lower', ours, peers));
      }
    }
  }
  const small = Math.min(...opts.sizes);
  const large = Math.max(...opts.sizes);
  const goals = OPS.map((op) => {
    const a = range(figures.ours[op][small].seconds).median;
    const b = range(figures.ours[op][large].seconds).median;
    return {
      goal: `${op} at ${large.toLocaleString('en-US')} proofs within 2x of ${small.toLocaleString('en-US')}`,
      met: b <= 2 * a,
      figure: `${(b / a).toFixed(2)}x (${fmtRange(range(figures.ours[op][large].seconds), ' s')} vs ${fmtRange(range(figures.ours[op][small].seconds), ' s')})`,
    };
  });
  const lines = [['what', 'unit', 'ours median (range)', ...(baseBin ? ['base median (range)', 'ours better by'] : [])]];
  for (const x of rows) {
    lines.push([x.what, x.unit, fmtRange(x.ours),
      ...(baseBin ? [fmtRange(x.peers[0]), fmtRange(x.peers[0].ratio, 'x')] : [])]);
  }
  if (claimed) {
    rows.push({
      what: `proofs held after ${opts.claims.toLocaleString('en-US')} claims of 1 sat`,
      unit: 'proofs',
      better: 'lower',
      ours: { median: claimed.proofs, min: claimed.proofs, max: claimed.proofs },
      peers: [],
      note: `one run; without consolidation the wallet would hold ${opts.claims}`,
    });
    lines.push([rows.at(-1).what, 'proofs', String(claimed.proofs), ...(baseBin ? ['', ''] : [])]);
  }
  let text = tableText(lines);
  text += goals.map((g) => `${g.met ? 'met' : 'NOT met'}: ${g.goal}: ${g.figure}`).join('\n') + '\n';
  text += `load average ${loadStart.join(' ')} -> ${loadEnd.join(' ')}, ${opts.rounds} round(s)\n`;
  const report = {
    name: 'wallet_scale',
    title: 'Wallet operations at 1,000 to 100,000 proofs',
    command: 'node bench/wallet_scale.mjs',
    checks: claimed ? [{ what: `balance after ${opts.claims} claims of 1 sat`, ok: claimed.balance === opts.claims }] : [],
    rounds: opts.rounds,
    load_avg: { start: loadStart, end: loadEnd },
    rows,
    goals,
  };
  emit(opts.json, report, text);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
