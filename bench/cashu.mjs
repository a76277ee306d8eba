// The wallet's Cashu primitives (build/cashu_bench) against @cashu/cashu-ts
// and against the fastest JavaScript option we know of, tiny-secp256k1 with
// node:crypto, on one seeded input file, interleaved:
//   node bench/cashu.mjs [--rounds N] [--seconds S] [--seed N] [--quick] [--json]
// Each round runs the three sides one after the other, the order rotating,
// each side timing every operation for --seconds (tenths: --seconds 3 is
// 0.3 s). Before any figure counts, every side's outputs must equal ours
// (a digest per operation, every round) and every quote signature must
// verify; a mismatch ends the run with an error. Set LARKPOST_BUILD for a
// build directory other than build/.
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { schnorr } from '@noble/curves/secp256k1.js';
import { makeInputs } from './inputs.mjs';
import { emit, loadAvg, parseOptions, rotate, row, rowsTable, runJson, tableText } from './stats.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const usage = 'usage: node bench/cashu.mjs [--rounds N] [--seconds TENTHS] [--seed N] [--quick] [--json]';
const opts = parseOptions(process.argv.slice(2), { rounds: 7, seconds: 3, seed: 1, quick: false, json: false }, usage);
if (opts.quick) opts.rounds = Math.min(opts.rounds, 3);
const seconds = opts.seconds / 10;
const build = process.env.LARKPOST_BUILD ?? join(root, 'build');
const bin = join(build, 'cashu_bench');
if (!existsSync(bin)) {
  process.stderr.write(`cashu.mjs: no ${bin}; build it (ninja -C build cashu_bench) or set LARKPOST_BUILD\n`);
  process.exit(1);
}

const OPS = ['hash_to_curve', 'blind', 'unblind', 'derive_v2', 'sign_mint_quote'];
const WHAT = {
  hash_to_curve: 'hash_to_curve (NUT-00)',
  blind: 'blind: B_ = Y + r*G',
  unblind: 'unblind: C = C_ - r*K',
  derive_v2: 'derive secret and r (NUT-13, v01 keyset)',
  sign_mint_quote: 'sign a mint quote (NUT-20, BIP-340)',
};
const OURS = 'larkpost';
const SIDES = {
  [OURS]: { cmd: bin, args: [] },
  '@cashu/cashu-ts': {
    cmd: 'node',
    args: [join(here, 'cashu_cashu_ts.mjs')],
    does_differently: 'curve in @noble/curves and hashes in @noble/hashes: JavaScript, BigInt field arithmetic; '
      + 'derive returns bytes where ours hex-encodes the secret',
  },
  'tiny-secp256k1 + node:crypto': {
    cmd: 'node',
    args: [join(here, 'cashu_tiny.mjs')],
    does_differently: 'libsecp256k1 (the copy in rust-secp256k1-sys 0.8.1) compiled to WebAssembly, its '
      + 'precomputed tables included; points cross its API as bytes, so every call checks and copies its arguments '
      + 'in JavaScript and parses its input points (decoded inputs and intermediates are kept uncompressed, which '
      + 'needs no square root, but Y of blind is parsed twice); SHA-256 and HMAC from node:crypto (OpenSSL, '
      + 'which uses SHA-NI where the CPU has it; ours: libsodium, portable C); unblind as C_ + (-r)*K',
  },
};

// The same file as `node bench/inputs.mjs --seed N`.
const inputs = makeInputs(opts.seed, 256);
const work = mkdtempSync(join(tmpdir(), 'cashu-bench-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const inputsPath = join(work, `inputs-seed-${opts.seed}.json`);
writeFileSync(inputsPath, JSON.stringify(inputs) + '\n');

function runSide(name) {
  const { cmd, args } = SIDES[name];
  return runJson(cmd, [...args, '--inputs', inputsPath, '--seconds', String(seconds)], root);
}

// Every quote signature a side made must verify against the inputs' key over
// the digest the mints check (cashu-ts' signMintQuote form).
const signer = schnorr.getPublicKey(Buffer.from(inputs.sign.key, 'hex'));
const quoteDigests = inputs.sign.quotes.map((q, i) => {
  const h = createHash('sha256').update(q);
  for (const o of inputs.sign.outputs[i]) h.update(o.B_);
  return h.digest();
});
function checkSignatures(name, sigs) {
  const bad = sigs.findIndex((s, i) => !schnorr.verify(Buffer.from(s, 'hex'), quoteDigests[i], signer));
  if (sigs.length !== quoteDigests.length || bad >= 0) throw new Error(`${name}: quote signature ${bad} does not verify`);
}

const names = Object.keys(SIDES);
const rates = Object.fromEntries(names.map((n) => [n, Object.fromEntries(OPS.map((op) => [op, []]))]));
const loadStart = await loadAvg();
const checks = [];
for (let round = 0; round < opts.rounds; round++) {
  const got = {};
  for (const name of rotate(names, round)) got[name] = await runSide(name);
  for (const name of names) {
    for (const op of OPS) {
      if (op !== 'sign_mint_quote' && got[name].digests[op] !== got[OURS].digests[op]) {
        throw new Error(`round ${round + 1}: ${name}'s ${op} outputs differ from ours`
          + ` (${got[name].digests[op]} vs ${got[OURS].digests[op]})`);
      }
      rates[name][op].push(got[name].rates[op]);
    }
    if (round === 0) checkSignatures(name, got[name].signatures);
  }
}
for (const name of names.slice(1)) {
  checks.push({ what: `${name}: the outputs of ${OPS.length - 1} operations on ${inputs.count} inputs equal ours in every round`, ok: true });
}
checks.push({ what: `every side's ${inputs.count} quote signatures verify (BIP-340)`, ok: true });
const loadEnd = await loadAvg();

const rows = OPS.map((op) => row(WHAT[op], 'ops/s', 'higher', rates[OURS][op],
  Object.fromEntries(names.slice(1).map((n) => [n, { values: rates[n][op], does_differently: SIDES[n].does_differently }]))));
const report = {
  name: 'cashu',
  title: 'Cashu primitives: ours (libsecp256k1 0.2.0 native, libsodium) vs @cashu/cashu-ts and tiny-secp256k1 + node:crypto',
  command: 'node bench/cashu.mjs',
  rounds: opts.rounds,
  seconds_per_operation: seconds,
  seed: opts.seed,
  inputs: inputs.count,
  load_avg: { start: loadStart, end: loadEnd },
  checks,
  rows,
};
let text = `Cashu primitives, ${opts.rounds} rounds (sides interleaved, order rotating), ${seconds} s per operation`
  + ` per side per round, ${inputs.count} inputs from seed ${opts.seed}; median (min–max)\n`;
text += tableText(rowsTable(rows));
for (const c of checks) text += `check: ${c.what}: ${c.ok ? 'ok' : 'FAILED'}\n`;
text += `load average at start ${loadStart.join(' ')}, at end ${loadEnd.join(' ')} (2 cores, shared)\n`;
emit(opts.json, report, text);
