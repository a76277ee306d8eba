// The NIP-13 search done as well as Node allows, on the event
// bench/pow_bench.cpp mines, for a fixed time; prints JSON with attempts per
// second of wall and of CPU time.
//   node bench/pow_node.mjs crypto|copy|midstate [seconds]
//
// node:crypto cannot be given a SHA-256 state nor asked for one, but a Hash
// can be copied after it has taken the blocks before the nonce. The peers:
//   crypto    the serialisation is built once; per attempt the nonce digits
//             are rewritten in place in a Buffer and the whole event is
//             hashed by node:crypto's native SHA-256 (OpenSSL, SHA-NI where
//             the CPU has it): every block of the event per attempt.
//   copy      our method with node:crypto: a Hash that has taken the blocks
//             before the nonce is copied per attempt (Hash.copy()), given
//             the last block's bytes and finished: one native compression
//             per attempt, plus a Hash object made and freed.
//   midstate  our method in plain JavaScript: the blocks before the nonce
//             are compressed once, and each attempt compresses only the last
//             block, with a SHA-256 compression written in JavaScript.
// Before timing, each mines the event to 12 bits and checks its id with a
// plain node:crypto SHA-256 of the serialisation.
import { createHash } from 'node:crypto';

import { leadingZeroBits, rate } from './pow_rate.mjs';

const mode = process.argv[2];
const seconds = Number(process.argv[3] ?? 1);
if (!['crypto', 'copy', 'midstate'].includes(mode)) {
  process.stderr.write('usage: node bench/pow_node.mjs crypto|copy|midstate [seconds]\n');
  process.exit(2);
}

const event = {
  kind: 27235,
  pubkey: 'dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659',
  created_at: 1700000000,
  tags: [
    ['u', 'https://mail.example/v1/mailbox'],
    ['method', 'POST'],
    ['n', '0123456789abcdef'],
  ],
  content: '',
};

const LOW = 9; // digits that change per attempt
// The serialisation split around the nonce text, and a width for the nonce
// that puts its last LOW digits, the rest of the event and the padding in
// one final block (the same layout as ours).
function layout(difficulty) {
  const ser = (nonce) =>
    JSON.stringify([0, event.pubkey, event.created_at, event.kind,
      [...event.tags, ['nonce', nonce, String(difficulty)]], event.content]);
  const mark = '\u0001';
  const [prefix, suffix] = ser(mark).split(JSON.stringify(mark).slice(1, -1));
  const p = Buffer.byteLength(prefix);
  const s = Buffer.byteLength(suffix);
  for (let k = 5; k < 69; k++) {
    const total = p + k + LOW + s;
    const tailStart = Math.floor((p + k) / 64) * 64;
    if (tailStart + 64 >= total + 9 && p + k + LOW <= tailStart + 64) {
      return { prefix, suffix, fixed: '1' + '0'.repeat(k - 1), tailStart, digitsAt: p + k };
    }
  }
  throw new Error('no one-block layout');
}

// Attempts over [nonce "fixed000000000" ...): calls `attempt()` (true when it
// found one) until found, or until `until` (process.hrtime.bigint()) passes.
function search(attempt, until) {
  let n = 0;
  for (;;) {
    for (let i = 0; i < 4096; i++) {
      n++;
      if (attempt()) return { found: true, attempts: n };
    }
    if (process.hrtime.bigint() > until) return { found: false, attempts: n };
  }
}

// Increments the decimal digits buf[at .. at+len) in place.
function odometer(buf, at, len) {
  let k = at + len;
  while (k > at && buf[k - 1] === 0x39) buf[--k] = 0x30;
  if (k === at) throw new Error('nonce space exhausted');
  buf[k - 1]++;
}

function cryptoSearcher(difficulty) {
  const lay = layout(difficulty);
  const buf = Buffer.from(lay.prefix + lay.fixed + '0'.repeat(LOW) + lay.suffix);
  const at = lay.digitsAt;
  let digest;
  const attempt = () => {
    odometer(buf, at, LOW);
    digest = createHash('sha256').update(buf).digest();
    return leadingZeroBits(digest) >= difficulty;
  };
  return { attempt, message: () => buf, digest: () => digest, blocks: Math.ceil((buf.length + 9) / 64) };
}

function copySearcher(difficulty) {
  const lay = layout(difficulty);
  const msg = Buffer.from(lay.prefix + lay.fixed + '0'.repeat(LOW) + lay.suffix);
  const head = createHash('sha256').update(msg.subarray(0, lay.tailStart));
  const tail = msg.subarray(lay.tailStart);
  const at = lay.digitsAt - lay.tailStart;
  let digest;
  const attempt = () => {
    odometer(tail, at, LOW);
    digest = head.copy().update(tail).digest();
    return leadingZeroBits(digest) >= difficulty;
  };
  return { attempt, message: () => msg, digest: () => digest, blocks: 1 };
}

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// One SHA-256 compression of the 16 words in w into out, starting from
// state s (out may be s).
const W = new Int32Array(64);
function compress(s, w, out) {
  W.set(w);
  for (let t = 16; t < 64; t++) {
    const a = W[t - 15];
    const b = W[t - 2];
    const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
    const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
    W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
  }
  let a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  for (let t = 0; t < 64; t++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[t] + W[t]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
    h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
  }
  out[0] = (s[0] + a) | 0; out[1] = (s[1] + b) | 0; out[2] = (s[2] + c) | 0; out[3] = (s[3] + d) | 0;
  out[4] = (s[4] + e) | 0; out[5] = (s[5] + f) | 0; out[6] = (s[6] + g) | 0; out[7] = (s[7] + h) | 0;
}

function midstateSearcher(difficulty) {
  const lay = layout(difficulty);
  const msg = Buffer.from(lay.prefix + lay.fixed + '0'.repeat(LOW) + lay.suffix);
  const tail = Buffer.alloc(64);
  msg.copy(tail, 0, lay.tailStart);
  tail[msg.length - lay.tailStart] = 0x80;
  tail.writeBigUInt64BE(BigInt(msg.length * 8), 56);
  const words = (buf, at) => Int32Array.from({ length: 16 }, (_, i) => buf.readInt32BE(at + 4 * i));
  const mid = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  for (let at = 0; at < lay.tailStart; at += 64) compress(mid, words(msg, at), mid);
  const at = lay.digitsAt - lay.tailStart;
  const w = new Int32Array(16);
  const out = new Int32Array(8);
  const mask = difficulty >= 32 ? -1 : ~(-1 >>> difficulty);
  const first = at >> 2;
  const last = (at + LOW - 1) >> 2;
  const base = words(tail, 0);
  const attempt = () => {
    odometer(tail, at, LOW);
    for (let i = first; i <= last; i++) base[i] = tail.readInt32BE(4 * i);
    w.set(base);
    compress(mid, w, out);
    if ((out[0] & mask) !== 0) return false;
    const digest = Buffer.alloc(32);
    out.forEach((x, i) => digest.writeInt32BE(x, 4 * i));
    return leadingZeroBits(digest) >= difficulty;
  };
  const message = () => Buffer.concat([msg.subarray(0, lay.tailStart), tail.subarray(0, msg.length - lay.tailStart)]);
  const digest = () => {
    const d = Buffer.alloc(32);
    out.forEach((x, i) => d.writeInt32BE(x, 4 * i));
    return d;
  };
  return { attempt, message, digest, blocks: 1 };
}

const make = { crypto: cryptoSearcher, copy: copySearcher, midstate: midstateSearcher }[mode];

// The check: a 12-bit search whose id a plain SHA-256 confirms.
const probe = make(12);
const found = search(probe.attempt, process.hrtime.bigint() + 60_000_000_000n);
const plain = createHash('sha256').update(probe.message()).digest();
const check = found.found && plain.equals(probe.digest()) && leadingZeroBits(plain) >= 12;

const timed = make(256);
const figures = rate(seconds, (limit) => search(timed.attempt, limit).attempts);
console.log(JSON.stringify({ mode, check, blocks_per_attempt: timed.blocks, ...figures }));
