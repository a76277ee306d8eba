// The built-in wallet behind a proxy that forges the mint's blind signatures:
// the real binary under the official MCP client (and the principal's
// larkpost command for restore), against the sandbox services, with every
// mint request passing through tests/testkit/mint_proxy.js. Whatever the
// proxy makes up, the wallet holds what the mint issued and has not seen
// spent, and its books match the mint's ledger.
//   node --test tests/e2e/trust_sigs.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { GENERATOR, forge } from '../testkit/forgeries.js';
import { startProxy } from '../testkit/mint_proxy.js';
import { ROOT, admin, envFor } from './lib.js';
import { fund, holdings, moneyBaseline, readWallet, record, startAgent, startWorld } from './wallet_world.js';

const CLI = process.env.LARKPOST_CLI || join(ROOT, 'build', 'larkpost');
const execFileP = promisify(execFile);

// One world and one proxy in front of its mint; each case installs its
// forgery and clears it afterwards.
function worldBehindProxy() {
  const suite = {};
  before(async () => {
    suite.world = await startWorld();
    suite.proxy = await startProxy(suite.world.mint.url);
  });
  after(async () => {
    await suite.proxy.close();
    await suite.world.close();
  });
  return suite;
}

// How many answers on the route the proxy changed: a case whose forgery
// never met an answer would prove nothing.
const forgedAnswers = (proxy, path, from) => proxy.log.slice(from).filter((x) => x.path === path && x.status === 200).length;

async function withForgery(proxy, name, body) {
  proxy.clear();
  forge(proxy, name);
  try {
    return await body();
  } finally {
    proxy.clear();
  }
}

// Runs larkpost to a successful end (a failed run rejects, with its
// standard error); answers its standard output.
const larkpost = async (args, env) => (await execFileP(CLI, args, { env, timeout: 60000 })).stdout;

const lastMelt = async (world) => (await admin(world.mint, 'GET', '/_admin/ledger')).lists.melts.at(-1);

// Pays a fresh invoice of `amount` (with the mint's outcome `script`, if
// given) through pay_invoice and checks the answer against the mint's own
// record of that melt.
async function payAndCheck(world, agent, amount, balanceBefore, script) {
  const inv = await admin(world.mint, 'POST', '/_admin/invoice', { amount });
  if (script) await admin(world.mint, 'POST', '/_admin/melt-outcome', { bolt11: inv.bolt11, ...script });
  const r = await agent.call('pay_invoice', { bolt11: inv.bolt11 });
  assert.equal(r.isError, undefined, r.content[0].text);
  const p = record(r);
  const melt = await lastMelt(world);
  const fee = melt.routing_fee + melt.input_fee + melt.kept;
  assert.deepEqual([p.paid, p.amount_sats, p.fee_sats, p.balance_sats], [true, amount, fee, balanceBefore - amount - fee]);
  assert.equal(holdings(readWallet(agent.walletFile)).balance, p.balance_sats);
  return p;
}

// Pays the largest invoice whose fee reserve the balance still covers, so
// that every proof held goes to the mint: one it never signed fails the
// payment. The per-payment limit is raised for it through larkpost.
async function payEverything(world, agent) {
  const balance = holdings(readWallet(agent.walletFile)).balance;
  let amount = balance;
  for (;;) {
    const inv = await admin(world.mint, 'POST', '/_admin/invoice', { amount });
    const r = await fetch(`${world.mint.url}/v1/melt/quote/bolt11`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ request: inv.bolt11, unit: 'sat' }),
    });
    const quote = await r.json();
    if (amount + quote.fee_reserve <= balance) break;
    amount = balance - quote.fee_reserve;
  }
  await larkpost(['wallet', 'limits', '--per-payment', String(balance)], envFor(agent.home, agent.settings));
  return payAndCheck(world, agent, amount, balance);
}

describe('signatures the mint did not make', () => {
  const suite = worldBehindProxy();

  test('forged amounts, another keyset, the generator as C_ or a broken DLEQ: the balance is what the mint issued, and it pays', async (t) => {
    const { world, proxy } = suite;
    for (const name of ['amount_x1024', 'amount_x2p20', 'keyset', 'generator', 'dleq']) {
      const money = await moneyBaseline(world);
      const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
      const from = proxy.log.length;
      // Everything held is spent at the end, forgeries still on.
      await withForgery(proxy, name, async () => {
        // fund checks that exactly the 300 sats paid were collected.
        const status = await fund(agent, world, 300);
        assert.equal(status.balance_sats, 300, name);
        assert.ok(forgedAnswers(proxy, '/v1/mint/bolt11', from) > 0, `${name}: the proxy forged no minting answer`);
        await payAndCheck(world, agent, 40, 300);
        await payEverything(world, agent);
      });
      await money([agent.walletFile]);
    }
  });

  test('inflated melt change (2^40 sats, or 1024 invented) is not booked and the payment costs what the mint kept', async (t) => {
    const { world, proxy } = suite;
    for (const name of ['change_2p40', 'change_invent']) {
      const money = await moneyBaseline(world);
      const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
      await fund(agent, world, 300);
      const from = proxy.log.length;
      await withForgery(proxy, name, async () => {
        // No routing fee is charged, so the whole fee reserve of 8 sats
        // comes back as change: one signature for three blank outputs,
        // which leaves room for an invented one.
        await payAndCheck(world, agent, 90, 300, { outcome: 'PAID', fee_paid: 0, fee_reserve: 8 });
      });
      assert.ok(forgedAnswers(proxy, '/v1/melt/bolt11', from) > 0, `${name}: the proxy saw no melt`);
      await money([agent.walletFile]);
    }
  });

  test('larkpost wallet restore replaces a proof booked from a forged signature and reports its sats', async (t) => {
    const { world, proxy } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
    // Without DLEQ proofs a forged point cannot be told from a signature
    // when it arrives: the wallet books it, and only the mint's record
    // shows it was never signed.
    await admin(world.mint, 'POST', '/_admin/config', { dleq: false });
    try {
      await withForgery(proxy, 'generator', () => fund(agent, world, 300));
    } finally {
      await admin(world.mint, 'POST', '/_admin/config', { dleq: true });
    }
    // The proxy put the generator in place of the first output's C_: that
    // proof's C is not the mint's signature on its secret.
    const answer = JSON.parse(proxy.log.filter((x) => x.path === '/v1/mint/bolt11').at(-1).answer);
    assert.equal(answer.signatures[0].C_, GENERATOR);
    const before = holdings(readWallet(agent.walletFile)).spendable;
    assert.equal(before.length, answer.signatures.length);
    const forged = before.find((p) => p.amount === answer.signatures[0].amount);

    const env = envFor(agent.home, agent.settings);
    const out = await larkpost(['wallet', 'restore', '--json'], env);
    const restored = JSON.parse(out);
    assert.deepEqual([restored.restored_sats, restored.balance_sats], [forged.amount, 300], out);
    // Only the forged proof was replaced, by one with the same secret.
    const held = holdings(readWallet(agent.walletFile)).spendable;
    const changed = (p) => !before.some((q) => q.secret === p.secret && q.C === p.C);
    assert.deepEqual(held.filter(changed).map((p) => [p.secret, p.amount]), [[forged.secret, forged.amount]]);
    assert.equal(held.length, before.length);

    await payEverything(world, agent);
    await money([agent.walletFile]);
  });
});
