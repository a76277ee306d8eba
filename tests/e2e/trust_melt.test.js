// Melt answers the wallet must not simply believe, end to end: the real
// binary under the official MCP client (and the principal's larkpost
// command) against the sandbox world, with the mint's answers replaced by
// forged ones, pages from a gateway, or a file system that fails once the
// mint has paid.
//   node --test tests/e2e/trust_melt.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { CLI, admin, runProgram, waitUntil } from './lib.js';
import { startProxy } from '../testkit/mint_proxy.js';
import { fund, holdings, moneyBaseline, readWallet, record, startAgent, startWorld } from './wallet_world.js';

const IN_FLIGHT_DEMAND = (price) => `PAYMENT REQUIRED: ${price} sats. The built-in wallet's payment of this invoice is still in flight: do not pay it by other means, or it may be paid twice. Call wallet_balance later to settle it; once the invoice is paid, call the same tool again with the same arguments plus payment_id.`;

function worldForSuite() {
  const suite = {};
  before(async () => { suite.world = await startWorld(); });
  after(() => suite.world.close());
  return suite;
}

const mintInvoice = async (world, amount) => (await admin(world.mint, 'POST', '/_admin/invoice', { amount })).bolt11;
const melts = async (world) => (await admin(world.mint, 'GET', '/_admin/ledger')).lists.melts;
// The next melt request is answered with this instead of the mint: the mint
// never sees it.
const forgeMeltAnswer = (world, status, body) =>
  admin(world.mint, 'POST', '/_admin/inject', {
    method: 'POST',
    path: '/v1/melt/bolt11',
    status,
    body,
    ...(typeof body === 'string' ? { contentType: 'text/html' } : {}),
  });

const larkpost = (args, env) => runProgram(CLI, args, env, '', 60000);

describe('melt answers that prove nothing leave the payment pending', () => {
  const suite = worldForSuite();
  const FORGED = [
    { what: 'PAID for another quote, the mint never asked', status: 200, body: { quote: 'x', state: 'PAID' } },
    { what: "a gateway's time-out page", status: 504, body: '<html><body><h1>504 Gateway Time-out</h1></body></html>' },
    { what: 'a server error with a Cashu body', status: 502, body: { detail: 'upstream', code: 20000 } },
  ];

  test('pay_invoice answers PENDING, books nothing and keeps the inputs pending', async (t) => {
    const { world } = suite;
    for (const c of FORGED) {
      const agent = await startAgent(t, world);
      await fund(agent, world, 100);
      const meltsBefore = (await melts(world)).length;
      await forgeMeltAnswer(world, c.status, c.body);
      const r = await agent.call('pay_invoice', { bolt11: await mintInvoice(world, 60) });
      assert.equal(r.isError, true, c.what);
      const p = record(r);
      const held = holdings(readWallet(agent.walletFile));
      assert.deepEqual(
        [p.paid, p.state, p.preimage, p.balance_sats, p.pending_sats],
        [false, 'PENDING', undefined, held.balance, held.pendingSats],
        `${c.what}: ${r.content[0].text}`,
      );
      assert.deepEqual([held.balance, held.pendingSats, held.spends], [38, 62, 0], c.what);
      assert.equal((await melts(world)).length, meltsBefore, `${c.what}: nothing was paid`);
    }
  });

  test('larkpost wallet pay says the payment is pending and fails', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    await fund(agent, world, 100);
    await forgeMeltAnswer(world, 200, { quote: 'x', state: 'PAID' });
    const r = await larkpost(['wallet', 'pay', await mintInvoice(world, 60)], { PATH: process.env.PATH, HOME: agent.home, ...agent.settings });
    assert.notEqual(r.code, 0, r.stdout);
    assert.match(r.stdout, /^state: PENDING$/m);
    assert.match(r.stderr, /the payment is pending: a later larkpost wallet balance settles it/);
    assert.equal(holdings(readWallet(agent.walletFile)).spends, 0);
  });

  test('send_email: a forged PAID is no payment, and the demand does not invite a second one', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    await fund(agent, world, 200);
    await forgeMeltAnswer(world, 200, { quote: 'x', state: 'PAID' });
    const r = await agent.call('send_email', { to: ['someone@elsewhere.example'], subject: 'Hello', text: 'first contact' });
    assert.equal(r.isError, true);
    assert.equal(r.content.length, 2, r.content.map((c) => c.text).join('\n---\n'));
    const [body, demand] = r.content[0].text.split('\n\n');
    const price = JSON.parse(body).price_sats;
    assert.equal(demand, IN_FLIGHT_DEMAND(price));
    assert.equal(r.content[1].text, 'built-in wallet payment is PENDING');
    const held = holdings(readWallet(agent.walletFile));
    assert.equal(held.spends, 0);
    assert.ok(held.pendingSats >= price);
  });
});

describe('what the mint says of a melt moves no input NUT-07 does not show moved', () => {
  const suite = worldForSuite();

  test('a refused melt whose quote reads PAID gives back the inputs the mint shows unspent', async (t) => {
    const { world } = suite;
    const proxy = await startProxy(world.mint.url);
    t.after(() => proxy.close());
    const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
    await fund(agent, world, 100);
    proxy.rule('POST', '/v1/melt/bolt11', async () => ({ status: 400, json: { detail: 'no route', code: 20004 } }));
    proxy.rule('GET', '*', async (ex) => {
      const real = await ex.forward();
      if (ex.path.startsWith('/v1/melt/quote/bolt11/') && real.json) real.json.state = 'PAID';
      return real;
    });
    const r = await agent.call('pay_invoice', { bolt11: await mintInvoice(world, 60) });
    assert.equal(r.isError, true);
    assert.equal(r.content[0].text, 'payment failed: mint: 400 no route (code 20004)');
    const held = holdings(readWallet(agent.walletFile));
    assert.deepEqual([held.balance, held.pendingSats, held.spends], [100, 0, 0]);
  });

  test('an unpaid melt whose inputs cannot be checked shows them pending, with the mint\'s state', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    await fund(agent, world, 100);
    const bolt11 = await mintInvoice(world, 60);
    await admin(world.mint, 'POST', '/_admin/melt-outcome', { bolt11, outcome: 'UNPAID' });
    await admin(world.mint, 'POST', '/_admin/inject', { method: 'POST', path: '/v1/checkstate', status: 503, body: 'busy', contentType: 'text/plain' });
    const r = await agent.call('pay_invoice', { bolt11 });
    assert.equal(r.isError, true);
    const p = record(r);
    assert.deepEqual([p.paid, p.state, p.balance_sats, p.pending_sats], [false, 'UNPAID', 38, 62], r.content[0].text);
    // The next balance check asks again and gives them back.
    assert.equal(record(await agent.call('wallet_balance')).balance_sats, 100);
  });
});

describe('automatic payment with a wallet file that cannot be read', () => {
  const suite = worldForSuite();

  test('send_email says the built-in wallet could not pay, and why', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    await fund(agent, world, 100);
    writeFileSync(agent.walletFile, '{"version": 1, "proofs": ');
    const r = await agent.call('send_email', { to: ['someone@elsewhere.example'], subject: 'Hello', text: 'first contact' });
    assert.equal(r.isError, true);
    assert.equal(r.content.length, 2, r.content.map((c) => c.text).join('\n---\n'));
    assert.ok(r.content[1].text.startsWith('built-in wallet could not pay: wallet file: '), r.content[1].text);
  });
});

describe('a payment the wallet file cannot record', () => {
  const suite = worldForSuite();

  test('pay_invoice says it was paid and not recorded; wallet_balance books it later', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 100);
    const dir = dirname(agent.walletFile);
    await admin(world.mint, 'POST', '/_admin/hold', { method: 'POST', path: '/v1/melt/bolt11' });
    const paying = agent.call('pay_invoice', { bolt11: await mintInvoice(world, 60) });
    await waitUntil(async () => (await admin(world.mint, 'GET', '/_admin/held')).held.length > 0, 'the melt at the mint');
    // The wallet's directory is gone when the answer comes: no save can
    // succeed, as on a full disk.
    renameSync(dir, `${dir}.away`);
    writeFileSync(dir, 'not a directory');
    let r;
    try {
      await admin(world.mint, 'POST', '/_admin/hold/release', { act: true });
      r = await paying;
    } finally {
      rmSync(dir);
      renameSync(`${dir}.away`, dir);
    }
    assert.equal(r.isError, true);
    const text = r.content[0].text;
    assert.ok(text.startsWith('the invoice was paid, but the wallet could not record the payment ('), text);
    assert.ok(text.endsWith("Do not pay this invoice another way; call wallet_balance later, which settles the payment from the mint's records."), text);
    assert.equal((await melts(world)).length > 0, true);

    const status = record(await agent.call('wallet_balance'));
    const held = holdings(readWallet(agent.walletFile));
    assert.deepEqual([held.pendingSats, status.balance_sats], [0, held.balance]);
    assert.equal(held.balance + held.spends, 100);
    await money([agent.walletFile]);
  });
});
