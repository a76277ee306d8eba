// The sandbox mint, driven by @cashu/cashu-ts' wallet as an independent client
// and by raw HTTP where the exact wire answer matters.
//   node --test tests/e2e/sandbox_mint.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import bolt11 from 'bolt11';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import {
  Wallet,
  constructUnblindedSignature,
  createRandomRawBlindedMessage,
  deriveKeysetId,
  getEncodedToken,
  hasValidDleq,
  hashToCurve,
  pointFromHex,
} from '@cashu/cashu-ts';
import { startMint } from '../../sandbox/mint/server.js';
import { makeInvoice as makeMailInvoice } from '../../sandbox/mail/payments.js';
import { closeServer, listen, readBody } from '../../sandbox/common/http.js';
import { exitWithin, waitUntil } from './lib.js';
import { exchange, jsonBody } from '../testkit/http.js';
import { withServiceProgram } from '../testkit/service_program.js';

const SERVER = fileURLToPath(new URL('../../sandbox/mint/server.js', import.meta.url));

// ------------------------------------------------------------------ helpers

// cashu-ts keeps amounts as Amount objects, which JSON.stringify writes as
// text; on the wire they are numbers.
function plain(v) {
  if (v === null || typeof v !== 'object') return v;
  if (typeof v.toBigInt === 'function') return Number(v.toBigInt());
  if (Array.isArray(v)) return v.map(plain);
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
}

function client(url) {
  const call = (method, path, body) => exchange(url + path, { method, ...jsonBody(plain(body)) });
  return {
    get: (p) => call('GET', p),
    post: (p, b = {}) => call('POST', p, b),
    del: (p) => call('DELETE', p),
  };
}

// Proofs as they travel on the wire.
function wire(proofs) {
  return proofs.map((p) => ({ amount: plain(p.amount), id: p.id, secret: p.secret, C: p.C }));
}

function total(proofs) {
  return proofs.reduce((s, p) => s + Number(p.amount.toString()), 0);
}

function Y(proof) {
  return hashToCurve(new TextEncoder().encode(proof.secret)).toHex(true);
}

// Fresh blinded outputs, with what is needed to unblind their signatures.
function blindOutputs(keysetId, amounts) {
  return amounts.map((amount) => {
    const raw = createRandomRawBlindedMessage();
    return { msg: { amount, id: keysetId, B_: raw.B_.toHex(true) }, raw };
  });
}

function unblind(outs, signatures, keys) {
  return signatures.map((sig, i) => {
    const u = constructUnblindedSignature(
      { C_: pointFromHex(sig.C_), id: sig.id },
      outs[i].raw.r,
      outs[i].raw.secret,
      pointFromHex(keys[String(sig.amount)]),
    );
    return { amount: sig.amount, id: sig.id, secret: new TextDecoder().decode(u.secret), C: u.C.toHex(true) };
  });
}

// Powers of two of n, ascending.
function split(n) {
  return [...n.toString(2)].reverse().flatMap((b, i) => (b === '1' ? [2 ** i] : []));
}

function newKey() {
  const sk = randomBytes(32);
  return { sk: sk.toString('hex'), pk: Buffer.from(secp256k1.getPublicKey(sk, true)).toString('hex') };
}

async function rejectsWithCode(promise, code) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.code, code, `expected mint code ${code}, got ${e.code}: ${e.message}`);
    return true;
  });
}

function assertRefusal(r, code) {
  assert.equal(r.status, 400, r.text);
  assert.equal(r.json?.code, code, r.text);
  assert.equal(typeof r.json.detail, 'string');
  assert.ok(r.json.detail.length > 0);
}

async function states(api, proofs) {
  const r = await api.post('/v1/checkstate', { Ys: proofs.map(Y) });
  assert.equal(r.status, 200, r.text);
  return r.json.states.map((s) => s.state);
}

async function fundedProofs(api, wallet, amount) {
  const q = await wallet.createMintQuoteBolt11(amount);
  assert.equal((await api.post(`/_admin/mint-quotes/${q.quote}/pay`)).status, 200);
  return wallet.mintProofsBolt11(amount, q.quote);
}

async function meltQuote(api, amount, script) {
  const inv = (await api.post('/_admin/invoice', { amount })).json;
  if (script) assert.equal((await api.post('/_admin/melt-outcome', { bolt11: inv.bolt11, ...script })).status, 200);
  const q = await api.post('/v1/melt/quote/bolt11', { request: inv.bolt11, unit: 'sat' });
  assert.equal(q.status, 200, q.text);
  return { ...q.json, payment_hash: inv.payment_hash };
}

// A payee that hears of paid invoices and answers each notification only
// when the test says so.
async function heldPayee() {
  const waiting = [];
  let count = 0;
  let wake = () => {};
  const server = http.createServer(async (req, res) => {
    const text = (await readBody(req)).toString('utf8');
    count++;
    waiting.push({
      body: JSON.parse(text),
      contentType: req.headers['content-type'],
      answer(status, json) {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(json));
      },
    });
    wake();
  });
  const url = await listen(server);
  return {
    url: `${url}/_admin/pay-invoice`,
    count: () => count,
    async next() {
      while (waiting.length === 0) await new Promise((r) => { wake = r; });
      return waiting.shift();
    },
    close: () => closeServer(server),
  };
}

// A mint and a cashu-ts wallet on its active keyset.
async function mintWithWallet(opts) {
  const mint = await startMint(opts);
  const wallet = new Wallet(mint.url);
  await wallet.loadMint();
  return { mint, api: client(mint.url), wallet, keysetId: wallet.getKeyset().id };
}

// ------------------------------------------------------------ wallet flows

describe('sandbox mint with input fees, driven by the cashu-ts wallet', () => {
  let mint;
  let api;
  let wallet;
  let held = []; // every proof the wallet currently owns

  before(async () => {
    mint = await startMint({ inputFeePpk: 100 });
    api = client(mint.url);
    wallet = new Wallet(mint.url);
    await wallet.loadMint();
  });
  after(() => mint.close());

  test('lists an inactive older keyset first and version-01 ids that commit to keys, unit and fee', async () => {
    const listing = (await api.get('/v1/keysets')).json.keysets;
    assert.deepEqual(
      listing.map((k) => [k.active, k.unit, k.input_fee_ppk]),
      [
        [false, 'sat', 0],
        [true, 'sat', 100],
      ],
    );
    for (const k of listing) {
      assert.match(k.id, /^01[0-9a-f]{64}$/);
      const keys = (await api.get(`/v1/keys/${k.id}`)).json.keysets;
      assert.equal(keys.length, 1);
      const derived = deriveKeysetId(keys[0].keys, { unit: keys[0].unit, input_fee_ppk: k.input_fee_ppk, versionByte: 1 });
      assert.equal(derived, k.id);
    }
    const active = (await api.get('/v1/keys')).json.keysets;
    assert.deepEqual(
      active.map((k) => k.id),
      [listing[1].id],
    );
    assertRefusal(await api.get(`/v1/keys/01${'ab'.repeat(32)}`), 12001);
  });

  test('a locked quote mints once, only after payment and only with the current NUT-20 signature', async () => {
    const { sk, pk } = newKey();
    const quote = await wallet.createLockedMintQuote(100, pk);
    assert.equal(quote.state, 'UNPAID');
    assert.equal(quote.pubkey, pk);
    assert.equal(bolt11.decode(quote.request).satoshis, 100);

    const preview = await wallet.prepareMint('bolt11', 100, quote, { privkey: sk });
    const { payload, legacySignature } = preview;
    assert.ok(payload.outputs.length > 1, 'needs several outputs to test their order');
    assertRefusal(await api.post('/v1/mint/bolt11', payload), 20001);

    assert.equal((await api.post(`/_admin/mint-quotes/${quote.quote}/pay`)).status, 200);
    assert.equal((await wallet.checkMintQuoteBolt11(quote.quote)).state, 'PAID');

    const unsigned = { quote: payload.quote, outputs: payload.outputs };
    const reordered = { ...payload, outputs: [...payload.outputs].reverse() };
    const foreign = { ...payload, signature: Buffer.from(secp256k1.utils.randomSecretKey()).toString('hex').repeat(2) };
    for (const body of [unsigned, { ...payload, signature: legacySignature }, reordered, foreign]) {
      assertRefusal(await api.post('/v1/mint/bolt11', body), 20008);
    }

    const proofs = await wallet.completeMint(preview);
    assert.equal(total(proofs), 100);
    const keyset = wallet.getKeyset(proofs[0].id);
    for (const p of proofs) assert.ok(hasValidDleq(p, keyset, { require: true }), 'DLEQ proof must verify');

    assertRefusal(await api.post('/v1/mint/bolt11', payload), 20002);
    const minted = mint.requests.filter((r) => r.path === '/v1/mint/bolt11' && r.status === 200);
    assert.equal(minted.length, 1);
    assert.equal(JSON.parse(minted[0].body).signature, payload.signature);
    held = proofs;
  });

  test('a swap charges the input fee, and spending a proof twice is refused with 11001', async () => {
    const before = mint.state.ledger();
    const original = held;
    const { keep, send } = await wallet.send(30, original, { includeFees: true });
    const after = mint.state.ledger();
    const swappedInputs = after.lists.spent.slice(before.lists.spent.length);
    const fee = Math.ceil((swappedInputs.length * 100) / 1000);
    assert.ok(swappedInputs.length > 0);
    assert.equal(after.spent - before.spent - (after.issued - before.issued), fee);
    assert.equal(after.input_fees - before.input_fees, fee);
    assert.equal(total(keep) + total(send), 100 - fee);
    held = [...keep, ...send];

    await rejectsWithCode(wallet.receive(getEncodedToken({ mint: mint.url, proofs: original })), 11001);
    const spentOne = original.filter((p) => swappedInputs.some((s) => s.Y === Y(p)));
    const outs = blindOutputs(wallet.getKeyset().id, [1]);
    const again = await api.post('/v1/swap', { inputs: wire(spentOne.slice(0, 1)), outputs: outs.map((o) => o.msg) });
    assertRefusal(again, 11001);
    assert.deepEqual(Object.keys(again.json).sort(), ['code', 'detail']);
  });

  test('refused swaps change nothing: unbalanced, forged, inactive, unknown or re-signed outputs', async () => {
    const active = wallet.getKeyset().id;
    const inactive = (await api.get('/v1/keysets')).json.keysets.find((k) => !k.active).id;
    const [input] = wire(held.filter((p) => Number(p.amount.toString()) >= 2).slice(0, 1));
    const fee = 1; // one input at 100 ppk
    const exact = split(input.amount - fee);
    const signedBefore = mint.state.ledger().lists.issued.length;
    const alreadySigned = mint.requests.find((r) => r.path === '/v1/mint/bolt11' && r.status === 200);
    const oldB = JSON.parse(alreadySigned.body).outputs[0].B_;
    const forged = { ...input, C: secp256k1.Point.BASE.toHex(true) };
    const cases = [
      ['unbalanced', [input], blindOutputs(active, split(input.amount)).map((o) => o.msg), 11002],
      ['forged proof', [forged], blindOutputs(active, exact).map((o) => o.msg), 10003],
      ['inactive keyset', [input], blindOutputs(inactive, exact).map((o) => o.msg), 12002],
      ['unknown keyset', [input], blindOutputs(`01${'cd'.repeat(32)}`, exact).map((o) => o.msg), 12001],
      [
        'output already signed',
        [input],
        [...blindOutputs(active, exact.slice(1)).map((o) => o.msg), { amount: exact[0], id: active, B_: oldB }],
        10002,
      ],
      ['duplicate inputs', [input, input], blindOutputs(active, exact).map((o) => o.msg), 11007],
    ];
    for (const [name, inputs, outputs, code] of cases) {
      const r = await api.post('/v1/swap', { inputs, outputs });
      assert.equal(r.json?.code, code, `${name}: ${r.text}`);
      assert.equal(r.status, 400, name);
    }
    assert.deepEqual(await states(api, [input]), ['UNSPENT']);
    assert.equal(mint.state.ledger().lists.issued.length, signedBefore);
  });

  test('a melt pays the invoice, returns the unused fee reserve as NUT-08 change and checkstate follows', async () => {
    const inv = (await api.post('/_admin/invoice', { amount: 20 })).json;
    await api.post('/_admin/melt-outcome', { bolt11: inv.bolt11, outcome: 'PAID', fee_paid: 1 });
    const quote = await wallet.createMeltQuoteBolt11(inv.bolt11);
    assert.equal(Number(quote.amount.toString()), 20);
    assert.equal(Number(quote.fee_reserve.toString()), 2);

    const { keep, send } = await wallet.send(22, held, { includeFees: true });
    const inputFee = Math.ceil((send.length * 100) / 1000);
    const result = await wallet.meltProofsBolt11(quote, send);
    assert.equal(result.quote.state, 'PAID');
    const preimage = result.quote.payment_preimage;
    assert.equal(createHash('sha256').update(Buffer.from(preimage, 'hex')).digest('hex'), inv.payment_hash);
    assert.equal(total(result.change), total(send) - inputFee - 20 - 1);
    assert.ok(result.change.length > 0);
    assert.equal((await wallet.checkMeltQuoteBolt11(quote.quote)).state, 'PAID');

    assert.deepEqual(await states(api, [...send, ...keep, ...result.change]), [
      ...send.map(() => 'SPENT'),
      ...keep.map(() => 'UNSPENT'),
      ...result.change.map(() => 'UNSPENT'),
    ]);
    const twice = await api.post('/v1/melt/bolt11', { quote: quote.quote, inputs: wire(keep), outputs: [] });
    assertRefusal(twice, 20006);
    held = [...keep, ...result.change];
  });

  test('the ledger balances: the mint has outstanding exactly what the wallet holds', async () => {
    const l = (await api.get('/_admin/ledger')).json;
    assert.equal(l.issued - l.spent, l.outstanding);
    assert.equal(l.outstanding, total(held));
    assert.equal(l.pending, 0);
    assert.ok(l.balanced, JSON.stringify(l));
    assert.equal(l.reserve, l.outstanding + l.input_fees + l.kept + l.unissued);
    assert.equal(
      l.lists.spent.reduce((s, e) => s + e.amount, 0),
      l.spent,
    );
    assert.equal(
      l.lists.issued.reduce((s, e) => s + e.amount, 0),
      l.issued,
    );
    const spentYs = l.lists.spent.map((e) => e.Y);
    const r = await api.post('/v1/checkstate', { Ys: spentYs });
    assert.ok(r.json.states.every((s) => s.state === 'SPENT'));
  });
});

// ---------------------------------------------------------- NUT-20 legacy

describe('NUT-20 message forms', () => {
  let mint;
  let api;
  let wallet;
  before(async () => {
    mint = await startMint({ nut20Legacy: true, inactiveKeyset: false });
    api = client(mint.url);
    wallet = new Wallet(mint.url);
    await wallet.loadMint();
  });
  after(() => mint.close());

  async function paidLockedPreview(amount) {
    const { sk, pk } = newKey();
    const quote = await wallet.createLockedMintQuote(amount, pk);
    await api.post(`/_admin/mint-quotes/${quote.quote}/pay`);
    return wallet.prepareMint('bolt11', amount, quote, { privkey: sk });
  }

  test('in legacy mode the current form gets 20008 and the legacy form mints', async () => {
    const preview = await paidLockedPreview(13);
    assertRefusal(await api.post('/v1/mint/bolt11', preview.payload), 20008);
    await api.del('/_admin/requests');
    // cashu-ts sends the current form first and falls back to the legacy one on 20008.
    const proofs = await wallet.completeMint(preview);
    assert.equal(total(proofs), 13);
    const tries = mint.requests.filter((r) => r.path === '/v1/mint/bolt11');
    assert.deepEqual(
      tries.map((r) => [r.status, JSON.parse(r.body).signature]),
      [
        [400, preview.payload.signature],
        [200, preview.legacySignature],
      ],
    );
  });

  test('switching back to the current form through the admin API refuses the legacy form', async () => {
    const cfg = await api.post('/_admin/config', { nut20Legacy: false });
    assert.equal(cfg.json.config.nut20Legacy, false);
    const preview = await paidLockedPreview(5);
    assertRefusal(await api.post('/v1/mint/bolt11', { ...preview.payload, signature: preview.legacySignature }), 20008);
    const ok = await api.post('/v1/mint/bolt11', preview.payload);
    assert.equal(ok.status, 200, ok.text);
    assert.equal(
      ok.json.signatures.reduce((s, x) => s + x.amount, 0),
      5,
    );
  });
});

// ------------------------------------------------------- fake Lightning

describe('scripted Lightning outcomes of a melt', () => {
  let mint;
  let api;
  let wallet;
  let keysetId;
  before(async () => {
    ({ mint, api, wallet, keysetId } = await mintWithWallet({ inactiveKeyset: false }));
  });
  after(() => mint.close());

  // Inputs worth amount + reserve exactly, plus `blanks` blank outputs.
  async function meltBody(quote, blanks) {
    const proofs = await fundedProofs(api, wallet, quote.amount + quote.fee_reserve);
    const outs = blindOutputs(keysetId, new Array(blanks).fill(0));
    return { proofs, outs, body: { quote: quote.quote, inputs: wire(proofs), outputs: outs.map((o) => o.msg) } };
  }

  test('UNPAID and FAILED release the inputs; PENDING holds them until resolved', async () => {
    const cases = [
      { outcome: 'UNPAID', status: 200, state: 'UNPAID', proofState: 'UNSPENT' },
      { outcome: 'FAILED', status: 400, code: 20004, proofState: 'UNSPENT' },
      { outcome: 'PENDING', status: 200, state: 'PENDING', proofState: 'PENDING' },
    ];
    for (const c of cases) {
      const quote = await meltQuote(api, 10, { outcome: c.outcome });
      const { proofs, body } = await meltBody(quote, 2);
      const r = await api.post('/v1/melt/bolt11', body);
      assert.equal(r.status, c.status, `${c.outcome}: ${r.text}`);
      if (c.code) assert.equal(r.json.code, c.code);
      else assert.equal(r.json.state, c.state);
      assert.ok(
        (await states(api, proofs)).every((s) => s === c.proofState),
        c.outcome,
      );
      if (c.outcome !== 'PENDING') {
        assert.equal((await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json.state, 'UNPAID');
        continue;
      }
      // While pending: the quote reads PENDING, cannot be melted again, the inputs cannot be swapped.
      assert.equal((await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json.state, 'PENDING');
      assertRefusal(await api.post('/v1/melt/bolt11', body), 20005);
      const swap = await api.post('/v1/swap', {
        inputs: body.inputs,
        outputs: blindOutputs(keysetId, split(quote.amount + quote.fee_reserve)).map((o) => o.msg),
      });
      assertRefusal(swap, 11000);
      assert.equal(mint.state.ledger().pending, quote.amount + quote.fee_reserve);
    }
  });

  test('a pending melt resolved as paid books the payment and serves the change on the quote', async () => {
    const quote = await meltQuote(api, 40, { outcome: 'PENDING', fee_paid: 0 });
    assert.equal(quote.fee_reserve, 2);
    const { proofs, outs, body } = await meltBody(quote, 1);
    assert.equal((await api.post('/v1/melt/bolt11', body)).json.state, 'PENDING');
    const before = mint.state.ledger();
    const resolved = await api.post(`/_admin/melt/${quote.quote}/resolve`, { paid: true });
    assert.equal(resolved.status, 200, resolved.text);
    const got = (await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json;
    assert.equal(got.state, 'PAID');
    assert.deepEqual(
      got.change.map((c) => c.amount),
      [2],
    );
    const keys = (await api.get(`/v1/keys/${keysetId}`)).json.keysets[0].keys;
    const change = unblind(outs, got.change, keys);
    assert.deepEqual(await states(api, [...proofs, ...change]), [...proofs.map(() => 'SPENT'), 'UNSPENT']);
    const after = mint.state.ledger();
    assert.equal(after.lightning_out - before.lightning_out, 40);
    assert.equal(after.pending, before.pending - total(proofs));
    assert.ok(after.balanced);
  });

  test('change fills the blank outputs largest piece first; what does not fit stays with the mint', async () => {
    // fee reserve 10, routing fee 3: 7 sats come back as 4 + 2 + 1 when there are blanks for them
    const cases = [
      { blanks: 4, change: [4, 2, 1], kept: 0 },
      { blanks: 2, change: [4, 2], kept: 1 },
      { blanks: 0, change: [], kept: 7 },
    ];
    for (const c of cases) {
      const quote = await meltQuote(api, 50, { outcome: 'PAID', fee_paid: 3, fee_reserve: 10 });
      assert.equal(quote.fee_reserve, 10);
      const { outs, body } = await meltBody(quote, c.blanks);
      const keptBefore = mint.state.ledger().kept;
      const r = await api.post('/v1/melt/bolt11', body);
      assert.equal(r.json.state, 'PAID', r.text);
      assert.deepEqual((r.json.change ?? []).map((s) => s.amount), c.change, `${c.blanks} blanks`);
      assert.equal(mint.state.ledger().kept - keptBefore, c.kept, `${c.blanks} blanks`);
      if (c.change.length > 0) {
        const keys = (await api.get(`/v1/keys/${keysetId}`)).json.keysets[0].keys;
        const change = unblind(outs, r.json.change, keys);
        assert.ok((await states(api, change)).every((s) => s === 'UNSPENT'));
      }
    }
    assert.ok(mint.state.ledger().balanced);
  });

  test('a pending melt resolved as unpaid gives the inputs back', async () => {
    const quote = await meltQuote(api, 8, { outcome: 'PENDING' });
    const { proofs, body } = await meltBody(quote, 0);
    await api.post('/v1/melt/bolt11', body);
    assert.equal((await api.post(`/_admin/melt/${quote.quote}/resolve`, { paid: false })).json.state, 'UNPAID');
    assert.ok((await states(api, proofs)).every((s) => s === 'UNSPENT'));
    const again = await api.post(`/_admin/melt/${quote.quote}/resolve`, { paid: true });
    assert.equal(again.status, 409);
  });

  test('a dropped connection after paying still leaves the melt paid and its inputs spent', async () => {
    const quote = await meltQuote(api, 16, { outcome: 'PAID', drop: true, fee_paid: 1 });
    const { proofs, body } = await meltBody(quote, 2);
    await assert.rejects(api.post('/v1/melt/bolt11', body));
    const got = (await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json;
    assert.equal(got.state, 'PAID');
    assert.equal(
      got.change.reduce((s, c) => s + c.amount, 0),
      1,
    );
    assert.ok((await states(api, proofs)).every((s) => s === 'SPENT'));
  });

  test('a slow payment reads PENDING while in flight, then PAID; change can be withheld', async () => {
    // Long enough that the checks below land while the payment is in flight,
    // even on a loaded machine.
    const quote = await meltQuote(api, 30, { outcome: 'PAID', delay_ms: 3000, fee_paid: 0, change: false });
    const { proofs, body } = await meltBody(quote, 2);
    const keptBefore = mint.state.ledger().kept;
    const started = Date.now();
    const inFlight = api.post('/v1/melt/bolt11', body);
    await waitUntil(async () => (await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json.state !== 'UNPAID', 'the melt to start');
    assert.equal((await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json.state, 'PENDING');
    assert.ok((await states(api, proofs)).every((s) => s === 'PENDING'));
    const r = await inFlight;
    assert.ok(Date.now() - started >= 3000);
    assert.equal(r.json.state, 'PAID');
    assert.equal(r.json.change, undefined);
    assert.equal(mint.state.ledger().kept - keptBefore, quote.fee_reserve);
  });

  test('quotes refuse what a mint refuses: expiry, unit, amount, pubkey, unknown id, amountless invoice', async () => {
    const paid = await wallet.createMintQuoteBolt11(4);
    await api.post(`/_admin/mint-quotes/${paid.quote}/pay`);
    await api.post(`/_admin/quotes/${paid.quote}/expire`);
    assertRefusal(
      await api.post('/v1/mint/bolt11', { quote: paid.quote, outputs: blindOutputs(keysetId, [4]).map((o) => o.msg) }),
      20007,
    );
    const melt = await meltQuote(api, 4);
    await api.post(`/_admin/quotes/${melt.quote}/expire`);
    const { body } = await meltBody(melt, 0);
    assertRefusal(await api.post('/v1/melt/bolt11', body), 20007);

    const amountless = bolt11.sign(
      bolt11.encode({ tags: [{ tagName: 'payment_hash', data: randomBytes(32).toString('hex') }, { tagName: 'description', data: 'x' }] }),
      randomBytes(32).toString('hex'),
    ).paymentRequest;
    const cases = [
      ['/v1/mint/quote/bolt11', { amount: 5, unit: 'usd' }, 11005],
      ['/v1/mint/quote/bolt11', { amount: 0, unit: 'sat' }, 11006],
      ['/v1/mint/quote/bolt11', { amount: 5, unit: 'sat', pubkey: newKey().pk.slice(2) }, 20009],
      ['/v1/mint/bolt11', { quote: 'nope', outputs: [] }, 20000],
      ['/v1/melt/quote/bolt11', { request: amountless, unit: 'sat' }, 11011],
      ['/v1/melt/quote/bolt11', { request: 'lnbc1notaninvoice', unit: 'sat' }, 10000],
    ];
    for (const [path, reqBody, code] of cases) assertRefusal(await api.post(path, reqBody), code);
    assert.equal((await api.get('/v1/mint/quote/bolt11/nope')).json.code, 20000);
  });
});

// ------------------------------------------------------ keysets over time

describe('inactive keysets', () => {
  let mint;
  let api;
  before(async () => {
    mint = await startMint({ inputFeePpk: 200, inactiveFeePpk: 300 });
    api = client(mint.url);
  });
  after(() => mint.close());

  test('proofs of the inactive keyset are accepted as inputs, with that keyset fee', async () => {
    const [old, active] = (await api.get('/v1/keysets')).json.keysets;
    assert.equal(old.active, false);
    const oldKeys = (await api.get(`/v1/keys/${old.id}`)).json.keysets[0].keys;
    const outs = blindOutputs(old.id, [8, 4, 2, 1]);
    const signed = await api.post('/_admin/sign', { outputs: outs.map((o) => o.msg) });
    assert.equal(signed.status, 200, signed.text);
    const proofs = unblind(outs, signed.json.signatures, oldKeys);

    // Four inputs cost 2 sats at the old keyset's 300 ppk, 1 sat at the active keyset's 200.
    const fee = Math.ceil((4 * 300) / 1000);
    const atActiveFee = await api.post('/v1/swap', {
      inputs: proofs,
      outputs: blindOutputs(active.id, split(15 - 1)).map((o) => o.msg),
    });
    assertRefusal(atActiveFee, 11002);
    const swap = await api.post('/v1/swap', {
      inputs: proofs,
      outputs: blindOutputs(active.id, split(15 - fee)).map((o) => o.msg),
    });
    assert.equal(swap.status, 200, swap.text);
    assert.ok(swap.json.signatures.every((s) => s.id === active.id));
    const l = mint.state.ledger();
    assert.equal(l.admin_issued, 15);
    assert.equal(l.input_fees, fee);
    assert.ok(l.balanced);
  });

  test('a new fee rotates to a new active keyset; proofs of the old one still swap into it', async () => {
    const wallet = new Wallet(mint.url);
    await wallet.loadMint();
    const proofs = await fundedProofs(api, wallet, 64);
    const firstId = proofs[0].id;

    const cfg = await api.post('/_admin/config', { input_fee_ppk: 0 });
    assert.ok(cfg.json.rotated);
    const listing = (await api.get('/v1/keysets')).json.keysets;
    assert.deepEqual(
      listing.map((k) => k.active),
      [false, false, true],
    );
    const fresh = listing[2];
    assert.equal(fresh.input_fee_ppk, 0);
    assert.notEqual(fresh.id, firstId);
    const keys = (await api.get(`/v1/keys/${fresh.id}`)).json.keysets[0].keys;
    assert.equal(deriveKeysetId(keys, { unit: 'sat', versionByte: 1 }), fresh.id);

    const later = new Wallet(mint.url);
    await later.loadMint();
    assert.equal(later.getKeyset().id, fresh.id);
    const fee = Math.ceil((proofs.length * 200) / 1000);
    const outs = blindOutputs(fresh.id, split(64 - fee));
    const swap = await api.post('/v1/swap', { inputs: wire(proofs), outputs: outs.map((o) => o.msg) });
    assert.equal(swap.status, 200, swap.text);
    const moved = unblind(outs, swap.json.signatures, keys);
    assert.deepEqual(await states(api, [...proofs, ...moved]), [...proofs.map(() => 'SPENT'), ...moved.map(() => 'UNSPENT')]);
  });

  test('a keyset with a final expiry commits to it in its id', async () => {
    const r = await api.post('/_admin/keysets/rotate', { input_fee_ppk: 7, final_expiry: 2000000000 });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual([r.json.input_fee_ppk, r.json.final_expiry, r.json.active], [7, 2000000000, true]);
    const [entry] = (await api.get(`/v1/keys/${r.json.id}`)).json.keysets;
    assert.equal(entry.final_expiry, 2000000000);
    const opts = { unit: 'sat', input_fee_ppk: 7, versionByte: 1 };
    assert.equal(deriveKeysetId(entry.keys, { ...opts, expiry: 2000000000 }), r.json.id);
    assert.notEqual(deriveKeysetId(entry.keys, opts), r.json.id);
  });

  test('a listed fee changed behind the id no longer derives to that id', async () => {
    const { id } = (await api.get('/v1/keysets')).json.keysets[0];
    const r = await api.post(`/_admin/keysets/${id}`, { input_fee_ppk: 5 });
    assert.equal(r.json.input_fee_ppk, 5);
    const keys = (await api.get(`/v1/keys/${id}`)).json.keysets[0].keys;
    assert.notEqual(deriveKeysetId(keys, { unit: 'sat', input_fee_ppk: 5, versionByte: 1 }), id);
  });
});

// ----------------------------------------------------- injected answers

describe('injected answers for client error mapping', () => {
  let mint;
  let api;
  before(async () => {
    mint = await startMint({ inactiveKeyset: false });
    api = client(mint.url);
  });
  after(() => mint.close());

  test('an HTML error page, a code without detail and a slow answer, each once', async () => {
    const html = '\n  <html><body><h1>502 Bad Gateway</h1></body></html>\n';
    await api.post('/_admin/inject', { path: '/v1/keysets', status: 502, body: html, contentType: 'text/html' });
    await api.post('/_admin/inject', { path: '/v1/mint/bolt11', method: 'POST', status: 400, body: { code: 20008 } });
    await api.post('/_admin/inject', { path: '/v1/melt/quote/bolt11/*', status: 200, body: { quote: 'x' }, delay_ms: 200 });

    const page = await api.get('/v1/keysets');
    assert.equal(page.status, 502);
    assert.equal(page.text, html);
    assert.match(page.contentType, /text\/html/);
    assert.equal((await api.get('/v1/keysets')).status, 200);

    const bare = await api.post('/v1/mint/bolt11', { quote: 'q', outputs: [] });
    assert.equal(bare.status, 400);
    assert.equal(bare.text, '{"code":20008}');

    const t0 = Date.now();
    const slow = await api.get('/v1/melt/quote/bolt11/anything');
    assert.ok(Date.now() - t0 >= 200);
    assert.deepEqual(slow.json, { quote: 'x' });
    assert.equal((await api.get('/_admin/inject')).json.rules.length, 0);
  });

  test('an oversized answer is valid JSON only when read past 4 MiB', async () => {
    await api.post('/_admin/inject', { path: '/v1/keysets', status: 200, body: { keysets: [] }, oversize: true });
    const r = await api.get('/v1/keysets');
    const bytes = Buffer.byteLength(r.text);
    assert.ok(bytes > 4 * 1024 * 1024, `${bytes} bytes`);
    assert.deepEqual(r.json.keysets, []);
    assert.throws(() => JSON.parse(Buffer.from(r.text).subarray(0, 4 * 1024 * 1024).toString()));
  });

  test('a persistent rule answers until removed, and a dropped connection fails the request', async () => {
    await api.post('/_admin/inject', { path: '/v1/info', status: 503, body: 'down', once: false });
    assert.equal((await api.get('/v1/info')).status, 503);
    assert.equal((await api.get('/v1/info')).status, 503);
    await api.del('/_admin/inject');
    assert.equal((await api.get('/v1/info')).status, 200);
    await api.post('/_admin/inject', { path: '/v1/checkstate', drop: true });
    await assert.rejects(api.post('/v1/checkstate', { Ys: [] }));
  });

  test('the request log shows what the client sent', async () => {
    await api.del('/_admin/requests');
    await fetch(`${mint.url}/v1/checkstate`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'user-agent': 'larkpost-wallet' },
      body: '{"Ys":[]}',
    });
    const [entry] = (await api.get('/_admin/requests')).json.requests;
    assert.equal(entry.method, 'POST');
    assert.equal(entry.path, '/v1/checkstate');
    assert.equal(entry.body, '{"Ys":[]}');
    assert.equal(entry.headers['user-agent'], 'larkpost-wallet');
    assert.equal(entry.status, 200);
  });
});

// ------------------------------------------------------- NUT-09 restore

// The proofs as [secret, C] pairs, for comparing two lists in any order.
function sum(items) {
  return items.reduce((s, x) => s + x.amount, 0);
}

function pairs(proofs) {
  return proofs.map((p) => [p.secret, p.C]).sort((a, b) => a[0].localeCompare(b[0]));
}

describe('NUT-09 restore', () => {
  let mint;
  let api;
  before(async () => {
    mint = await startMint({ inactiveKeyset: false, inputFeePpk: 100 });
    api = client(mint.url);
  });
  after(() => mint.close());

  test('a wallet restored from its seed gets back the proofs of its mints, swaps and melt change', async () => {
    const seed = new Uint8Array(randomBytes(64));
    const wallet = new Wallet(mint.url, { bip39seed: seed });
    await wallet.loadMint();
    const minted = await fundedProofs(api, wallet, 100);
    const { keep, send } = await wallet.send(30, minted, { includeFees: true });
    const inv = (await api.post('/_admin/invoice', { amount: 20 })).json;
    const melted = await wallet.meltProofsBolt11(await wallet.createMeltQuoteBolt11(inv.bolt11), keep);
    assert.ok(melted.change.length > 0, 'the melt must return change to restore');
    // A swap passes on the proofs it did not need, so the lists overlap.
    const everything = [...new Map([...minted, ...keep, ...send, ...melted.change].map((p) => [p.secret, p])).values()];

    const restored = new Wallet(mint.url, { bip39seed: seed });
    await restored.loadMint();
    const { proofs } = await restored.batchRestore(100, 50);
    assert.deepEqual(pairs(proofs), pairs(everything));
    const spent = new Set([...minted, ...keep].map(Y));
    for (const p of send) spent.delete(Y(p));
    assert.deepEqual(
      await states(api, proofs),
      proofs.map((p) => (spent.has(Y(p)) ? 'SPENT' : 'UNSPENT')),
    );
  });

  test('answers only what it signed, in the order asked, with the amount signed and the B_ as sent', async () => {
    const keysetId = (await api.get('/v1/keys')).json.keysets[0].id;
    const outs = blindOutputs(keysetId, [1, 8]);
    const signed = (await api.post('/_admin/sign', { outputs: outs.map((o) => o.msg) })).json.signatures;
    const unknown = blindOutputs(keysetId, [2])[0].msg;
    const asked = [
      { ...outs[1].msg, amount: 0, B_: outs[1].msg.B_.toUpperCase() },
      unknown,
      { ...outs[0].msg, amount: 64 },
    ];
    const r = await api.post('/v1/restore', { outputs: asked });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.outputs, [
      { amount: 8, id: keysetId, B_: asked[0].B_ },
      { amount: 1, id: keysetId, B_: asked[2].B_ },
    ]);
    assert.deepEqual(r.json.signatures, [signed[1], signed[0]]);
    assert.deepEqual(r.json.promises, r.json.signatures);
    assert.deepEqual((await api.post('/v1/restore', { outputs: [unknown] })).json, { outputs: [], signatures: [], promises: [] });

    assertRefusal(await api.post('/v1/restore', { outputs: [{ ...unknown, B_: '02zz' }] }), 10000);
    assertRefusal(await api.post('/v1/restore', { outputs: 'all' }), 10000);
  });
});

// --------------------------------------------- held and dropped requests

describe('held requests and connections dropped after acting', () => {
  const m = {}; // mint, api, wallet, keysetId
  before(async () => Object.assign(m, await mintWithWallet({ inactiveKeyset: false })));
  after(() => m.mint.close());

  // A swap of fresh proofs worth `amount` into new outputs.
  async function swapBody(amount) {
    const proofs = await fundedProofs(m.api, m.wallet, amount);
    const outs = blindOutputs(m.keysetId, split(amount));
    return { proofs, outs, body: { inputs: wire(proofs), outputs: outs.map((o) => o.msg) } };
  }

  async function heldNow() {
    return (await m.api.get('/_admin/held')).json.held;
  }

  test('released with act false the client gets 503 and nothing happened; the rule was used once', async () => {
    await m.api.post('/_admin/hold', { path: '/v1/swap', method: 'POST' });
    const first = await swapBody(5);
    const second = await swapBody(6);
    const ledgerBefore = m.mint.state.ledger();
    const waiting = m.api.post('/v1/swap', first.body);
    await waitUntil(async () => (await heldNow()).length === 1, 'the swap to be held');
    const [h] = await heldNow();
    assert.deepEqual([h.method, h.path, h.connected, JSON.parse(h.body)], ['POST', '/v1/swap', true, first.body]);
    assert.deepEqual(m.mint.state.ledger().spent, ledgerBefore.spent, 'a held request has not been acted on');

    assert.equal((await m.api.post('/v1/swap', second.body)).status, 200, 'a once-rule holds only the first match');
    assert.deepEqual((await m.api.post('/_admin/hold/release', { act: false })).json, { released: [h.id], act: false });
    const r = await waiting;
    assert.equal(r.status, 503);
    assert.deepEqual(await states(m.api, first.proofs), first.proofs.map(() => 'UNSPENT'));
    assert.deepEqual((await m.api.post('/v1/restore', { outputs: first.body.outputs })).json.signatures, []);
    assert.equal(m.mint.requests.find((e) => e.held === h.id).status, 503);
  });

  test('released with act true a connected client gets the normal answer', async () => {
    const q = await m.wallet.createMintQuoteBolt11(9);
    await m.api.post(`/_admin/mint-quotes/${q.quote}/pay`);
    await m.api.post('/_admin/hold', { path: '/v1/mint/*' });
    const outs = blindOutputs(m.keysetId, split(9));
    const waiting = m.api.post('/v1/mint/bolt11', { quote: q.quote, outputs: outs.map((o) => o.msg) });
    await waitUntil(async () => (await heldNow()).length === 1, 'the mint request to be held');
    assert.equal((await m.api.get(`/v1/mint/quote/bolt11/${q.quote}`)).json.state, 'PAID');
    await m.api.post('/_admin/hold/release', { act: true });
    const r = await waiting;
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.signatures.length, outs.length);
    assert.equal((await m.api.get(`/v1/mint/quote/bolt11/${q.quote}`)).json.state, 'ISSUED');
  });

  test('a request whose client process was killed while held is still carried out when released to act', async (t) => {
    await m.api.post('/_admin/hold', { path: '/v1/swap', method: 'POST' });
    const { proofs, outs, body } = await swapBody(12);
    const script = `fetch(${JSON.stringify(`${m.mint.url}/v1/swap`)}, { method: 'POST', headers: { 'content-type': 'application/json' }, body: process.argv[1] })`;
    const child = spawn(process.execPath, ['-e', script, JSON.stringify(body)], { stdio: 'ignore' });
    t.after(() => child.kill('SIGKILL'));
    await waitUntil(async () => (await heldNow()).length === 1, 'the swap to be held', 60000);
    child.kill('SIGKILL');
    await exitWithin(child);
    await waitUntil(async () => (await heldNow())[0].connected === false, 'the mint to notice the client is gone');

    const spentBefore = m.mint.state.ledger().spent;
    await m.api.post('/_admin/hold/release', { act: true });
    await waitUntil(async () => (await states(m.api, proofs)).every((s) => s === 'SPENT'), 'the swap to be carried out');
    assert.equal(m.mint.state.ledger().spent - spentBefore, 12);
    // The client's way back to its money: the signatures are restorable.
    const restored = (await m.api.post('/v1/restore', { outputs: body.outputs })).json.signatures;
    const keys = (await m.api.get(`/v1/keys/${m.keysetId}`)).json.keysets[0].keys;
    const recovered = unblind(outs, restored, keys);
    const again = blindOutputs(m.keysetId, split(12));
    assert.equal((await m.api.post('/v1/swap', { inputs: recovered, outputs: again.map((o) => o.msg) })).status, 200);
  });

  test('a persistent hold keeps every match until the rules are deleted, which answers them 503', async () => {
    await m.api.post('/_admin/hold', { path: '/v1/checkstate', once: false });
    const waiting = [m.api.post('/v1/checkstate', { Ys: [] }), m.api.post('/v1/checkstate', { Ys: [] })];
    await waitUntil(async () => (await heldNow()).length === 2, 'both requests to be held');
    const cleared = (await m.api.del('/_admin/hold')).json;
    assert.equal(cleared.removed, 1);
    assert.equal(cleared.released.length, 2);
    assert.deepEqual((await Promise.all(waiting)).map((r) => r.status), [503, 503]);
    assert.equal((await m.api.post('/v1/checkstate', { Ys: [] })).status, 200);
    assert.equal((await m.api.post('/_admin/hold/release', {})).status, 400);
  });

  test('drop-after acts in full, then resets the connection: mint, swap and melt', async () => {
    const cases = [
      [
        '/v1/mint/bolt11',
        async () => {
          const q = await m.wallet.createMintQuoteBolt11(7);
          await m.api.post(`/_admin/mint-quotes/${q.quote}/pay`);
          const outs = blindOutputs(m.keysetId, split(7));
          const body = { quote: q.quote, outputs: outs.map((o) => o.msg) };
          return {
            body,
            check: async () => {
              assert.equal((await m.api.get(`/v1/mint/quote/bolt11/${q.quote}`)).json.state, 'ISSUED');
              return { issued: 7, spent: 0 };
            },
          };
        },
      ],
      [
        '/v1/swap',
        async () => {
          const { proofs, body } = await swapBody(10);
          return {
            body,
            check: async () => {
              assert.deepEqual(await states(m.api, proofs), proofs.map(() => 'SPENT'));
              return { issued: 10, spent: 10 };
            },
          };
        },
      ],
      [
        '/v1/melt/bolt11',
        async () => {
          const quote = await meltQuote(m.api, 16, { outcome: 'PAID', fee_paid: 1 });
          const proofs = await fundedProofs(m.api, m.wallet, quote.amount + quote.fee_reserve);
          const outs = blindOutputs(m.keysetId, [0, 0]);
          const body = { quote: quote.quote, inputs: wire(proofs), outputs: outs.map((o) => o.msg) };
          return {
            body,
            check: async () => {
              assert.equal((await m.api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json.state, 'PAID');
              assert.deepEqual(await states(m.api, proofs), proofs.map(() => 'SPENT'));
              return { issued: 1, spent: quote.amount + quote.fee_reserve, lightning_out: 16 };
            },
          };
        },
      ],
    ];
    for (const [path, prepare] of cases) {
      const { body, check } = await prepare();
      await m.api.post('/_admin/drop-after', { path, method: 'POST' });
      const before = m.mint.state.ledger();
      await assert.rejects(m.api.post(path, body), (e) => {
        assert.equal(e.cause?.code, 'ECONNRESET', `${path}: ${e.cause?.code ?? e.message}`);
        return true;
      });
      const want = await check();
      const after = m.mint.state.ledger();
      assert.equal(after.issued - before.issued, want.issued, path);
      assert.equal(after.spent - before.spent, want.spent, path);
      assert.equal(after.lightning_out - before.lightning_out, want.lightning_out ?? 0, path);
      const entry = m.mint.requests.findLast((e) => e.path === path);
      assert.deepEqual([entry.status, entry.would_answer], ['dropped', 200], path);
      const restored = (await m.api.post('/v1/restore', { outputs: body.outputs })).json.signatures;
      assert.equal(restored.reduce((s, x) => s + x.amount, 0), want.issued, `${path}: the outputs are restorable`);
    }
    assert.deepEqual((await m.api.get('/_admin/drop-after')).json.rules, []);
  });
});

// ------------------------------------------------------------ the ledger

describe('the ledger under concurrent requests', () => {
  let mint;
  let api;
  let keysetId;
  before(async () => {
    mint = await startMint({ inactiveKeyset: false, inputFeePpk: 1000 });
    api = client(mint.url);
    keysetId = (await api.get('/v1/keys')).json.keysets[0].id;
  });
  after(() => mint.close());

  // Proofs worth each of `amounts`, signed without payment.
  async function proofsOf(amounts) {
    const outs = blindOutputs(keysetId, amounts);
    const r = await api.post('/_admin/sign', { outputs: outs.map((o) => o.msg) });
    return unblind(outs, r.json.signatures, (await api.get(`/v1/keys/${keysetId}`)).json.keysets[0].keys);
  }

  test('racing double spends and a melt in flight leave outstanding equal to what the winners hold', async () => {
    const coins = await proofsOf([4, 4, 4, 4, 4, 4]);
    // Every coin is swapped twice at once; the mint must let exactly one through.
    const swaps = coins.flatMap((c) =>
      [0, 1].map(() => {
        const outs = blindOutputs(keysetId, split(c.amount - 1));
        return { outs, body: { inputs: [c], outputs: outs.map((o) => o.msg) } };
      }),
    );
    const meltCoins = await proofsOf([16, 4]);
    const quote = await meltQuote(api, 16, { outcome: 'PAID', delay_ms: 1500, fee_paid: 1 });
    const blanks = blindOutputs(keysetId, [0, 0]);

    await api.post('/_admin/hold', { path: '/v1/swap', once: false });
    const swapAnswers = Promise.all(swaps.map((s) => api.post('/v1/swap', s.body)));
    await waitUntil(async () => (await api.get('/_admin/held')).json.held.length === swaps.length, 'every swap to be held');
    const melting = api.post('/v1/melt/bolt11', { quote: quote.quote, inputs: meltCoins, outputs: blanks.map((o) => o.msg) });
    await waitUntil(() => mint.state.ledger().pending > 0, 'the melt to be in flight');
    const inFlight = mint.state.ledger();
    assert.equal(inFlight.pending, 20);
    assert.equal(inFlight.unspent, inFlight.outstanding - 20);
    assert.equal(inFlight.outstanding, 24 + 20, 'proofs in a pending melt still count as outstanding');

    await api.post('/_admin/hold/release', { act: true });
    await api.del('/_admin/hold');
    const retried = await swapAnswers;
    const meltAnswer = await melting;
    assert.equal(meltAnswer.json.state, 'PAID', meltAnswer.text);

    const winners = retried.filter((r) => r.status === 200);
    assert.equal(winners.length, coins.length);
    assert.ok(retried.filter((r) => r.status !== 200).every((r) => r.json.code === 11001));
    const held = winners.flatMap((r) => r.json.signatures);
    const l = mint.state.ledger();
    assert.equal(l.pending, 0);
    assert.equal(l.outstanding, sum(held) + sum(meltAnswer.json.change));
    assert.equal(l.wallet_spends, 16 + 1 + coins.length + 2);
    assert.equal(l.wallet_spends, l.lightning_out + l.routing_fees + l.input_fees + l.kept);
    assert.deepEqual(l.lists.melts, [{ quote: quote.quote, amount: 16, routing_fee: 1, input_fee: 2, change: sum(meltAnswer.json.change), kept: 0 }]);
    assert.ok(l.balanced, JSON.stringify(l));
  });
});

// ------------------------------------------------------ telling the payee

describe('a paid melt is told to the payee before the melt is answered', () => {
  let mint;
  let api;
  let wallet;
  let keysetId;
  let payee;
  before(async () => {
    payee = await heldPayee();
    ({ mint, api, wallet, keysetId } = await mintWithWallet({ inactiveKeyset: false, payNotify: payee.url }));
  });
  after(async () => {
    await mint.close();
    await payee.close();
  });

  // A melt quote of a mail-sandbox invoice (regtest "bcrt", signed on its
  // own node key), with inputs for it.
  async function mailInvoiceMelt(amount, script) {
    const inv = makeMailInvoice({ amountSats: amount, description: 'sending to a new recipient' });
    if (script) assert.equal((await api.post('/_admin/melt-outcome', { bolt11: inv.bolt11, ...script })).status, 200);
    const q = await api.post('/v1/melt/quote/bolt11', { request: inv.bolt11, unit: 'sat' });
    assert.equal(q.status, 200, q.text);
    const proofs = await fundedProofs(api, wallet, q.json.amount + q.json.fee_reserve);
    const body = { quote: q.json.quote, inputs: wire(proofs), outputs: blindOutputs(keysetId, [0, 0]).map((o) => o.msg) };
    return { inv, quote: q.json, body };
  }

  // Settles when p does, with a flag to look at meanwhile.
  function watched(p) {
    const w = { settled: false };
    w.promise = p.finally(() => { w.settled = true; });
    return w;
  }

  test('a regtest invoice melts for its sats; the answer waits for the payee and carries its preimage', async () => {
    const { inv, quote, body } = await mailInvoiceMelt(21);
    assert.equal(quote.amount, 21);
    const melt = watched(api.post('/v1/melt/bolt11', body));
    const told = await payee.next();
    assert.deepEqual(told.body, { bolt11: inv.bolt11 });
    assert.equal(told.contentType, 'application/json');
    // The mint has booked the payment but must not answer before the payee has.
    assert.equal((await api.get(`/v1/melt/quote/bolt11/${quote.quote}`)).json.state, 'PAID');
    assert.equal(melt.settled, false);
    told.answer(200, { id: 'pay_1', status: 'paid', preimage: inv.preimage });
    const r = await melt.promise;
    assert.equal(r.json.state, 'PAID', r.text);
    assert.equal(r.json.payment_preimage, inv.preimage);
  });

  test('a pending melt resolved as paid tells the payee before the resolve answers', async () => {
    const { inv, quote, body } = await mailInvoiceMelt(8, { outcome: 'PENDING' });
    const before = payee.count();
    assert.equal((await api.post('/v1/melt/bolt11', body)).json.state, 'PENDING');
    assert.equal(payee.count(), before, 'nothing is told while the payment is pending');
    const resolve = watched(api.post(`/_admin/melt/${quote.quote}/resolve`, { paid: true }));
    const told = await payee.next();
    assert.deepEqual(told.body, { bolt11: inv.bolt11 });
    assert.equal(resolve.settled, false);
    told.answer(200, { status: 'paid' });
    assert.equal((await resolve.promise).json.state, 'PAID');
  });

  test('a payee that fails or is gone does not change the melt; unpaid melts tell nobody', async () => {
    const cases = [
      { what: 'refuses', script: undefined, reply: (told) => told.answer(404, { error: 'invoice not found' }), state: 'PAID', told: 1 },
      { what: 'is gone', script: undefined, gone: true, state: 'PAID', told: 0 },
      { what: 'unpaid melt', script: { outcome: 'UNPAID' }, state: 'UNPAID', told: 0 },
    ];
    for (const c of cases) {
      const before = payee.count();
      const { body } = await mailInvoiceMelt(5, c.script);
      if (c.gone) mint.state.config.payNotify = 'http://127.0.0.1:9/nobody';
      try {
        const melt = api.post('/v1/melt/bolt11', body);
        if (c.reply) c.reply(await payee.next());
        const r = await melt;
        assert.equal(r.status, 200, `${c.what}: ${r.text}`);
        assert.equal(r.json.state, c.state, c.what);
      } finally {
        mint.state.config.payNotify = payee.url;
      }
      assert.equal(payee.count() - before, c.told, c.what);
    }
  });
});

// ----------------------------------------------------------- as a program

test('run as a program it prints one JSON line with its URL and serves until terminated', async () => {
  const run = await withServiceProgram(SERVER, ['--port', '0', '--no-inactive-keyset', '--key-levels', '8'], async (url) => {
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const info = await (await fetch(`${url}/v1/info`)).json();
    assert.equal(info.nuts['20'].supported, true);
    const [keyset] = (await (await fetch(`${url}/v1/keys`)).json()).keysets;
    assert.equal(Object.keys(keyset.keys).length, 8);
  });
  assert.equal(run.code, 0);
  assert.equal(run.stdout.trim().split('\n').length, 1);
});
