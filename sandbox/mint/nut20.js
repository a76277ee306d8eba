// NUT-20 quote signatures: the mint checks that whoever mints a locked quote
// holds the secret key of the quote's pubkey.
//
// Two message forms exist in the wild:
//  - current (cashubtc/nuts#375): SHA-256 over a domain tag and length-framed
//    quote id and outputs (amount as minimal big-endian bytes, B_ as raw bytes);
//  - legacy: SHA-256 over the quote id followed by every B_ as hex text.
// cashu-ts 4.x exports only the legacy verifier; the current digest is built
// here and checked with cashu-ts' BIP-340 verifier.
import { schnorrVerifyDigest, verifyMintQuoteSignature } from '@cashu/cashu-ts';
import { sha256 } from '@noble/hashes/sha2.js';

const DOMAIN_TAG = new TextEncoder().encode('Cashu_MintQuoteSig_v1');

function len32(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, false);
  return b;
}

function minimalBigEndian(amount) {
  let v = BigInt(amount);
  if (v < 0n) throw new Error('negative amount');
  const bytes = [];
  while (v > 0n) {
    bytes.unshift(Number(v & 0xffn));
    v >>= 8n;
  }
  return Uint8Array.from(bytes);
}

function hexBytes(hex) {
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new Error('B_ is not hex');
  }
  return Uint8Array.from(Buffer.from(hex, 'hex'));
}

// Digest of the current form. Throws on an output whose B_ is not hex.
export function currentDigest(quote, outputs) {
  const h = sha256.create();
  h.update(DOMAIN_TAG);
  const q = new TextEncoder().encode(quote);
  h.update(len32(q.length));
  h.update(q);
  for (const o of outputs) {
    const a = minimalBigEndian(o.amount);
    h.update(len32(a.length));
    h.update(a);
    const b = hexBytes(o.B_);
    h.update(len32(b.length));
    h.update(b);
  }
  return h.digest();
}

// Digest of the legacy form, for logging and tests; verification goes
// through cashu-ts' own legacy verifier.
export function legacyDigest(quote, outputs) {
  let text = quote;
  for (const o of outputs) text += o.B_;
  return sha256(new TextEncoder().encode(text));
}

// A quote pubkey must be a 33-byte compressed point (NUT-20).
export function isCompressedPubkey(pubkey) {
  return typeof pubkey === 'string' && /^0[23][0-9a-fA-F]{64}$/.test(pubkey);
}

export function verifyCurrent(pubkey, quote, outputs, signature) {
  if (!isCompressedPubkey(pubkey) || typeof signature !== 'string') return false;
  let digest;
  try {
    digest = currentDigest(quote, outputs);
  } catch {
    return false;
  }
  return schnorrVerifyDigest(signature, digest, pubkey);
}

export function verifyLegacy(pubkey, quote, outputs, signature) {
  if (!isCompressedPubkey(pubkey) || typeof signature !== 'string') return false;
  return verifyMintQuoteSignature(pubkey, quote, outputs, signature);
}
