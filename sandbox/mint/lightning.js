// The fake Lightning backend behind the sandbox mint. It issues real, signed
// BOLT11 invoices (so wallets that decode them are satisfied) from a fixed test
// node key, and pays outgoing invoices according to a per-invoice script that
// tests set through the admin API.
import bolt11 from 'bolt11';
import { createHash, randomBytes } from 'node:crypto';

// A fixed node key so that invoices made in one run look like they come from
// the same node; it guards nothing.
const TEST_NODE_KEY = createHash('sha256').update('larkpost sandbox lightning node').digest('hex');

export const Outcomes = Object.freeze(['PAID', 'UNPAID', 'PENDING', 'FAILED']);

export class FakeLightning {
  constructor({ defaultOutcome } = {}) {
    this.preimages = new Map(); // payment_hash -> preimage (invoices we made)
    this.scripts = new Map(); // payment_hash -> script
    this.paid = new Set(); // payment hashes paid out through a melt
    this.defaultOutcome = normalizeScript(defaultOutcome ?? { outcome: 'PAID', fee_paid: 0 });
  }

  // A signed invoice for `amountSat` sats; the preimage is kept so that a melt
  // of this invoice answers the true preimage.
  makeInvoice(amountSat, { description = 'sandbox invoice', expirySeconds = 3600 } = {}) {
    if (!Number.isSafeInteger(amountSat) || amountSat <= 0) {
      throw new Error('invoice amount must be a positive integer');
    }
    const preimage = randomBytes(32).toString('hex');
    const paymentHash = createHash('sha256').update(Buffer.from(preimage, 'hex')).digest('hex');
    const encoded = bolt11.encode({
      satoshis: amountSat,
      timestamp: Math.floor(Date.now() / 1000),
      tags: [
        { tagName: 'payment_hash', data: paymentHash },
        { tagName: 'payment_secret', data: randomBytes(32).toString('hex') },
        { tagName: 'description', data: description },
        { tagName: 'expire_time', data: expirySeconds },
      ],
    });
    const signed = bolt11.sign(encoded, TEST_NODE_KEY);
    this.preimages.set(paymentHash, preimage);
    return { bolt11: signed.paymentRequest, payment_hash: paymentHash, preimage };
  }

  // Reads amount and payment hash of any BOLT11 invoice of a known network.
  // Throws on text that is not a valid invoice.
  decode(invoice) {
    if (typeof invoice !== 'string' || invoice.length === 0) throw new Error('no invoice');
    const d = bolt11.decode(invoice.trim());
    const paymentHash = d.tagsObject.payment_hash;
    if (!paymentHash) throw new Error('invoice has no payment hash');
    let amountSat = null;
    if (d.millisatoshis != null) amountSat = Number((BigInt(d.millisatoshis) + 999n) / 1000n);
    return { amountSat, paymentHash, expiresAt: d.timeExpireDate ?? null };
  }

  script(paymentHash, script) {
    this.scripts.set(paymentHash, normalizeScript(script));
  }

  scriptFor(paymentHash) {
    return this.scripts.get(paymentHash) ?? this.defaultOutcome;
  }

  preimageFor(paymentHash) {
    return this.preimages.get(paymentHash) ?? randomBytes(32).toString('hex');
  }
}

export function normalizeScript(s) {
  if (s === null || typeof s !== 'object') throw new Error('melt outcome must be an object');
  let outcome = String(s.outcome ?? 'PAID').toUpperCase();
  let drop = s.drop === true;
  // "dropped connection after paying" as one word
  if (outcome === 'DROP' || outcome === 'DROPPED') {
    outcome = 'PAID';
    drop = true;
  }
  if (!Outcomes.includes(outcome)) throw new Error(`unknown melt outcome ${s.outcome}`);
  const feePaid = s.fee_paid ?? 0;
  if (!Number.isSafeInteger(feePaid) || feePaid < 0) throw new Error('fee_paid must be a non-negative integer');
  const delayMs = s.delay_ms ?? 0;
  if (!Number.isFinite(delayMs) || delayMs < 0) throw new Error('delay_ms must be a non-negative number');
  let feeReserve = null;
  if (s.fee_reserve !== undefined && s.fee_reserve !== null) {
    if (!Number.isSafeInteger(s.fee_reserve) || s.fee_reserve < 0) throw new Error('fee_reserve must be a non-negative integer');
    feeReserve = s.fee_reserve;
  }
  return {
    outcome,
    fee_paid: feePaid,
    delay_ms: delayMs,
    drop,
    change: s.change !== false,
    fee_reserve: feeReserve,
  };
}
