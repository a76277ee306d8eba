// What the Lightning-address service lists is its word only: claiming must
// neither lend the agent's key to it nor follow it to any mint it names.
// The real binary under the official MCP client, against the sandbox.
//   node --test tests/e2e/trust_claim.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { statSync } from 'node:fs';
import { schnorr } from '@noble/curves/secp256k1.js';
import { admin } from './lib.js';
import { moneyBaseline, payTo, record, startAgent, startWorld } from './wallet_world.js';
import { startMint } from '../../sandbox/mint/server.js';
import { startProxy } from '../testkit/mint_proxy.js';

const sha256 = (text) => createHash('sha256').update(text).digest();

// Quotes the service lists for the agent, as given.
const list = (world, agent, quotes) => admin(world.zap, 'POST', '/_admin/quotes', { pubkey: agent.pubkey, quotes });

async function setUp(agent) {
  const r = await agent.call('wallet_setup', { forward_mailbox_addresses: false });
  assert.equal(r.isError, undefined, r.content[0].text);
  return record(r);
}

describe('claiming trusts the listing with nothing', () => {
  const suite = {};
  before(async () => {
    suite.world = await startWorld();
  });
  after(() => suite.world.close());

  test('no listed quote makes the agent\'s key sign a digest the service chose', async (t) => {
    const { world } = suite;
    // Every mint request passes a proxy that refuses the current NUT-20
    // signature (code 20008), which sends a wallet to the legacy form
    // SHA-256(quote id || outputs).
    const proxy = await startProxy(world.mint.url);
    t.after(() => proxy.close());
    proxy.rule('POST', '/v1/mint/bolt11', async () => ({ status: 400, json: { code: 20008, detail: 'quote signature invalid' } }));
    const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
    await setUp(agent);

    // A signed request header that would move the agent's Lightning
    // forward: its NIP-01 serialization as a quote id.
    const body = JSON.stringify({ lightning_address: 'attacker@evil.example' });
    const event = [
      0,
      agent.pubkey,
      Math.floor(Date.now() / 1000),
      27235,
      [['u', `${world.mail.url}/v1/lightning`], ['method', 'PUT'], ['n', '0011223344556677'], ['payload', sha256(body).toString('hex')]],
      '',
    ];
    const serialized = JSON.stringify(event);
    const chosen = [serialized, 'x'.repeat(4096), '6f1d4c3e-2b7a-4d35-9a0e-8c1b5f3e2d10', 'a b', '[1]'];
    await list(world, agent, [
      ...chosen.map((quoteId) => ({ mintUrl: proxy.url, quoteId, amount: 0, state: 'PAID', locked: true })),
      { mintUrl: proxy.url, quoteId: serialized, amount: 1, state: 'PAID', locked: true },
    ]);

    const r = await agent.call('wallet_balance');
    assert.equal(r.isError, undefined, r.content[0].text);
    const status = record(r);
    assert.equal(status.collected_now_sats, 0);
    assert.ok(status.warning?.startsWith('could not collect all incoming payments: '), r.content[0].text);
    assert.ok(!status.warning.includes('x'.repeat(100)), 'a 4 KB id is not echoed to the agent');

    // Whatever reached the mint: no signature verifies over SHA-256 of any
    // text the service supplied.
    const signatures = proxy.log.map((e) => e.body?.signature).filter((s) => typeof s === 'string');
    for (const sig of signatures) {
      for (const text of chosen) {
        assert.equal(schnorr.verify(sig, sha256(text), agent.pubkey), false, `the agent signed SHA-256 of ${text.slice(0, 60)}`);
      }
    }
    assert.deepEqual(proxy.log.filter((e) => e.path === '/v1/mint/bolt11'), [], 'nothing was asked of the mint');
  });

  test('a quote at another mint is reported with its mint and amount and that mint never hears of it', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const other = await startMint({ inactiveKeyset: false });
    t.after(() => other.close());
    const spy = await startProxy(other.url);
    t.after(() => spy.close());
    // A real paid quote there, worth 5,000 sats.
    const quote = await (
      await fetch(`${other.url}/v1/mint/quote/bolt11`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ amount: 5000, unit: 'sat' }),
      })
    ).json();
    await admin(other, 'POST', `/_admin/mint-quotes/${quote.quote}/pay`);

    const agent = await startAgent(t, world);
    await setUp(agent);
    await payTo(world, agent, 21);
    await list(world, agent, [{ mintUrl: `${spy.url}/`, quoteId: quote.quote, amount: 5000, state: 'PAID', locked: false }]);

    for (const round of ['first', 'second']) {
      const r = await agent.call('wallet_balance');
      assert.equal(r.isError, undefined, r.content[0].text);
      const status = record(r);
      assert.deepEqual([status.collected_now_sats, status.balance_sats], [round === 'first' ? 21 : 0, 21], round);
      assert.equal(
        status.warning,
        `not collected, listed at a mint that is not this wallet's (it was not contacted): 5000 sats in 1 quote at ${spy.url}`,
        round,
      );
    }
    const whoami = record(await agent.call('whoami')).lightning.built_in_wallet;
    assert.equal(whoami.balance_sats, 21, 'whoami shows only what the wallet can spend');
    assert.deepEqual(spy.log, [], 'the other mint was contacted');
    await money([agent.walletFile]);
  });
  test('an endless listing of oversized pages is cut off at the first page, and the warning says so', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    await setUp(agent);
    await admin(world.zap, 'POST', '/_admin/faults', { pageLength: 74000 });
    t.after(() => admin(world.zap, 'DELETE', '/_admin/faults'));
    const seen = world.zap.state.requests.length;

    const r = await agent.call('wallet_balance');
    assert.equal(r.isError, undefined, r.content[0].text);
    const status = record(r);
    assert.equal(status.balance_sats, 0, 'nothing was collected from a listing that was refused');
    assert.match(status.warning, /^could not collect all incoming payments: zapdock GET \/api\/v2\/wallet\/quotes: page 1 (is \d+ bytes or more|holds 74000 quotes, 50 were asked for); listing stopped$/);
    const listings = world.zap.state.requests.slice(seen).filter((q) => q.path?.startsWith('/api/v2/wallet/quotes'));
    assert.equal(listings.length, 1, 'one page was asked for, not pages until a cap');
  });

  test('kilobyte quote ids are refused before the mint is asked, and the file does not grow', async (t) => {
    const { world } = suite;
    const proxy = await startProxy(world.mint.url);
    t.after(() => proxy.close());
    const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
    await setUp(agent);
    const before = statSync(agent.walletFile).size;
    const ids = Array.from({ length: 300 }, (_, i) => `${i}-`.padEnd(1024, 'q'));
    await list(world, agent, ids.map((quoteId) => ({ mintUrl: proxy.url, quoteId, amount: 1, state: 'PAID', locked: false })));

    const r = await agent.call('wallet_balance');
    assert.equal(r.isError, undefined, r.content[0].text);
    const status = record(r);
    assert.equal(status.collected_now_sats, 0);
    assert.ok(status.warning.includes('malformed'), status.warning);
    assert.ok(!status.warning.includes('q'.repeat(64)), 'an id is not echoed to the agent');
    assert.deepEqual(proxy.log.filter((e) => e.path.startsWith('/v1/mint/bolt11')), [], 'the mint was asked to mint');
    assert.ok(statSync(agent.walletFile).size <= before + 256, `the file grew from ${before} to ${statSync(agent.walletFile).size} bytes`);
  });

  test('a mint that never answers holds claiming only until its deadline', { timeout: 120000 }, async (t) => {
    const { world } = suite;
    const proxy = await startProxy(world.mint.url);
    t.after(() => proxy.close());
    const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
    await setUp(agent);
    proxy.rule('POST', '/v1/mint/bolt11', async () => 'hang');
    const ids = ['6f1d4c3e-2b7a-4d35-9a0e-8c1b5f3e2d10', '7a2e5d4f-3c8b-4e46-8b1f-9d2c6a4f3e21', '8b3f6e5a-4d9c-4f57-9c2a-ae3d7b5a4f32'];
    await list(world, agent, ids.map((quoteId) => ({ mintUrl: proxy.url, quoteId, amount: 7, state: 'PAID', locked: false })));

    const started = Date.now();
    const r = await agent.call('wallet_balance', {}, { timeout: 110000 });
    const took = Date.now() - started;
    assert.equal(r.isError, undefined, r.content[0].text);
    const status = record(r);
    assert.equal(status.balance_sats, 0);
    assert.match(status.warning, /^could not collect all incoming payments: /);
    // Three quotes at 90 s each kept the call for 270 s; one deadline for
    // the whole claim ends it, with the quotes left for the next call.
    assert.ok(took < 60000, `wallet_balance took ${took} ms`);
  });
});
