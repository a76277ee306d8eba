// Sending and paying: payment demands the agent can act on, paid repeats,
// partly failed sends, storage and invoices, through the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import bolt11 from 'bolt11';
import { startMailService } from '../../sandbox/mail/server.js';
import { admin, connect, envFor, tempHome } from './lib.js';

async function setup(t, opts = {}) {
  const svc = await startMailService({ createPow: 8, sealed: false, ...opts });
  t.after(() => svc.close());
  const conn = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }));
  return { svc, ...conn };
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });
const demandNote = (price) => `PAYMENT REQUIRED: ${price} sats. This is spending money: get your principal's approval (or use your own wallet if you are allowed to pay). Pay bolt11 with any Lightning wallet you already use, then call the same tool again with the same arguments plus payment_id. If you have no Lightning wallet, the optional built-in one (wallet_setup) can pay it. Nothing is charged until you pay; there is no balance.`;

test('a first send is a payment demand; the paid repeat is sent once', async (t) => {
  const { svc, client } = await setup(t, { priceNewRecipient: 21 });
  const args = { to: ['carol@elsewhere.example'], subject: 'Hello', text: 'Hi Carol' };
  const first = await call(client, 'send_email', args);
  assert.equal(first.isError, true);
  assert.equal(first.content.length, 1);
  const [body, note, ...rest] = first.content[0].text.split('\n\n');
  assert.equal(rest.length, 0);
  assert.equal(note, demandNote(21));
  const demand = JSON.parse(body);
  assert.deepEqual(Object.keys(demand), ['price_sats', 'bolt11', 'payment_id', 'recipients_needing_payment']);
  assert.equal(demand.price_sats, 21);
  assert.deepEqual(demand.recipients_needing_payment, ['carol@elsewhere.example']);
  assert.equal(bolt11.decode(demand.bolt11).satoshis, 21);

  const unpaid = JSON.parse((await call(client, 'invoice_status', { id: demand.payment_id })).content[0].text);
  assert.equal(unpaid.id, demand.payment_id);
  assert.notEqual(unpaid.status, 'paid');
  assert.equal(unpaid.amount_sats, 21);

  await admin(svc, 'POST', `/_admin/invoices/${demand.payment_id}/pay`);
  assert.equal(JSON.parse((await call(client, 'invoice_status', { id: demand.payment_id })).content[0].text).status, 'paid');

  const paid = await call(client, 'send_email', { ...args, payment_id: demand.payment_id });
  assert.equal(paid.isError, undefined, paid.content[0].text);
  const result = JSON.parse(paid.content[0].text);
  assert.match(result.message_id, /./);
  assert.equal(result.results[0].to, 'carol@elsewhere.example');
  assert.equal(result.results[0].ok, true);
  assert.equal(result.paid_sats, 21);

  // The payment id is good for that one message only.
  const again = await call(client, 'send_email', { ...args, payment_id: demand.payment_id });
  assert.equal(again.isError, true);
  assert.match(again.content[0].text, /^larkpost: 409 /);
  const other = await call(client, 'send_email', { ...args, text: 'changed', payment_id: demand.payment_id });
  assert.equal(other.isError, true);
  assert.match(other.content[0].text, /^larkpost: 400 /);
});

test('a partly failed send shows its result, flagged; queued retries show in the outbox', async (t) => {
  const { svc, client } = await setup(t);
  const me = JSON.parse((await call(client, 'whoami')).content[0].text);
  // People who wrote to the mailbox cost nothing.
  for (const from of ['bob@peer.example', 'dave@slow.example']) {
    await admin(svc, 'POST', '/_admin/deliver', { to: me.addresses[0], from, subject: 'hi', text: 'hello' });
  }
  await admin(svc, 'POST', '/_admin/send-outcomes', { 'bob@peer.example': 'permanent', 'dave@slow.example': 'queued' });
  const r = await call(client, 'send_email', { to: ['bob@peer.example', 'dave@slow.example'], subject: 'Re: hi', text: 'back at you', from_name: 'Agent' });
  assert.equal(r.isError, true);
  const result = JSON.parse(r.content[0].text);
  assert.match(result.message_id, /./);
  const byTo = Object.fromEntries(result.results.map((x) => [x.to, x]));
  assert.equal(byTo['bob@peer.example'].ok, false);
  assert.equal(byTo['bob@peer.example'].queued, undefined);
  assert.equal(byTo['dave@slow.example'].queued, true);

  const outbox = JSON.parse((await call(client, 'outbox')).content[0].text);
  assert.equal(outbox.pending.length, 1);
  assert.equal(outbox.pending[0].to, 'dave@slow.example');
  assert.ok(outbox.bounces_24h >= 1);
  assert.ok(outbox.bounce_limit > 0);
});

test('a 402 without a usable invoice is an ordinary failure', async (t) => {
  const { svc, client } = await setup(t);
  await admin(svc, 'POST', '/_admin/config', { invoices_unavailable: true });
  const r = await call(client, 'send_email', { to: ['x@new.example'], subject: 's', text: 't' });
  assert.equal(r.isError, true);
  assert.equal(r.content.length, 1);
  assert.match(r.content[0].text, /^larkpost: 402 /);
  assert.doesNotMatch(r.content[0].text, /PAYMENT REQUIRED/);
});

test('storage: plan, demand, paid purchase and an unknown tier', async (t) => {
  const { svc, client } = await setup(t);
  const planText = (await call(client, 'storage_plan')).content[0].text;
  const plan = JSON.parse(planText);
  assert.equal(plan.default_days, 7);
  assert.deepEqual(plan.tiers_sats_per_30_days, { 30: 100, 365: 800, 90: 250 });
  // Map keys are written in byte order (JavaScript objects would reorder them).
  const at = (k) => planText.indexOf(`"${k}": `);
  assert.ok(at('30') < at('365') && at('365') < at('90'), planText);

  const first = await call(client, 'buy_storage', { days: 90, months: 2 });
  assert.equal(first.isError, true);
  const [body, note] = first.content[0].text.split('\n\n');
  const demand = JSON.parse(body);
  assert.equal(demand.price_sats, 500);
  assert.equal(note, demandNote(500));

  await admin(svc, 'POST', `/_admin/invoices/${demand.payment_id}/pay`);
  const bought = await call(client, 'buy_storage', { days: 90, months: 2, payment_id: demand.payment_id });
  assert.equal(bought.isError, undefined, bought.content[0].text);
  const result = JSON.parse(bought.content[0].text);
  assert.equal(result.retention_days, 90);
  assert.equal(result.paid_sats, 500);
  assert.equal(result.payment_id, demand.payment_id);

  const months0 = JSON.parse((await call(client, 'buy_storage', { days: 30, months: 0 })).content[0].text.split('\n\n')[0]);
  assert.equal(months0.price_sats, 100, 'months 0 buys one period');

  const unknown = await call(client, 'buy_storage', { days: 45 });
  assert.equal(unknown.isError, true);
  assert.match(unknown.content[0].text, /^larkpost: 400 unknown storage tier/);

  const { requests } = await admin(svc, 'GET', '/_admin/requests');
  const buy = requests.find((r) => r.method === 'POST' && r.path === '/v1/storage');
  assert.equal(buy.body, '{"days":90,"months":2,"payment_id":""}');
});
