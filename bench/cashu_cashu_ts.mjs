// The operations of bench/cashu_bench.cpp with @cashu/cashu-ts (its curve
// work is @noble/curves, its hashing @noble/hashes: JavaScript with BigInt),
// on the same inputs. Run by bench/cashu.mjs:
//   node bench/cashu_cashu_ts.mjs --inputs FILE [--seconds S]
import {
  blindMessage,
  deriveSecretAndBlindingFactor,
  hashToCurve,
  pointFromHex,
  signMintQuote,
  unblindSignature,
} from '@cashu/cashu-ts';
import { readInputs, runSide } from './cashu_side.mjs';

const { inputs, seconds } = readInputs();
const n = inputs.secrets.length;
const hex = (b) => Buffer.from(b).toString('hex');
// Decoded before any clock starts, as cashu_bench.cpp does.
const secrets = inputs.secrets.map((s) => new TextEncoder().encode(s));
const rs = inputs.r.map((r) => BigInt('0x' + r));
const unblind = inputs.unblind.map((u) => ({ C_: pointFromHex(u.C_), r: BigInt('0x' + u.r), K: pointFromHex(u.K) }));
const seed = Uint8Array.from(Buffer.from(inputs.derive.seed, 'hex'));
const { keyset_id: keyset, counters } = inputs.derive;
const { key, quotes, outputs } = inputs.sign;

const ops = {
  hash_to_curve: (i) => hashToCurve(secrets[i]),
  blind: (i) => blindMessage(secrets[i], rs[i]),
  unblind: (i) => unblindSignature(unblind[i].C_, unblind[i].r, unblind[i].K),
  derive_v2: (i) => deriveSecretAndBlindingFactor(seed, keyset, counters[i]),
  sign_mint_quote: (i) => signMintQuote(key, quotes[i], outputs[i]),
};
const text = {
  hash_to_curve: (p) => p.toHex(true),
  blind: (b) => b.B_.toHex(true),
  unblind: (p) => p.toHex(true),
  derive_v2: (d) => `${hex(d.secret)} ${hex(d.blindingFactor)}`,
  sign_mint_quote: (s) => s,
};
runSide('@cashu/cashu-ts', n, seconds, Object.fromEntries(Object.entries(ops).map(([name, f]) => [name,
  { once: (i) => text[name](f(i)), timed: f }])));
