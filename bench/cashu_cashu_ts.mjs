// The operations of bench/cashu_bench.cpp done with @cashu/cashu-ts, for the
// ratios that bench/cashu.sh prints. Prints one JSON object: operation name
// -> operations per second.
// Usage: node bench/cashu_cashu_ts.mjs [seconds per operation, default 1]
import { randomBytes } from 'node:crypto';
import {
  blindMessage,
  deriveSecretAndBlindingFactor,
  getPubKeyFromPrivKey,
  hashToCurve,
  pointFromHex,
  signMintQuote,
  unblindSignature,
} from '@cashu/cashu-ts';
import { bytesToHex } from '@noble/hashes/utils.js';

const seconds = Number(process.argv[2] ?? 1);
const N = 256;
const utf8 = (s) => new TextEncoder().encode(s);
const ORDER = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;

function randomScalar() {
  for (;;) {
    const v = BigInt('0x' + randomBytes(32).toString('hex'));
    if (v > 0n && v < ORDER) return v;
  }
}
const scalarBytes = (v) => Uint8Array.from(Buffer.from(v.toString(16).padStart(64, '0'), 'hex'));
const secrets = Array.from({ length: N }, () => utf8(randomBytes(32).toString('hex')));

// Runs fn for about `seconds` after a short warm-up; operations per second.
function measure(fn) {
  for (let i = 0; i < 200; i++) fn(i);
  let n = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < budget) {
    for (let j = 0; j < 64; j++) fn(n++);
    elapsed = process.hrtime.bigint() - start;
  }
  return (n * 1e9) / Number(elapsed);
}

const rs = Array.from({ length: N }, randomScalar);
const unblindInputs = Array.from({ length: N }, () => ({
  C_: pointFromHex(bytesToHex(getPubKeyFromPrivKey(scalarBytes(randomScalar())))),
  r: randomScalar(),
  K: pointFromHex(bytesToHex(getPubKeyFromPrivKey(scalarBytes(randomScalar())))),
}));
const seed = new Uint8Array(randomBytes(64));
const keysetId = '01' + randomBytes(32).toString('hex');
const signingKey = bytesToHex(scalarBytes(randomScalar()));
const outputs = [
  {
    amount: 8,
    id: '01' + '0'.repeat(64),
    B_: bytesToHex(getPubKeyFromPrivKey(scalarBytes(randomScalar()))),
  },
];
const quote = '9d745270-1405-46de-b5c5-e2762b4f5e00';

const results = {
  HashToCurve: measure((i) => hashToCurve(secrets[i % N])),
  Blind: measure((i) => blindMessage(secrets[i % N], rs[i % N])),
  Unblind: measure((i) => {
    const x = unblindInputs[i % N];
    return unblindSignature(x.C_, x.r, x.K);
  }),
  DeriveV2: measure((i) => deriveSecretAndBlindingFactor(seed, keysetId, i)),
  SignMintQuote: measure(() => signMintQuote(signingKey, quote, outputs)),
};
console.log(JSON.stringify(results));
