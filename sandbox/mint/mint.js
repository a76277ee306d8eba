// The state and rules of the sandbox mint, apart from HTTP: keysets, quotes,
// the NUT-03/04/05/07/08/09 operations, NUT-20 locked quotes and the ledger.
//
// All curve work goes through @cashu/cashu-ts' mint-side functions
// (createNewMintKeys, createBlindSignature, verifyUnblindedSignature,
// hashToCurve, createDLEQProof). Every operation checks everything before it
// changes anything, so a refused request leaves no trace; Node runs each
// handler to its first await without interruption, and the only awaits (the
// scripted Lightning delay of a melt, the payment notification after it) come
// after the inputs are marked pending or the melt is booked.
import {
  createBlindSignature,
  createDLEQProof,
  createNewMintKeys,
  hashToCurve,
  pointFromHex,
  serializeMintKeys,
  verifyUnblindedSignature,
} from '@cashu/cashu-ts';
import { createHash, randomBytes } from 'node:crypto';
import { Codes, refuse } from './errors.js';
import { FakeLightning, normalizeScript } from './lightning.js';
import { isCompressedPubkey, verifyCurrent, verifyLegacy } from './nut20.js';

const UNIT = 'sat';
const utf8 = new TextEncoder();

export const DEFAULTS = Object.freeze({
  inputFeePpk: 0, // fee of the active keyset
  inactiveKeyset: true, // also create an older, inactive keyset
  inactiveFeePpk: 0,
  finalExpiry: undefined, // final_expiry of the active keyset (Unix seconds)
  keyLevels: 64, // amounts 1 .. 2^(keyLevels-1)
  nut20Legacy: false,
  feeReserveMin: 2,
  feeReservePercent: 1,
  quoteTtlSeconds: 3600,
  maxAmount: 2 ** 31,
  dleq: true,
  name: 'larkpost sandbox mint',
  payNotify: '', // URL told {"bolt11"} of every invoice a melt paid
});

// A payee that does not answer must not hold a melt for the whole time a
// wallet waits for the mint.
const NOTIFY_TIMEOUT_MS = 5000;

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

function newQuoteId() {
  return randomBytes(18).toString('base64url');
}

function sum(items) {
  return items.reduce((s, x) => s + x.amount, 0);
}

// Powers of two of n, largest first, none above `largest` (the keyset's
// biggest amount).
function splitDescending(n, largest) {
  const parts = [];
  while (n >= largest) {
    parts.push(largest);
    n -= largest;
  }
  for (let p = largest / 2; p >= 1; p /= 2) {
    if (n >= p) {
      parts.push(p);
      n -= p;
    }
  }
  return parts;
}

function isPreimageOf(preimage, paymentHash) {
  return (
    typeof preimage === 'string' &&
    /^[0-9a-f]{64}$/.test(preimage) &&
    createHash('sha256').update(Buffer.from(preimage, 'hex')).digest('hex') === paymentHash
  );
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function hex(bytes) {
  return Buffer.from(bytes).toString('hex');
}

export class SandboxMint {
  constructor(options = {}) {
    this.config = { ...DEFAULTS, ...options };
    // With a seed the keysets derive from it (BIP-32, slower); without one
    // they are random, which starts the mint several times faster.
    if (options.seed !== undefined && !/^([0-9a-fA-F]{2}){16,}$/.test(options.seed)) {
      throw new Error('seed must be at least 16 bytes of hex');
    }
    this.seed = options.seed ? Buffer.from(options.seed, 'hex') : null;
    const levels = this.config.keyLevels;
    if (!Number.isInteger(levels) || levels < 1 || levels > 64) throw new Error('keyLevels must be 1..64');
    this.keysets = []; // oldest first; the listing keeps this order
    this.lightning = new FakeLightning({ defaultOutcome: options.defaultMeltOutcome });
    this.mintQuotes = new Map();
    this.meltQuotes = new Map();
    // B_ of every output ever signed -> its signature: NUT-03 forbids a
    // second signature on the same B_, NUT-09 hands the first one out again.
    this.signatures = new Map();
    this.reservedB = new Set(); // blank outputs of melts still in flight
    this.spent = new Map(); // Y -> {Y, amount, id, op, ref}
    this.pending = new Map(); // Y -> {Y, amount, id, quote}
    this.issued = []; // {op, ref, amount, count}
    this.melts = []; // paid melts: {quote, amount, routing_fee, input_fee, change, kept}
    this.totals = {
      issued: 0,
      spent: 0,
      lightning_in: 0,
      lightning_out: 0,
      routing_fees: 0,
      input_fees: 0,
      kept: 0,
      admin_issued: 0,
    };
    this.infoPubkey = hex(createNewMintKeys(1, this.derivedSeed('info')).pubKeys['1']);

    if (this.config.inactiveKeyset) {
      this.addKeyset({ input_fee_ppk: this.config.inactiveFeePpk });
    }
    this.addKeyset({ input_fee_ppk: this.config.inputFeePpk, final_expiry: this.config.finalExpiry });
  }

  // ---------------------------------------------------------------- keysets

  derivedSeed(label) {
    if (!this.seed) return undefined;
    return Uint8Array.from(createHash('sha256').update(this.seed).update(label).digest());
  }

  // Adds a keyset and makes it the only active one. With a mint seed its keys
  // derive from the seed and the keyset's position, so a fixed seed gives
  // fixed keysets.
  addKeyset({ input_fee_ppk = 0, final_expiry } = {}) {
    if (!Number.isSafeInteger(input_fee_ppk) || input_fee_ppk < 0) throw new Error('input_fee_ppk must be a non-negative integer');
    if (final_expiry !== undefined && final_expiry !== null && !Number.isSafeInteger(final_expiry)) {
      throw new Error('final_expiry must be an integer');
    }
    const pair = createNewMintKeys(this.config.keyLevels, this.derivedSeed(`keyset/${this.keysets.length}`), {
      unit: UNIT,
      input_fee_ppk,
      expiry: final_expiry ?? undefined,
      versionByte: 1,
    });
    for (const k of this.keysets) k.active = false;
    const keyset = {
      id: pair.keysetId,
      unit: UNIT,
      active: true,
      fee: input_fee_ppk,
      finalExpiry: final_expiry ?? undefined,
      pub: serializeMintKeys(pair.pubKeys),
      priv: pair.privKeys,
    };
    this.keysets.push(keyset);
    return keyset;
  }

  activeKeyset() {
    return this.keysets.find((k) => k.active);
  }

  keyset(id) {
    return this.keysets.find((k) => k.id === id);
  }

  keysetsAnswer() {
    return {
      keysets: this.keysets.map((k) => ({
        id: k.id,
        unit: k.unit,
        active: k.active,
        input_fee_ppk: k.fee,
        ...(k.finalExpiry ? { final_expiry: k.finalExpiry } : {}),
      })),
    };
  }

  keysEntry(k) {
    return {
      id: k.id,
      unit: k.unit,
      active: k.active,
      keys: { ...k.pub },
      ...(k.finalExpiry ? { final_expiry: k.finalExpiry } : {}),
    };
  }

  // NUT-01: /v1/keys lists the active keysets only.
  keysAnswer(id) {
    if (id === undefined) return { keysets: this.keysets.filter((k) => k.active).map((k) => this.keysEntry(k)) };
    const k = this.keyset(id);
    if (!k) throw refuse(Codes.KEYSET_UNKNOWN, `keyset ${id} is not known`);
    return { keysets: [this.keysEntry(k)] };
  }

  info() {
    const methods = [{ method: 'bolt11', unit: UNIT, min_amount: 1, max_amount: this.config.maxAmount }];
    const nuts = {
      4: { methods, disabled: false },
      5: { methods, disabled: false },
      7: { supported: true },
      8: { supported: true },
      9: { supported: true },
      20: { supported: true },
    };
    if (this.config.dleq) nuts[12] = { supported: true };
    return {
      name: this.config.name,
      pubkey: this.infoPubkey,
      version: 'larkpost-sandbox/1',
      description: 'local stand-in mint with a scripted Lightning backend',
      nuts,
      time: nowSeconds(),
    };
  }

  // ---------------------------------------------------------------- checks

  // Parses blinded messages. Blank outputs (NUT-08) carry an amount the mint
  // ignores, so only their point and keyset are checked.
  parseOutputs(outputs, { blank = false, allowInactive = false, what = 'outputs' } = {}) {
    if (!Array.isArray(outputs)) throw refuse(Codes.BAD_REQUEST, `${what} must be a list`);
    const seen = new Set();
    const parsed = outputs.map((o, i) => {
      if (!isObject(o)) throw refuse(Codes.BAD_REQUEST, `${what}[${i}] is not an object`);
      if (typeof o.B_ !== 'string' || typeof o.id !== 'string') {
        throw refuse(Codes.BAD_REQUEST, `${what}[${i}] needs "id" and "B_"`);
      }
      let point;
      try {
        point = pointFromHex(o.B_);
      } catch {
        throw refuse(Codes.BAD_REQUEST, `${what}[${i}] B_ is not a curve point`);
      }
      const B = hex(point.toBytes(true));
      if (seen.has(B)) throw refuse(Codes.DUPLICATE_OUTPUTS, 'duplicate outputs provided');
      seen.add(B);
      const k = this.keyset(o.id);
      if (!k) throw refuse(Codes.KEYSET_UNKNOWN, `keyset ${o.id} is not known`);
      if (!k.active && !allowInactive) throw refuse(Codes.KEYSET_INACTIVE, `keyset ${o.id} is inactive, cannot sign messages`);
      if (!blank) {
        if (!Number.isSafeInteger(o.amount) || o.amount <= 0 || !k.priv[String(o.amount)]) {
          throw refuse(Codes.BAD_REQUEST, `${what}[${i}] has an amount the keyset cannot sign: ${o.amount}`);
        }
      } else if (o.amount !== undefined && o.amount !== null && (!Number.isSafeInteger(o.amount) || o.amount < 0)) {
        throw refuse(Codes.BAD_REQUEST, `${what}[${i}] has an invalid amount`);
      }
      return { amount: blank ? 0 : o.amount, id: o.id, B_: o.B_, B, point, keyset: k };
    });
    for (const o of parsed) {
      if (this.signatures.has(o.B)) throw refuse(Codes.OUTPUT_ALREADY_SIGNED, 'blinded message of output already signed');
      if (this.reservedB.has(o.B)) throw refuse(Codes.TRANSACTION, 'outputs are pending');
    }
    return parsed;
  }

  // Parses and verifies proofs: known keyset, C = k·hash_to_curve(secret),
  // neither spent nor pending, no proof twice.
  parseInputs(inputs) {
    if (!Array.isArray(inputs) || inputs.length === 0) throw refuse(Codes.BAD_REQUEST, 'inputs must be a non-empty list');
    const seen = new Set();
    const parsed = inputs.map((p, i) => {
      if (!isObject(p) || typeof p.secret !== 'string' || typeof p.C !== 'string' || typeof p.id !== 'string') {
        throw refuse(Codes.BAD_REQUEST, `inputs[${i}] needs "amount", "id", "secret" and "C"`);
      }
      const k = this.keyset(p.id);
      if (!k) throw refuse(Codes.KEYSET_UNKNOWN, `keyset ${p.id} is not known`);
      const priv = Number.isSafeInteger(p.amount) && p.amount > 0 ? k.priv[String(p.amount)] : undefined;
      if (!priv) throw refuse(Codes.PROOF_INVALID, `inputs[${i}] has an amount the keyset has no key for`);
      const secret = utf8.encode(p.secret);
      let C;
      try {
        C = pointFromHex(p.C);
      } catch {
        throw refuse(Codes.PROOF_INVALID, 'token could not be verified');
      }
      if (!verifyUnblindedSignature({ C, secret, id: p.id }, priv)) {
        throw refuse(Codes.PROOF_INVALID, 'token could not be verified');
      }
      const Y = hashToCurve(secret).toHex(true);
      if (seen.has(Y)) throw refuse(Codes.DUPLICATE_INPUTS, 'duplicate inputs provided');
      seen.add(Y);
      return { amount: p.amount, id: p.id, secret: p.secret, C: p.C, Y, keyset: k };
    });
    for (const p of parsed) {
      if (this.spent.has(p.Y)) throw refuse(Codes.TOKEN_SPENT, 'token already spent');
    }
    for (const p of parsed) {
      if (this.pending.has(p.Y)) throw refuse(Codes.TRANSACTION, 'proofs are pending');
    }
    return parsed;
  }

  // NUT-02: the per-input fees in parts per thousand, rounded up once.
  inputFee(parsedInputs) {
    const ppk = parsedInputs.reduce((s, p) => s + p.keyset.fee, 0);
    return Math.ceil(ppk / 1000);
  }

  sign(parsedOutputs, amounts) {
    return parsedOutputs.map((o, i) => {
      const amount = amounts ? amounts[i] : o.amount;
      const priv = o.keyset.priv[String(amount)];
      const { C_ } = createBlindSignature(o.point, priv, o.keyset.id);
      const sig = { id: o.keyset.id, amount, C_: C_.toHex(true) };
      if (this.config.dleq) {
        const { e, s } = createDLEQProof(o.point, priv);
        sig.dleq = { e: hex(e), s: hex(s) };
      }
      this.signatures.set(o.B, sig);
      return sig;
    });
  }

  recordIssue(op, ref, signatures) {
    const amount = sum(signatures);
    this.totals.issued += amount;
    this.issued.push({ op, ref, amount, count: signatures.length });
  }

  recordSpend(op, ref, parsedInputs) {
    for (const p of parsedInputs) {
      this.pending.delete(p.Y);
      this.spent.set(p.Y, { Y: p.Y, amount: p.amount, id: p.id, op, ref });
      this.totals.spent += p.amount;
    }
  }

  // ---------------------------------------------------------------- NUT-03

  swap(body) {
    if (!isObject(body)) throw refuse(Codes.BAD_REQUEST, 'body must be an object');
    const inputs = this.parseInputs(body.inputs);
    const outputs = this.parseOutputs(body.outputs);
    if (outputs.length === 0) throw refuse(Codes.BAD_REQUEST, 'outputs must not be empty');
    const fee = this.inputFee(inputs);
    const have = sum(inputs);
    const want = sum(outputs);
    if (have - fee !== want) {
      throw refuse(Codes.UNBALANCED, `transaction is not balanced: inputs ${have} - fee ${fee} != outputs ${want}`);
    }
    const signatures = this.sign(outputs);
    this.recordSpend('swap', null, inputs);
    this.totals.input_fees += fee;
    this.recordIssue('swap', null, signatures);
    return { signatures };
  }

  // ---------------------------------------------------------------- NUT-04

  checkAmount(amount) {
    if (!Number.isSafeInteger(amount) || amount <= 0 || amount > this.config.maxAmount) {
      throw refuse(Codes.AMOUNT_OUT_OF_RANGE, `amount outside of limit range (1 to ${this.config.maxAmount})`);
    }
  }

  checkUnit(unit) {
    if (unit !== UNIT) throw refuse(Codes.UNIT_UNSUPPORTED, `unit ${JSON.stringify(unit)} is not supported`);
  }

  createMintQuote(body) {
    if (!isObject(body)) throw refuse(Codes.BAD_REQUEST, 'body must be an object');
    this.checkUnit(body.unit);
    this.checkAmount(body.amount);
    let pubkey;
    if (body.pubkey !== undefined && body.pubkey !== null) {
      let valid = isCompressedPubkey(body.pubkey);
      if (valid) {
        try {
          pointFromHex(body.pubkey);
        } catch {
          valid = false;
        }
      }
      if (!valid) throw refuse(Codes.QUOTE_PUBKEY, 'pubkey must be a compressed secp256k1 public key');
      pubkey = body.pubkey.toLowerCase();
    }
    const invoice = this.lightning.makeInvoice(body.amount, {
      description: typeof body.description === 'string' ? body.description : 'sandbox mint quote',
      expirySeconds: this.config.quoteTtlSeconds,
    });
    const q = {
      quote: newQuoteId(),
      request: invoice.bolt11,
      amount: body.amount,
      unit: UNIT,
      state: 'UNPAID',
      expiry: nowSeconds() + this.config.quoteTtlSeconds,
      pubkey,
      paymentHash: invoice.payment_hash,
      forcedExpired: false,
      updatedAt: nowSeconds(),
    };
    this.mintQuotes.set(q.quote, q);
    return this.mintQuoteAnswer(q);
  }

  mintQuoteExpired(q) {
    return q.forcedExpired || (q.state === 'UNPAID' && nowSeconds() > q.expiry);
  }

  mintQuoteAnswer(q) {
    return {
      quote: q.quote,
      request: q.request,
      amount: q.amount,
      unit: q.unit,
      state: q.state,
      expiry: q.expiry,
      amount_paid: q.state === 'UNPAID' ? 0 : q.amount,
      amount_issued: q.state === 'ISSUED' ? q.amount : 0,
      updated_at: q.updatedAt,
      ...(q.pubkey ? { pubkey: q.pubkey } : {}),
    };
  }

  getMintQuote(id) {
    const q = this.mintQuotes.get(id);
    if (!q) throw refuse(Codes.QUOTE, 'quote not found');
    return this.mintQuoteAnswer(q);
  }

  mintTokens(body) {
    if (!isObject(body)) throw refuse(Codes.BAD_REQUEST, 'body must be an object');
    if (typeof body.quote !== 'string') throw refuse(Codes.BAD_REQUEST, 'quote must be a string');
    const q = this.mintQuotes.get(body.quote);
    if (!q) throw refuse(Codes.QUOTE, 'quote not found');
    if (q.state === 'ISSUED') throw refuse(Codes.QUOTE_ISSUED, 'quote has already been issued');
    if (this.mintQuoteExpired(q)) throw refuse(Codes.QUOTE_EXPIRED, 'quote is expired');
    if (q.state !== 'PAID') throw refuse(Codes.QUOTE_NOT_PAID, 'quote request is not paid');
    const outputs = this.parseOutputs(body.outputs);
    if (q.pubkey) {
      if (typeof body.signature !== 'string' || body.signature.length === 0) {
        throw refuse(Codes.QUOTE_SIGNATURE, 'no signature for locked mint quote');
      }
      const verify = this.config.nut20Legacy ? verifyLegacy : verifyCurrent;
      if (!verify(q.pubkey, q.quote, body.outputs, body.signature)) {
        throw refuse(Codes.QUOTE_SIGNATURE, 'signature for mint request invalid');
      }
    }
    const want = sum(outputs);
    if (want !== q.amount) {
      throw refuse(Codes.UNBALANCED, `outputs (${want}) do not match the quote amount (${q.amount})`);
    }
    const signatures = this.sign(outputs);
    q.state = 'ISSUED';
    q.updatedAt = nowSeconds();
    this.recordIssue('mint', q.quote, signatures);
    return { signatures };
  }

  // ---------------------------------------------------------------- NUT-05

  createMeltQuote(body) {
    if (!isObject(body)) throw refuse(Codes.BAD_REQUEST, 'body must be an object');
    this.checkUnit(body.unit);
    let inv;
    try {
      inv = this.lightning.decode(body.request);
    } catch (e) {
      throw refuse(Codes.BAD_REQUEST, `invalid invoice: ${e.message}`);
    }
    if (inv.amountSat === null) throw refuse(Codes.AMOUNTLESS_INVOICE, 'amountless invoice is not supported');
    this.checkAmount(inv.amountSat);
    if (this.lightning.paid.has(inv.paymentHash)) throw refuse(Codes.INVOICE_PAID, 'invoice already paid');
    const script = this.lightning.scriptFor(inv.paymentHash);
    const feeReserve =
      script.fee_reserve ??
      Math.max(this.config.feeReserveMin, Math.ceil((inv.amountSat * this.config.feeReservePercent) / 100));
    let expiry = nowSeconds() + this.config.quoteTtlSeconds;
    if (inv.expiresAt) expiry = Math.min(expiry, inv.expiresAt);
    const q = {
      quote: newQuoteId(),
      request: body.request,
      amount: inv.amountSat,
      unit: UNIT,
      fee_reserve: feeReserve,
      state: 'UNPAID',
      expiry,
      payment_preimage: null,
      change: undefined,
      paymentHash: inv.paymentHash,
      forcedExpired: false,
      melt: null,
    };
    this.meltQuotes.set(q.quote, q);
    return this.meltQuoteAnswer(q);
  }

  meltQuoteAnswer(q) {
    return {
      quote: q.quote,
      request: q.request,
      amount: q.amount,
      unit: q.unit,
      fee_reserve: q.fee_reserve,
      state: q.state,
      expiry: q.expiry,
      payment_preimage: q.payment_preimage,
      ...(q.change && q.change.length > 0 ? { change: q.change } : {}),
    };
  }

  getMeltQuote(id) {
    const q = this.meltQuotes.get(id);
    if (!q) throw refuse(Codes.QUOTE, 'quote not found');
    return this.meltQuoteAnswer(q);
  }

  // Answers {answer, drop}. With drop the caller destroys the connection
  // instead of answering, after this has booked the outcome.
  async melt(body) {
    if (!isObject(body)) throw refuse(Codes.BAD_REQUEST, 'body must be an object');
    if (typeof body.quote !== 'string') throw refuse(Codes.BAD_REQUEST, 'quote must be a string');
    const q = this.meltQuotes.get(body.quote);
    if (!q) throw refuse(Codes.QUOTE, 'quote not found');
    if (q.state === 'PENDING') throw refuse(Codes.QUOTE_PENDING, 'quote is pending');
    if (q.state === 'PAID') throw refuse(Codes.INVOICE_PAID, 'invoice already paid');
    if (q.forcedExpired || nowSeconds() > q.expiry) throw refuse(Codes.QUOTE_EXPIRED, 'quote is expired');
    if (this.lightning.paid.has(q.paymentHash)) throw refuse(Codes.INVOICE_PAID, 'invoice already paid');
    const inputs = this.parseInputs(body.inputs);
    const blank = this.parseOutputs(body.outputs ?? [], { blank: true });
    const fee = this.inputFee(inputs);
    const total = sum(inputs);
    const needed = q.amount + q.fee_reserve + fee;
    if (total < needed) {
      throw refuse(Codes.UNBALANCED, `not enough inputs provided for melt: ${total} < ${needed}`);
    }

    const script = this.lightning.scriptFor(q.paymentHash);
    const m = { inputs, blank, fee, total, script };
    for (const p of inputs) this.pending.set(p.Y, { Y: p.Y, amount: p.amount, id: p.id, quote: q.quote });
    for (const o of blank) this.reservedB.add(o.B);
    q.state = 'PENDING';
    q.melt = m;

    if (script.delay_ms > 0) await new Promise((r) => setTimeout(r, script.delay_ms));
    // An admin resolution during the delay has already decided this melt; its
    // payee may still be hearing about it.
    if (q.melt !== m) {
      await q.notified;
      return { answer: this.meltQuoteAnswer(q), drop: script.drop };
    }

    switch (script.outcome) {
      case 'PAID':
        this.settlePaid(q, script.fee_paid);
        await q.notified;
        break;
      case 'UNPAID':
        this.release(q);
        break;
      case 'FAILED':
        this.release(q);
        if (script.drop) return { answer: null, drop: true };
        throw refuse(Codes.PAYMENT_FAILED, 'lightning payment failed');
      case 'PENDING':
        break;
    }
    return { answer: this.meltQuoteAnswer(q), drop: script.drop };
  }

  // The payment went out: inputs are spent, the unused fee reserve comes back
  // in the blank outputs (NUT-08), largest pieces first when there are fewer
  // blanks than pieces. What cannot be returned stays with the mint as "kept".
  settlePaid(q, feePaid) {
    const m = q.melt;
    // A Lightning node never pays more routing fee than the limit it was given.
    const fee = Math.min(feePaid, q.fee_reserve);
    const surplus = m.total - m.fee - q.amount - fee;
    let change = [];
    if (m.script.change && surplus > 0 && m.blank.length > 0) {
      const largest = Math.min(2 ** 52, 2 ** (this.config.keyLevels - 1));
      const pieces = splitDescending(surplus, largest).slice(0, m.blank.length);
      change = this.sign(m.blank.slice(0, pieces.length), pieces);
    }
    for (const o of m.blank) this.reservedB.delete(o.B);
    this.recordSpend('melt', q.quote, m.inputs);
    this.recordIssue('change', q.quote, change);
    this.totals.input_fees += m.fee;
    this.totals.lightning_out += q.amount;
    this.totals.routing_fees += fee;
    this.totals.kept += surplus - sum(change);
    this.melts.push({ quote: q.quote, amount: q.amount, routing_fee: fee, input_fee: m.fee, change: sum(change), kept: surplus - sum(change) });
    this.lightning.paid.add(q.paymentHash);
    q.state = 'PAID';
    q.payment_preimage = this.lightning.preimageFor(q.paymentHash);
    q.change = change;
    q.fee_paid = fee;
    q.melt = null;
    q.notified = this.notifyPaid(q);
  }

  // Tells the payee (a sandbox service that issued the invoice and has no
  // Lightning node of its own) that its invoice was paid, so that a wallet
  // which gets PAID back can use the payment at once. A payee that knows the
  // preimage makes the melt answer the true one. Never fails the melt.
  async notifyPaid(q) {
    const url = this.config.payNotify;
    if (!url) return;
    try {
      const r = await fetch(url, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ bolt11: q.request }),
        signal: AbortSignal.timeout(NOTIFY_TIMEOUT_MS),
      });
      const text = await r.text();
      if (!r.ok) throw new Error(`status ${r.status}: ${text.slice(0, 200)}`);
      const preimage = JSON.parse(text)?.preimage;
      if (!this.lightning.preimages.has(q.paymentHash) && isPreimageOf(preimage, q.paymentHash)) {
        q.payment_preimage = preimage;
      }
    } catch (e) {
      process.stderr.write(`sandbox mint: payment notification for melt ${q.quote} to ${url} failed: ${e.message}\n`);
    }
  }

  release(q) {
    const m = q.melt;
    for (const p of m.inputs) this.pending.delete(p.Y);
    for (const o of m.blank) this.reservedB.delete(o.B);
    q.state = 'UNPAID';
    q.melt = null;
  }

  // ---------------------------------------------------------------- NUT-09

  // The signatures of those outputs the mint has signed, in the order asked,
  // each beside the output it answers. Amounts in the request are whatever a
  // wallet guessed (deterministic restore sends 0), so only the point counts;
  // the output is echoed as sent, with the amount that was signed, because
  // wallets match the answer to their outputs by the B_ text.
  restore(body) {
    if (!isObject(body) || !Array.isArray(body.outputs)) throw refuse(Codes.BAD_REQUEST, 'outputs must be a list');
    const outputs = [];
    const signatures = [];
    body.outputs.forEach((o, i) => {
      if (!isObject(o) || typeof o.B_ !== 'string') throw refuse(Codes.BAD_REQUEST, `outputs[${i}] needs "B_"`);
      let B;
      try {
        B = hex(pointFromHex(o.B_).toBytes(true));
      } catch {
        throw refuse(Codes.BAD_REQUEST, `outputs[${i}] B_ is not a curve point`);
      }
      const sig = this.signatures.get(B);
      if (!sig) return;
      outputs.push({ amount: sig.amount, id: sig.id, B_: o.B_ });
      signatures.push(structuredClone(sig));
    });
    // "promises" is the name of the list before the NUT-09 rename; older
    // wallets read only that.
    return { outputs, signatures, promises: structuredClone(signatures) };
  }

  // ---------------------------------------------------------------- NUT-07

  checkState(body) {
    if (!isObject(body) || !Array.isArray(body.Ys)) throw refuse(Codes.BAD_REQUEST, 'Ys must be a list');
    const states = body.Ys.map((Y) => {
      if (typeof Y !== 'string') throw refuse(Codes.BAD_REQUEST, 'Ys must be strings');
      const key = Y.toLowerCase();
      let state = 'UNSPENT';
      if (this.spent.has(key)) state = 'SPENT';
      else if (this.pending.has(key)) state = 'PENDING';
      return { Y, state, witness: null };
    });
    return { states };
  }

  // ---------------------------------------------------------------- admin

  payMintQuote(id) {
    const q = this.mintQuotes.get(id);
    if (!q) throw new AdminError(404, `mint quote ${id} not found`);
    if (q.state === 'UNPAID') {
      q.state = 'PAID';
      q.updatedAt = nowSeconds();
      this.totals.lightning_in += q.amount;
    }
    return this.mintQuoteAnswer(q);
  }

  expireQuote(id) {
    const q = this.mintQuotes.get(id) ?? this.meltQuotes.get(id);
    if (!q) throw new AdminError(404, `quote ${id} not found`);
    q.forcedExpired = true;
    q.expiry = Math.min(q.expiry, nowSeconds() - 1);
    return this.mintQuotes.has(id) ? this.mintQuoteAnswer(q) : this.meltQuoteAnswer(q);
  }

  scriptMelt(body) {
    if (!isObject(body)) throw new AdminError(400, 'body must be an object');
    let paymentHash = body.payment_hash;
    if (typeof body.bolt11 === 'string') {
      try {
        paymentHash = this.lightning.decode(body.bolt11).paymentHash;
      } catch (e) {
        throw new AdminError(400, `invalid bolt11: ${e.message}`);
      }
    }
    if (typeof paymentHash !== 'string' || !/^[0-9a-f]{64}$/.test(paymentHash)) {
      throw new AdminError(400, 'give "bolt11" or a 64-hex "payment_hash"');
    }
    try {
      this.lightning.script(paymentHash, body);
    } catch (e) {
      throw new AdminError(400, e.message);
    }
    return { payment_hash: paymentHash, ...this.lightning.scriptFor(paymentHash) };
  }

  async resolveMelt(id, body) {
    const q = this.meltQuotes.get(id);
    if (!q) throw new AdminError(404, `melt quote ${id} not found`);
    if (q.state !== 'PENDING' || !q.melt) throw new AdminError(409, `melt quote ${id} is ${q.state}, not PENDING`);
    if (!isObject(body) || typeof body.paid !== 'boolean') throw new AdminError(400, 'give {"paid": true|false}');
    if (body.paid) {
      const feePaid = body.fee_paid ?? q.melt.script.fee_paid;
      if (!Number.isSafeInteger(feePaid) || feePaid < 0) throw new AdminError(400, 'fee_paid must be a non-negative integer');
      this.settlePaid(q, feePaid);
      await q.notified;
    } else {
      this.release(q);
    }
    return this.meltQuoteAnswer(q);
  }

  makeInvoice(body) {
    const amount = isObject(body) ? body.amount : undefined;
    if (!Number.isSafeInteger(amount) || amount <= 0) throw new AdminError(400, 'amount must be a positive integer');
    const inv = this.lightning.makeInvoice(amount, {
      description: typeof body.description === 'string' ? body.description : 'sandbox test invoice',
    });
    return { bolt11: inv.bolt11, payment_hash: inv.payment_hash };
  }

  // Signs outputs on any known keyset, active or not, without payment: the way
  // tests obtain proofs of an inactive keyset. Booked as admin issuance.
  adminSign(body) {
    if (!isObject(body)) throw new AdminError(400, 'body must be an object');
    const outputs = this.parseOutputs(body.outputs, { allowInactive: true });
    const signatures = this.sign(outputs);
    this.recordIssue('admin', null, signatures);
    this.totals.admin_issued += sum(signatures);
    return { signatures };
  }

  rotate(body = {}) {
    if (!isObject(body)) throw new AdminError(400, 'body must be an object');
    let k;
    try {
      k = this.addKeyset({
        input_fee_ppk: body.input_fee_ppk ?? 0,
        final_expiry: body.final_expiry ?? undefined,
      });
    } catch (e) {
      throw new AdminError(400, e.message);
    }
    return this.keysetsAnswer().keysets.find((x) => x.id === k.id);
  }

  // Changes the fee a keyset is listed (and charged) with while its id stays:
  // the listing then no longer matches the id, as with a misbehaving mint.
  setListedFee(id, body) {
    const k = this.keyset(id);
    if (!k) throw new AdminError(404, `keyset ${id} not found`);
    if (!isObject(body) || !Number.isSafeInteger(body.input_fee_ppk) || body.input_fee_ppk < 0) {
      throw new AdminError(400, 'input_fee_ppk must be a non-negative integer');
    }
    k.fee = body.input_fee_ppk;
    if (typeof body.active === 'boolean') k.active = body.active;
    return this.keysetsAnswer().keysets.find((x) => x.id === k.id);
  }

  configure(body) {
    if (!isObject(body)) throw new AdminError(400, 'body must be an object');
    const c = this.config;
    if (body.nut20Legacy !== undefined) {
      if (typeof body.nut20Legacy !== 'boolean') throw new AdminError(400, 'nut20Legacy must be a boolean');
      c.nut20Legacy = body.nut20Legacy;
    }
    for (const [key, name] of [
      ['fee_reserve_min', 'feeReserveMin'],
      ['fee_reserve_percent', 'feeReservePercent'],
      ['quote_ttl_seconds', 'quoteTtlSeconds'],
      ['max_amount', 'maxAmount'],
    ]) {
      const v = body[key] ?? body[name];
      if (v === undefined) continue;
      if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) throw new AdminError(400, `${key} must be a non-negative number`);
      c[name] = v;
    }
    if (body.dleq !== undefined) c.dleq = body.dleq === true;
    if (body.default_melt_outcome !== undefined) {
      try {
        this.lightning.defaultOutcome = normalizeScript(body.default_melt_outcome);
      } catch (e) {
        throw new AdminError(400, e.message);
      }
    }
    // The fee is part of a version-01 keyset id, so a new fee means a new
    // active keyset; the old one stays listed as inactive.
    let rotated;
    const fee = body.input_fee_ppk;
    if (fee !== undefined) {
      if (!Number.isSafeInteger(fee) || fee < 0) throw new AdminError(400, 'input_fee_ppk must be a non-negative integer');
      if (fee !== this.activeKeyset().fee) rotated = this.rotate({ input_fee_ppk: fee });
    }
    return {
      config: {
        nut20Legacy: c.nut20Legacy,
        fee_reserve_min: c.feeReserveMin,
        fee_reserve_percent: c.feeReservePercent,
        quote_ttl_seconds: c.quoteTtlSeconds,
        max_amount: c.maxAmount,
        dleq: c.dleq,
        default_melt_outcome: this.lightning.defaultOutcome,
        input_fee_ppk: this.activeKeyset().fee,
      },
      ...(rotated ? { rotated } : {}),
    };
  }

  // Totals and lists of everything the mint has signed and spent. The books
  // balance when the Lightning money held equals the ecash still out, plus the
  // fees and surplus the mint earned, plus paid quotes not yet minted:
  //   lightning_in + admin_issued - lightning_out - routing_fees
  //     == outstanding + input_fees + kept + unissued
  // Seen from the wallets: `outstanding` (inputs of a melt in flight
  // included, `pending` of it) is what they hold, and `wallet_spends` what
  // they gave away. Every total changes within one synchronous step of an
  // operation, so a ledger read between two concurrent requests is exact.
  ledger() {
    const t = this.totals;
    let unissued = 0;
    for (const q of this.mintQuotes.values()) if (q.state === 'PAID') unissued += q.amount;
    const pendingList = [...this.pending.values()];
    const outstanding = t.issued - t.spent;
    const pending = sum(pendingList);
    const reserve = t.lightning_in + t.admin_issued - t.lightning_out - t.routing_fees;
    return {
      issued: t.issued,
      spent: t.spent,
      pending,
      outstanding,
      unspent: outstanding - pending,
      lightning_in: t.lightning_in,
      lightning_out: t.lightning_out,
      routing_fees: t.routing_fees,
      input_fees: t.input_fees,
      kept: t.kept,
      wallet_spends: t.lightning_out + t.routing_fees + t.input_fees + t.kept,
      admin_issued: t.admin_issued,
      unissued,
      reserve,
      balanced: reserve === outstanding + t.input_fees + t.kept + unissued,
      lists: {
        issued: this.issued.map((e) => ({ ...e })),
        spent: [...this.spent.values()].map((e) => ({ ...e })),
        pending: pendingList.map((e) => ({ ...e })),
        melts: this.melts.map((e) => ({ ...e })),
      },
    };
  }
}

export class AdminError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
