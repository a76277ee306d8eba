// The principal's approval of payments above his threshold, end to end: the
// official TypeScript clients answer the question with a handler standing in
// for the host's user, against the sandbox mail service, mint and
// Lightning-address service. After every case the mint's books agree with
// the wallet's.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';
import { BINARY, CLI, admin, envFor, runProgram, waitUntil } from './lib.js';
import { fund, moneyBaseline, readWallet, record, startAgent, startWorld } from './wallet_world.js';

const THRESHOLD = 50;
const FIELD = 'approve';
const refusalText = (cost, why, threshold = THRESHOLD) =>
  `payment not made: it costs up to ${cost} sats, above the ${threshold} sats threshold above which your principal approves each payment, and ${why}. ` +
  'Your principal can pay it with: larkpost wallet pay BOLT11, or change the threshold with: larkpost wallet limits --confirm-above N';

const mintInvoice = (world, amount) => admin(world.mint, 'POST', '/_admin/invoice', { amount });
// What a payment would move: the mint's melts, issued and spent ecash, and
// the wallet file's proofs and spends.
async function moved(world, agent) {
  const l = await admin(world.mint, 'GET', '/_admin/ledger');
  const w = readWallet(agent.walletFile);
  return { melts: l.lists.melts.length, issued: l.lists.issued.length, spent: l.lists.spent.length, proofs: w.proofs, spends: w.spends };
}

// A host whose user is played by `answer` (null: a host without the
// capability). Each question the server puts is kept in `questions`.
async function host(t, env, answer, { era = 'session', protocolVersion } = {}) {
  const questions = [];
  const handle = async (request, signal) => {
    const q = { params: request.params, signal, answered: false };
    questions.push(q);
    const out = await answer(q);
    q.answered = true;
    return out;
  };
  let client;
  if (era === 'session') {
    const transport = new StdioClientTransport({ command: BINARY, args: [], env, stderr: 'pipe' });
    client = new Client({ name: 'e2e-host', version: '1.0.0' }, { capabilities: answer ? { elicitation: { form: {} } } : {} });
    if (answer) client.setRequestHandler(ElicitRequestSchema, (request, extra) => handle(request, extra.signal));
    if (protocolVersion) {
      // The SDK offers its newest revision; an older host is played by
      // rewriting what it asks for before it leaves.
      const send = transport.send.bind(transport);
      transport.send = (m, o) => send(m.method === 'initialize' ? { ...m, params: { ...m.params, protocolVersion } } : m, o);
    }
    await client.connect(transport);
  } else {
    const transport = new StdioClientTransportV2({ command: BINARY, args: [], env, stderr: 'pipe' });
    client = new ClientV2({ name: 'e2e-host-v2', version: '1.0.0' }, {
      versionNegotiation: { mode: { pin: '2026-07-28' } },
      capabilities: answer ? { elicitation: { form: {} } } : {},
    });
    if (answer) client.setRequestHandler('elicitation/create', (request, ctx) => handle(request, ctx?.mcpReq?.signal));
    await client.connect(transport);
  }
  t.after(() => client.close());
  return { client, questions, call: (name, args, options) => client.callTool({ name, arguments: args }, undefined, options) };
}


// The answers a user can give, as the host hands them back.
const ACCEPT = () => ({ action: 'accept', content: { [FIELD]: true } });
const UNTICKED = () => ({ action: 'accept', content: { [FIELD]: false } });
const DECLINE = () => ({ action: 'decline' });
const CANCEL = () => ({ action: 'cancel' });
// A user who never answers: the handler ends when the server withdraws the
// question.
const SILENT = (q) => new Promise((resolve, reject) => {
  if (q.signal?.aborted) reject(new Error('withdrawn'));
  q.signal?.addEventListener('abort', () => reject(new Error('withdrawn')));
});

// One funded agent whose payments above THRESHOLD wait for approval, and a
// mint whose books are checked against the wallet after every case.
function approvalWorld(extraEnv = {}) {
  const suite = {};
  before(async () => {
    suite.world = await startWorld();
    // Counted from before the funding: every sat issued since is the agent's.
    suite.money = await moneyBaseline(suite.world);
    const fake = { after: (fn) => { suite.cleanup = fn; } };
    suite.agent = await startAgent(fake, suite.world, extraEnv);
    await fund(suite.agent, suite.world, 1000);
    const set = await runProgram(CLI, ['wallet', 'limits', '--per-day', '100000', '--confirm-above', String(THRESHOLD)], envFor(suite.agent.home, suite.agent.settings));
    assert.equal(set.code, 0, set.stderr);
    suite.env = (changes = {}) => envFor(suite.agent.home, { ...suite.agent.settings, ...changes });
  });
  after(async () => { await suite.cleanup?.(); await suite.world.close(); });
  return suite;
}

async function assertNothingMoved(world, agent, before) {
  assert.deepEqual(await moved(world, agent), before, 'nothing moved at the mint or in the wallet');
}

describe('approval of payments above the threshold, in a session', () => {
  const suite = approvalWorld();

  // amount: the invoice's sats (the sandbox mint reserves 2 more for fees).
  const CASES = [
    { name: 'below the threshold: paid, nothing asked', amount: 40, answer: null, paid: true, asked: 0 },
    { name: 'accepted with the box ticked: paid once', amount: 60, answer: ACCEPT, paid: true, asked: 1 },
    { name: 'declined', amount: 60, answer: DECLINE, why: 'the principal declined it' },
    { name: 'cancelled', amount: 60, answer: CANCEL, why: 'the principal cancelled the question' },
    { name: 'accepted without the box ticked', amount: 60, answer: UNTICKED, why: 'the principal did not tick the box to approve it' },
    {
      name: 'an older revision (2025-06-18) is asked without the mode member',
      amount: 60, answer: ACCEPT, paid: true, asked: 1, protocolVersion: '2025-06-18',
    },
  ];
  for (const c of CASES) {
    test(c.name, async (t) => {
      const { world, agent } = suite;
      const h = await host(t, suite.env(), c.answer ?? ACCEPT, { protocolVersion: c.protocolVersion });
      const inv = await mintInvoice(world, c.amount);
      const before = await moved(world, agent);
      const r = await h.call('pay_invoice', { bolt11: inv.bolt11 });
      if (c.paid) {
        assert.equal(r.isError, undefined, r.content[0].text);
        assert.equal(record(r).paid, true);
        assert.equal((await moved(world, agent)).melts, before.melts + 1, 'one melt');
        assert.equal(h.questions.length, c.asked);
        if (c.asked) {
          const p = h.questions[0].params;
          assert.equal(p.mode, c.protocolVersion === '2025-06-18' ? undefined : 'form');
          assert.match(p.message, new RegExp(`^Amount: ${c.amount} sats, plus a fee of at most 2 sats \\(${c.amount + 2} sats at most in all, above your threshold of ${THRESHOLD} sats\\)\\.$`, 'm'));
          assert.match(p.message, /^Invoice description: "sandbox test invoice"$/m);
          assert.match(p.message, /^Asked by: pay_invoice, which the agent called to pay this invoice$/m);
          assert.deepEqual(Object.keys(p.requestedSchema.properties), [FIELD]);
          assert.equal(p.requestedSchema.properties[FIELD].type, 'boolean');
        }
      } else {
        assert.equal(r.isError, true);
        assert.equal(r.content[0].text, refusalText(c.amount + 2, c.why));
        assert.equal(h.questions.length, 1);
        await assertNothingMoved(world, agent, before);
      }
      await suite.money([agent.walletFile]);
    });
  }

  test('the threshold shows in whoami, wallet_balance and larkpost wallet limits', async (t) => {
    const { agent } = suite;
    const h = await host(t, suite.env(), null);
    const who = record(await h.call('whoami', {}));
    assert.equal(who.lightning.built_in_wallet.confirm_above_sats, THRESHOLD);
    assert.deepEqual(record(await h.call('wallet_balance', {})).limits, { per_payment_sats: 100, per_day_sats: 100000, confirm_above_sats: THRESHOLD });
    const cli = await runProgram(CLI, ['wallet', 'limits', '--json'], suite.env());
    assert.deepEqual(JSON.parse(cli.stdout), { per_payment_sats: 100, per_day_sats: 100000, confirm_above_sats: THRESHOLD });
    assert.equal(readWallet(agent.walletFile).limits.confirm_above_sats, THRESHOLD);
    await suite.money([agent.walletFile]);
  });

  test('a host without the elicitation capability is never asked: refused with the same text', async (t) => {
    const { world, agent } = suite;
    const h = await host(t, suite.env(), null);
    const before = await moved(world, agent);
    const r = await h.call('pay_invoice', { bolt11: (await mintInvoice(world, 60)).bolt11 });
    assert.equal(r.isError, true);
    assert.equal(r.content[0].text, refusalText(62, 'this host cannot ask the principal (the client cannot ask its user: it did not declare the elicitation capability (form mode))'));
    await assertNothingMoved(world, agent, before);
    await suite.money([agent.walletFile]);
  });

  test('progress goes on while the question waits, then the answer pays', async (t) => {
    const { world, agent } = suite;
    const progress = [];
    const h = await host(t, suite.env(), async () => {
      await waitUntil(() => progress.length > 0, 'a progress notification while the question is open', 20000);
      return ACCEPT();
    });
    const r = await h.call('pay_invoice', { bolt11: (await mintInvoice(world, 70)).bolt11 }, { onprogress: (p) => progress.push(p) });
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.equal(record(r).paid, true);
    await suite.money([agent.walletFile]);
  });

  test('two payments wait for answers at once; each answer decides its own', async (t) => {
    const { world, agent } = suite;
    const release = {};
    const h = await host(t, suite.env(), (q) => new Promise((resolve) => {
      // The invoice of 61 sats is approved, the one of 63 declined.
      const amount = Number(/^Amount: (\d+) sats/m.exec(q.params.message)[1]);
      release[amount] = () => resolve(amount === 61 ? ACCEPT() : DECLINE());
    }));
    const before = await moved(world, agent);
    const calls = [61, 63].map(async (amount) => h.call('pay_invoice', { bolt11: (await mintInvoice(world, amount)).bolt11 }));
    await waitUntil(() => release[61] && release[63], 'both questions open at once');
    release[63]();
    release[61]();
    const [first, second] = await Promise.all(calls);
    assert.equal(record(first).paid, true, first.content[0].text);
    assert.equal(second.content[0].text, refusalText(65, 'the principal declined it'));
    assert.equal((await moved(world, agent)).melts, before.melts + 1);
    await suite.money([agent.walletFile]);
  });

  test('the tool call cancelled while the question is open: the question is withdrawn and nothing moves', async (t) => {
    const { world, agent } = suite;
    const h = await host(t, suite.env(), SILENT);
    const before = await moved(world, agent);
    const controller = new AbortController();
    const call = h.call('pay_invoice', { bolt11: (await mintInvoice(world, 60)).bolt11 }, { signal: controller.signal });
    await waitUntil(() => h.questions.length === 1, 'the question');
    controller.abort();
    await assert.rejects(call);
    await waitUntil(() => h.questions[0].signal.aborted, 'the server to withdraw the question');
    await assertNothingMoved(world, agent, before);
    // The server still serves, and the next payment is asked afresh.
    assert.equal((await h.client.listTools()).tools.length, 16);
    await suite.money([agent.walletFile]);
  });

  test('no answer within the time-out: refused, the question withdrawn, nothing moves', async (t) => {
    const { world, agent } = suite;
    const h = await host(t, suite.env({ LARKPOST_APPROVAL_TIMEOUT: '1' }), SILENT);
    const before = await moved(world, agent);
    const r = await h.call('pay_invoice', { bolt11: (await mintInvoice(world, 60)).bolt11 });
    assert.equal(r.content[0].text, refusalText(62, 'the principal did not answer within 1 second'));
    assert.match(h.questions[0].params.message, /no answer within 1 second pays nothing\.$/);
    await waitUntil(() => h.questions[0].signal.aborted, 'the server to withdraw the question');
    await assertNothingMoved(world, agent, before);
    await suite.money([agent.walletFile]);
  });
});

describe('approval of the automatic payment in send_email', () => {
  // The sandbox asks 21 sats to send to a new address; with the routing
  // reserve the payment costs 23, above a threshold of 10.
  const suite = approvalWorld();
  let n = 0;
  const sent = async (world, to) => (await admin(world.mail, 'GET', '/_admin/sent')).sent.filter((m) => m.to.includes(to));

  for (const c of [
    { name: 'accepted: paid, then the mail is sent', answer: ACCEPT, paid: true },
    { name: 'declined: nothing paid and nothing sent', answer: DECLINE, why: 'the principal declined it' },
  ]) {
    test(c.name, async (t) => {
      const { world, agent } = suite;
      const set = await runProgram(CLI, ['wallet', 'limits', '--confirm-above', '10'], suite.env());
      assert.equal(set.code, 0, set.stderr);
      const h = await host(t, suite.env(), c.answer);
      const to = `approve${++n}@elsewhere.example`;
      const before = await moved(world, agent);
      const r = await h.call('send_email', { to: [to], subject: 'Quarterly figures', text: 'the body is never shown' });
      assert.equal(h.questions.length, 1);
      const message = h.questions[0].params.message;
      assert.match(message, new RegExp(`^Asked by: send_email, the price of sending a message to "${to}" with the subject "Quarterly figures"$`, 'm'));
      assert.doesNotMatch(message, /the body is never shown/);
      if (c.paid) {
        assert.equal(r.isError, undefined, r.content.map((x) => x.text).join('\n'));
        assert.equal((await sent(world, to)).length, 1);
        assert.equal((await moved(world, agent)).melts, before.melts + 1);
      } else {
        assert.equal(r.isError, true);
        assert.match(r.content.map((x) => x.text).join('\n'), new RegExp(`built-in wallet could not pay: ${refusalText(23, c.why, 10).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
        assert.equal((await sent(world, to)).length, 0);
        await assertNothingMoved(world, agent, before);
      }
      await suite.money([agent.walletFile]);
    });
  }
});

describe('approval without a session (2026-07-28): the question is the call\'s result, the answer comes with the next call', () => {
  const suite = approvalWorld();
  for (const c of [
    { name: 'accepted: paid once', answer: ACCEPT, paid: true },
    { name: 'declined: nothing moves', answer: DECLINE, why: 'the principal declined it' },
    { name: 'unticked: nothing moves', answer: UNTICKED, why: 'the principal did not tick the box to approve it' },
    { name: 'a client without the capability: refused', answer: null, why: 'this host cannot ask the principal (the client cannot ask its user: it did not declare the elicitation capability (form mode))' },
  ]) {
    test(c.name, async (t) => {
      const { world, agent } = suite;
      const h = await host(t, suite.env(), c.answer, { era: 'stateless' });
      assert.equal(h.client.getNegotiatedProtocolVersion(), '2026-07-28');
      const before = await moved(world, agent);
      const r = await h.call('pay_invoice', { bolt11: (await mintInvoice(world, 60)).bolt11 });
      assert.equal(h.questions.length, c.answer ? 1 : 0);
      if (c.paid) {
        assert.equal(r.isError, undefined, r.content[0].text);
        assert.equal(record(r).paid, true);
        assert.equal((await moved(world, agent)).melts, before.melts + 1);
        assert.equal(h.questions[0].params.mode, 'form');
      } else {
        assert.equal(r.isError, true);
        assert.equal(r.content[0].text, refusalText(62, c.why));
        await assertNothingMoved(world, agent, before);
      }
      await suite.money([agent.walletFile]);
    });
  }
});
