// The built-in wallet under load, end to end: many automatic payments at
// once against one wallet file, and a payment the mint keeps in flight
// longer than the client would wait without progress notifications.
//   node --test tests/e2e/wallet_load.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { admin } from './lib.js';
import { fund, holdings, moneyBaseline, readWallet, record, startAgent, startWorld, writeWallet } from './wallet_world.js';

const PAID_NOTE = /^paid 21 sats \(\+\d+ fee\) from the built-in wallet; balance \d+ sats$/;
const REFUSED_NOTE = 'built-in wallet could not pay: ';

describe('automatic payments of ten sends at once', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(() => world.close());

  // Ten sends to ten new recipients at once; answers what each one showed.
  async function tenSends(agent, tag) {
    const recipients = Array.from({ length: 10 }, (_, i) => `${tag}${i}@elsewhere.example`);
    const answers = await Promise.all(
      recipients.map((to) => agent.call('send_email', { to: [to], subject: 'Hello', text: `first contact ${to}` })),
    );
    return answers.map((r, i) => {
      const texts = r.content.map((c) => c.text);
      const why = `${recipients[i]}: ${texts.join('\n---\n')}`;
      if (r.isError) {
        // Not paid: the payment demand, and the wallet's reason.
        assert.equal(texts.length, 2, why);
        assert.ok(texts[1].startsWith(REFUSED_NOTE), why);
        return { to: recipients[i], paid: false, reason: texts[1] };
      }
      const [body, note] = texts[0].split('\n\n');
      assert.match(note, PAID_NOTE, why);
      assert.equal(JSON.parse(body).paid_sats, 21, why);
      return { to: recipients[i], paid: true };
    });
  }

  // Every send went out at most once, every invoice was paid at most once,
  // and the paid sends are exactly the paid melts.
  async function assertPaidOnce(agent, shown, meltsBefore) {
    const mine = new Set(shown.map((s) => s.to));
    const sent = (await admin(world.mail, 'GET', '/_admin/sent')).sent.filter((m) => m.to.some((to) => mine.has(to)));
    const sentTo = sent.flatMap((m) => m.to);
    assert.equal(new Set(sentTo).size, sentTo.length, `a recipient was sent to twice: ${sentTo}`);
    assert.deepEqual(sentTo.sort(), shown.filter((s) => s.paid).map((s) => s.to).sort(), 'sent exactly the sends shown as paid');
    assert.ok(sent.every((m) => m.paid_sats === 21));

    const invoices = (await admin(world.mail, 'GET', '/_admin/invoices')).invoices.filter((i) => i.pubkey === agent.pubkey);
    assert.equal(invoices.length, 10, 'one payment demand per send');
    const paid = invoices.filter((i) => i.status === 'paid');
    assert.ok(paid.every((i) => i.used), 'a paid invoice was not used for its send');
    assert.equal(paid.length, sent.length);

    const melts = (await admin(world.mint, 'GET', '/_admin/ledger')).lists.melts.slice(meltsBefore);
    assert.equal(melts.length, sent.length, 'paid melts equal paid sends');
    assert.ok(melts.every((m) => m.amount === 21));
    return sent.length;
  }

  test('a daily limit of 100 sats holds however the sends interleave', async (t) => {
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 1000);
    const state = readWallet(agent.walletFile);
    state.limits = { per_payment_sats: 100, per_day_sats: 100 };
    writeWallet(agent.walletFile, state);
    const meltsBefore = (await admin(world.mint, 'GET', '/_admin/ledger')).lists.melts.length;

    const shown = await tenSends(agent, 'daily');
    const paid = await assertPaidOnce(agent, shown, meltsBefore);
    assert.ok(paid >= 1, 'nothing was paid');
    t.diagnostic(`${paid} of 10 sends paid within the daily limit`);
    const held = holdings(readWallet(agent.walletFile));
    assert.ok(held.spends <= 100, `spent ${held.spends} sats against a daily limit of 100`);
    assert.equal(held.balance, 1000 - held.spends);
    // The sends that were not paid were refused by the limit, not by a failure.
    for (const s of shown.filter((x) => !x.paid)) assert.match(s.reason, /daily limit of 100 sats/, s.reason);
    await money([agent.walletFile]);
  });

  test('with the default limits every one of the ten is paid exactly once', async (t) => {
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 400);
    const meltsBefore = (await admin(world.mint, 'GET', '/_admin/ledger')).lists.melts.length;

    const shown = await tenSends(agent, 'all');
    assert.deepEqual(shown.filter((s) => !s.paid), []);
    assert.equal(await assertPaidOnce(agent, shown, meltsBefore), 10);
    const held = holdings(readWallet(agent.walletFile));
    assert.equal(held.balance, 400 - held.spends);
    await money([agent.walletFile]);
  });
});

describe('a payment the mint keeps in flight for 75 s', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(() => world.close());

  test('pay_invoice reports progress, throttled, so a 60 s client timeout that resets on progress never fires', { timeout: 150_000 }, async (t) => {
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 200);
    const inv = await admin(world.mint, 'POST', '/_admin/invoice', { amount: 30 });
    await admin(world.mint, 'POST', '/_admin/melt-outcome', { bolt11: inv.bolt11, outcome: 'PAID', delay_ms: 75_000 });

    const progress = [];
    const started = Date.now();
    const r = await agent.call('pay_invoice', { bolt11: inv.bolt11 }, {
      timeout: 60_000,
      resetTimeoutOnProgress: true,
      onprogress: (p) => progress.push({ at: Date.now(), ...p }),
    });
    const took = Date.now() - started;
    assert.equal(r.isError, undefined, r.content[0].text);
    const p = record(r);
    assert.deepEqual([p.paid, p.state, p.amount_sats], [true, 'PAID', 30]);
    assert.ok(took >= 75_000, `the melt was held for 75 s, the call took ${took} ms`);

    // Without progress the 60 s timeout would have ended the call; with it
    // the notifications come spaced out, not as a stream (they are sent every
    // 5 s: 3.5 s leaves room for one arriving late).
    assert.ok(progress.length >= 2, `progress notifications: ${progress.length}`);
    t.diagnostic(`${progress.length} progress notifications in ${took} ms`);
    const times = [started, ...progress.map((x) => x.at)];
    for (let i = 2; i < times.length; i++) {
      assert.ok(times[i] - times[i - 1] >= 3500, `notifications ${i - 1} and ${i} came ${times[i] - times[i - 1]} ms apart`);
    }
    // MCP: the progress value increases with every notification.
    for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress, JSON.stringify(progress));
    await money([agent.walletFile]);
  });
});
