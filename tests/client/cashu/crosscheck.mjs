// Independent computation of the Cashu cases that crosscheck_test.cpp draws
// at random, with @cashu/cashu-ts (and @noble/hashes where cashu-ts keeps a
// function to itself). Usage: node crosscheck.mjs <cases.json> <answers.json>
import { readFileSync, writeFileSync } from 'node:fs';
import {
  blindMessage,
  createBlindSignature,
  deriveKeysetId,
  deriveSecretAndBlindingFactor,
  getPubKeyFromPrivKey,
  hashToCurve,
  pointFromHex,
  schnorrVerifyDigest,
  unblindSignature,
  verifyMintQuoteSignature,
  verifyUnblindedSignature,
} from '@cashu/cashu-ts';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

const [, , inPath, outPath] = process.argv;
const cases = JSON.parse(readFileSync(inPath, 'utf8'));
const utf8 = (s) => new TextEncoder().encode(s);

function keysetId(c) {
  const options = { unit: c.unit, input_fee_ppk: c.input_fee_ppk };
  if (c.final_expiry !== undefined) options.expiry = c.final_expiry;
  return deriveKeysetId(c.keys, options);
}

function derive(c) {
  const d = deriveSecretAndBlindingFactor(hexToBytes(c.seed), c.keyset_id, c.counter);
  return { secret: bytesToHex(d.secret), r: bytesToHex(d.blindingFactor) };
}

function blind(c) {
  const r = BigInt('0x' + c.r);
  const k = hexToBytes(c.k);
  const K = pointFromHex(bytesToHex(getPubKeyFromPrivKey(k)));
  const B_ = blindMessage(utf8(c.secret), r).B_;
  // The mint signs the B_ we made; cashu-ts unblinds it on its own.
  const C_ = createBlindSignature(pointFromHex(c.ours_B_), k, c.keyset_id).C_;
  const C = unblindSignature(C_, r, K);
  const ours_verifies = verifyUnblindedSignature(
    { id: c.keyset_id, secret: utf8(c.secret), C: pointFromHex(c.ours_C) },
    k,
  );
  return { B_: B_.toHex(true), C_: C_.toHex(true), C: C.toHex(true), ours_verifies };
}

// NUT-20 length-prefixed message, built from its definition.
function quoteDigest(quote, outputs) {
  const parts = [utf8('Cashu_MintQuoteSig_v1')];
  const len32 = (n) => new Uint8Array([n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
  const q = utf8(quote);
  parts.push(len32(q.length), q);
  for (const o of outputs) {
    let hex = BigInt(o.amount).toString(16);
    if (hex === '0') hex = '';
    if (hex.length % 2) hex = '0' + hex;
    const a = hexToBytes(hex);
    const b = hexToBytes(o.B_);
    parts.push(len32(a.length), a, len32(b.length), b);
  }
  const total = parts.reduce((n, p) => n + p.length, 0);
  const msg = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    msg.set(p, at);
    at += p.length;
  }
  return sha256(msg);
}

function quoteSig(c) {
  const outputs = c.outputs.map((o) => ({ amount: o.amount, id: o.id, B_: o.B_ }));
  const digest = quoteDigest(c.quote, c.outputs);
  return {
    digest: bytesToHex(digest),
    legacy_digest: bytesToHex(sha256(utf8(c.quote + c.outputs.map((o) => o.B_).join('')))),
    ours_verifies: schnorrVerifyDigest(c.ours_sig, digest, c.pubkey),
    ours_legacy_verifies: verifyMintQuoteSignature(c.pubkey, c.quote, outputs, c.ours_legacy_sig),
  };
}

const answers = {
  keyset_ids: cases.keyset_ids.map(keysetId),
  derive: cases.derive.map(derive),
  hash_to_curve: cases.hash_to_curve.map((m) => hashToCurve(hexToBytes(m)).toHex(true)),
  blind: cases.blind.map(blind),
  quote_sigs: cases.quote_sigs.map(quoteSig),
};
writeFileSync(outPath, JSON.stringify(answers));
