// The fixed inputs of the Cashu benchmark, the same file for every side:
//   node bench/inputs.mjs [--seed N] [--count N] [--out FILE]
// writes (default to stdout) a JSON object of hex strings:
//   secrets[i]      64 hex characters, hashed as their text (as wallets do)
//   r[i]            blinding factors, 1 <= r < n
//   unblind[i]      {C_, r, K}: compressed points and a factor
//   derive          {seed (64 bytes), keyset_id (version 01), counters}
//   sign            {key, quotes[i], outputs[i] = [{amount, id, B_}]}
// Every byte comes from SHA-256(seed || label || index), so a seed names one
// file on every machine, and neither side draws inputs of its own.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { parseOptions } from './stats.mjs';

const ORDER = secp256k1.Point.CURVE().n;

function stream(seed) {
  return (label, i) => createHash('sha256').update(`${seed}/${label}/${i}`).digest();
}

// A scalar in [1, n): redraws (a new index) in the rare case the bytes are not one.
function scalar(bytes, label, i) {
  for (let k = 0; ; k++) {
    const b = bytes(`${label}/${k}`, i);
    const v = BigInt('0x' + b.toString('hex'));
    if (v > 0n && v < ORDER) return b.toString('hex');
  }
}

const point = (scalarHex) => Buffer.from(secp256k1.getPublicKey(Buffer.from(scalarHex, 'hex'), true)).toString('hex');

export function makeInputs(seed, count) {
  const bytes = stream(seed);
  const idx = Array.from({ length: count }, (_, i) => i);
  const secrets = idx.map((i) => bytes('secret', i).toString('hex'));
  const r = idx.map((i) => scalar(bytes, 'r', i));
  const unblind = idx.map((i) => ({
    C_: point(scalar(bytes, 'C_', i)),
    r: scalar(bytes, 'unblind-r', i),
    K: point(scalar(bytes, 'K', i)),
  }));
  const seedBytes = Buffer.concat([bytes('seed', 0), bytes('seed', 1)]).toString('hex');
  const derive = { seed: seedBytes, keyset_id: '01' + bytes('keyset', 0).toString('hex'), counters: idx };
  const sign = {
    key: scalar(bytes, 'key', 0),
    quotes: idx.map((i) => {
      // A quote id shaped like the mints' UUIDs.
      const h = bytes('quote', i).toString('hex');
      return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
    }),
    outputs: idx.map((i) => [{ amount: 1 + (bytes('amount', i).readUInt16BE(0) % 1024), id: derive.keyset_id,
      B_: point(scalar(bytes, 'B_', i)) }]),
  };
  return { seed, count, secrets, r, unblind, derive, sign };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const argv = process.argv.slice(2);
  const at = argv.indexOf('--out');
  const out = at >= 0 ? argv.splice(at, 2)[1] : null;
  const opts = parseOptions(argv, { seed: 1, count: 256 }, 'usage: node bench/inputs.mjs [--seed N] [--count N] [--out FILE]');
  const text = JSON.stringify(makeInputs(opts.seed, opts.count)) + '\n';
  if (out) writeFileSync(out, text);
  else process.stdout.write(text);
}
