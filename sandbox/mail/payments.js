// Lightning invoices for paid requests, signed on a fixed test node key so
// that any BOLT11 decoder sees a consistent amount, payment hash and payee.
import { createHash, randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

// Regtest keeps these invoices from ever being mistaken for real ones.
const REGTEST = { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] };

// Fixed test node key: derived from a public string, worthless by design.
export const TEST_NODE_KEY = createHash('sha256').update('larkpost sandbox lightning node').digest('hex');

export const INVOICE_EXPIRY_S = 3600;

/** Make a signed BOLT11 invoice. Returns { bolt11, paymentHash, preimage, expiresAt (ms) }. */
export function makeInvoice({ amountSats, description, nowMs = Date.now() }) {
  const preimage = randomBytes(32);
  const paymentHash = createHash('sha256').update(preimage).digest('hex');
  const timestamp = Math.floor(nowMs / 1000);
  const encoded = bolt11.encode({
    network: REGTEST,
    satoshis: amountSats,
    timestamp,
    tags: [
      { tagName: 'payment_hash', data: paymentHash },
      { tagName: 'payment_secret', data: randomBytes(32).toString('hex') },
      { tagName: 'description', data: description },
      { tagName: 'expire_time', data: INVOICE_EXPIRY_S },
      { tagName: 'min_final_cltv_expiry', data: 18 },
    ],
  });
  const signed = bolt11.sign(encoded, TEST_NODE_KEY);
  return {
    bolt11: signed.paymentRequest,
    paymentHash,
    preimage: preimage.toString('hex'),
    expiresAt: (timestamp + INVOICE_EXPIRY_S) * 1000,
  };
}

export function decodeInvoice(text) {
  return bolt11.decode(text);
}
