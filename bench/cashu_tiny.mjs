// The operations of bench/cashu_bench.cpp as fast as JavaScript does them:
// curve work in tiny-secp256k1 (libsecp256k1 compiled to WebAssembly),
// hashing and HMAC in node:crypto (OpenSSL), on the same inputs. Run by
// bench/cashu.mjs:
//   node bench/cashu_tiny.mjs --inputs FILE [--seconds S]
import { createHmac, hash, randomBytes } from 'node:crypto';
import * as ecc from 'tiny-secp256k1';
import { readInputs, runSide } from './cashu_side.mjs';

const { inputs, seconds } = readInputs();
const n = inputs.secrets.length;
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');
const ORDER = bytes('fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141');

// One-shot SHA-256 (node:crypto's hash(), 2-4x faster than a Hash object
// for inputs this short).
const sha256 = (data) => hash('sha256', data, 'buffer');

// NUT-00: the first counter (4 bytes little-endian) whose 0x02 || h is a point.
const DOMAIN = Buffer.from('Secp256k1_HashToCurve_Cashu_');
function hashToCurve(message) {
  const m = sha256(Buffer.concat([DOMAIN, message]));
  const input = Buffer.alloc(36);
  m.copy(input);
  const candidate = new Uint8Array(33);
  candidate[0] = 2;
  for (let c = 0; c < 65536; c++) {
    input.writeUInt32LE(c, 32);
    candidate.set(sha256(input), 1);
    if (ecc.isPoint(candidate)) return candidate;
  }
  throw new Error('no point found');
}

// Points cross tiny-secp256k1's API as bytes, and a compressed one costs a
// square root each time it is read: intermediate points and the decoded
// inputs stay uncompressed (65 bytes), which only needs a curve check.
// B_ = Y + r*G
const blind = (secret, r) => ecc.pointAdd(hashToCurve(secret), ecc.pointFromScalar(r, false), true);
// C = C_ - r*K, as C_ + (-r)*K
const unblind = (C_, r, K) => ecc.pointAdd(C_, ecc.pointMultiply(K, ecc.privateNegate(r), false), true);

// NUT-13 for version-01 keysets.
const KDF = Buffer.from('Cashu_KDF_HMAC_SHA256');
function deriveV2(seed, keysetId, counter) {
  const c = Buffer.alloc(8);
  c.writeBigUInt64BE(BigInt(counter));
  const base = Buffer.concat([KDF, keysetId, c]);
  const secret = createHmac('sha256', seed).update(base).update(Buffer.of(0)).digest();
  let r = createHmac('sha256', seed).update(base).update(Buffer.of(1)).digest();
  // r mod n: one subtraction at most, and only for 1 in 2^128 of the values.
  if (Buffer.compare(r, ORDER) >= 0) r = Buffer.from((BigInt('0x' + hex(r)) - BigInt('0x' + hex(ORDER))).toString(16).padStart(64, '0'), 'hex');
  return { secret: secret.toString('hex'), r };
}

// NUT-20 as the mints before the length-prefixed form check it: SHA-256 of
// the quote id and every B_ as text; BIP-340 with fresh auxiliary randomness.
function signMintQuote(key, quote, outputs) {
  let text = quote;
  for (const o of outputs) text += o.B_;
  return ecc.signSchnorr(sha256(text), key, randomBytes(32));
}

// Decoded before any clock starts, as cashu_bench.cpp does.
const secrets = inputs.secrets.map((s) => Buffer.from(s));
const rs = inputs.r.map(bytes);
const wide = (h) => ecc.pointCompress(bytes(h), false);
const ub = inputs.unblind.map((u) => ({ C_: wide(u.C_), r: bytes(u.r), K: wide(u.K) }));
const seed = Buffer.from(inputs.derive.seed, 'hex');
const keyset = Buffer.from(inputs.derive.keyset_id, 'hex');
const { counters } = inputs.derive;
const key = bytes(inputs.sign.key);
const { quotes, outputs } = inputs.sign;

const ops = {
  hash_to_curve: (i) => hashToCurve(secrets[i]),
  blind: (i) => blind(secrets[i], rs[i]),
  unblind: (i) => unblind(ub[i].C_, ub[i].r, ub[i].K),
  derive_v2: (i) => deriveV2(seed, keyset, counters[i]),
  sign_mint_quote: (i) => signMintQuote(key, quotes[i], outputs[i]),
};
const text = {
  derive_v2: (d) => `${d.secret} ${hex(d.r)}`,
};
runSide('tiny-secp256k1', n, seconds, Object.fromEntries(Object.entries(ops).map(([name, f]) => [name,
  { once: (i) => (text[name] ?? hex)(f(i)), timed: f }])));
