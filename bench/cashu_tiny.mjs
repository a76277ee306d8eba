// The operations of bench/cashu_bench.cpp as fast as JavaScript does them:
// curve work in tiny-secp256k1 (libsecp256k1 compiled to WebAssembly),
// hashing and HMAC in node:crypto (OpenSSL), on the same inputs. Run by
// bench/cashu.mjs:
//   node bench/cashu_tiny.mjs --inputs FILE [--seconds S]
import { createHash, createHmac, randomBytes } from 'node:crypto';
import * as ecc from 'tiny-secp256k1';
import { readInputs, runSide } from './cashu_side.mjs';

const { inputs, seconds } = readInputs();
const n = inputs.secrets.length;
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');
const ORDER = bytes('fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141');

// NUT-00: the first counter (4 bytes little-endian) whose 0x02 || h is a point.
const DOMAIN = Buffer.from('Secp256k1_HashToCurve_Cashu_');
function hashToCurve(message) {
  const m = createHash('sha256').update(DOMAIN).update(message).digest();
  const counter = Buffer.alloc(4);
  const candidate = new Uint8Array(33);
  candidate[0] = 2;
  for (let c = 0; c < 65536; c++) {
    counter.writeUInt32LE(c);
    candidate.set(createHash('sha256').update(m).update(counter).digest(), 1);
    if (ecc.isPoint(candidate)) return candidate;
  }
  throw new Error('no point found');
}

// B_ = Y + r*G
const blind = (secret, r) => ecc.pointAdd(hashToCurve(secret), ecc.pointFromScalar(r, true), true);
// C = C_ - r*K, as C_ + (-r)*K
const unblind = (C_, r, K) => ecc.pointAdd(C_, ecc.pointMultiply(K, ecc.privateNegate(r), true), true);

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
  const h = createHash('sha256').update(quote);
  for (const o of outputs) h.update(o.B_);
  return ecc.signSchnorr(h.digest(), key, randomBytes(32));
}

// Decoded before any clock starts, as cashu_bench.cpp does.
const secrets = inputs.secrets.map((s) => Buffer.from(s));
const rs = inputs.r.map(bytes);
const ub = inputs.unblind.map((u) => ({ C_: bytes(u.C_), r: bytes(u.r), K: bytes(u.K) }));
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
