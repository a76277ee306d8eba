// The built-in wallet end to end: the real binary under the official MCP
// client, against the sandbox mail service, mint and Lightning-address
// service wired together, so that invoices the mail service demands are
// paid by melting the agent's ecash and the mail service sees them paid.
//   node --test tests/e2e/wallet.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { admin } from './lib.js';
import {
  NOT_SET_UP_ENTRY,
  NOT_SET_UP_ERROR,
  PENDING_KEY,
  fund,
  holdings,
  moneyBaseline,
  payTo,
  readWallet,
  record,
  startAgent,
  startWorld,
  writeWallet,
} from './wallet_world.js';
import { closeServer, listen } from '../../sandbox/common/http.js';

const NOTE = 'Optional convenience wallet. Anyone can pay your Lightning address; run wallet balance to collect. Back up your key file: it restores both mailbox and wallet. The mint is custodial and in beta: keep small amounts only.';
const SETUP_KEYS = ['lightning_address', 'mint', 'payments_locked_to_your_key', 'wallet_file', 'also_receives_at', 'Limits', 'note'];
const DEFAULT_LIMITS = { per_payment_sats: 100, per_day_sats: 1000 };
const demandNote = (price) => `PAYMENT REQUIRED: ${price} sats. This is spending money: get your principal's approval (or use your own wallet if you are allowed to pay). Pay bolt11 with any Lightning wallet you already use, then call the same tool again with the same arguments plus payment_id. If you have no Lightning wallet, the optional built-in one (wallet_setup) can pay it. Nothing is charged until you pay; there is no balance.`;
// While the wallet's own payment may still go through, nothing invites a second one.
const inFlightNote = (price) => `PAYMENT REQUIRED: ${price} sats. The built-in wallet's payment of this invoice is still in flight: do not pay it by other means, or it may be paid twice. Call wallet_balance later to settle it; once the invoice is paid, call the same tool again with the same arguments plus payment_id.`;
const PAID_NOTE = /^paid (\d+) sats \(\+(\d+) fee\) from the built-in wallet; balance (\d+) sats$/;

// One world per group of cases; the cases of a group run one after another.
function worldForSuite() {
  const suite = {};
  before(async () => { suite.world = await startWorld(); });
  after(() => suite.world.close());
  return suite;
}

const mailRequests = async (world, agent) =>
  (await admin(world.mail, 'GET', '/_admin/requests')).requests.filter((r) => r.auth?.pubkey === agent.pubkey);
const zapRequests = async (world, agent) =>
  (await admin(world.zap, 'GET', '/_admin/requests')).requests.filter((r) => r.pubkey === agent.pubkey);
const zapUser = async (world, agent) =>
  (await admin(world.zap, 'GET', '/_admin/users')).users.find((u) => u.pubkey === agent.pubkey);
const mailbox = async (world, agent) =>
  (await admin(world.mail, 'GET', '/_admin/mailboxes')).mailboxes.find((m) => m.pubkey === agent.pubkey);
const mailInvoices = async (world, agent) =>
  (await admin(world.mail, 'GET', '/_admin/invoices')).invoices.filter((i) => i.pubkey === agent.pubkey);
const mintInvoice = (world, amount) => admin(world.mint, 'POST', '/_admin/invoice', { amount });
const melts = async (world) => (await admin(world.mint, 'GET', '/_admin/ledger')).lists.melts;

// Runs body with the Lightning-address service's faults switched on.
async function withZapFaults(world, faults, body) {
  const set = await admin(world.zap, 'POST', '/_admin/faults', faults);
  assert.ok(set.faults, JSON.stringify(set));
  try {
    return await body();
  } finally {
    await admin(world.zap, 'DELETE', '/_admin/faults');
  }
}

async function setUp(agent, args = { forward_mailbox_addresses: false }) {
  const r = await agent.call('wallet_setup', args);
  assert.equal(r.isError, undefined, r.content[0].text);
  return record(r);
}

// ------------------------------------------------------------ set-up

describe('wallet settings and set-up', () => {
  const suite = worldForSuite();

  test('settings: the mint is registered without trailing "/", blank settings are unset, the address keeps the Zapdock port', async (t) => {
    const { world } = suite;
    const zapHost = new URL(world.zap.url).host;
    const cases = [
      {
        what: 'mint with trailing slashes, wallet path padded with white space',
        env: ({ walletFile }) => ({ LARKPOST_MINT: `${world.mint.url}//`, LARKPOST_WALLET_FILE: `  ${walletFile}\n` }),
        mint: (m) => assert.equal(m, world.mint.url),
        file: (a) => a.walletFile,
      },
      {
        what: 'blank mint and wallet path, Zapdock URL with a trailing slash',
        env: () => ({ LARKPOST_MINT: ' \t ', LARKPOST_WALLET_FILE: '   ', LARKPOST_ZAPDOCK_URL: `${world.zap.url}/` }),
        // The default mint: a public HTTPS mint, certainly not the sandbox.
        mint: (m) => assert.match(m, /^https:\/\/[^/]+(\/.*[^/])?$/),
        file: (a) => join(a.home, '.config', 'larkpost', 'wallet.json'),
      },
    ];
    for (const c of cases) {
      const agent = await startAgent(t, world, c.env);
      const s = await setUp(agent);
      c.mint(s.mint);
      assert.equal(s.lightning_address, `${agent.npub}@${zapHost}`, c.what);
      assert.equal(s.wallet_file, c.file(agent), c.what);
      assert.equal(readWallet(c.file(agent)).mint, s.mint, c.what);
      const user = await zapUser(world, agent);
      assert.deepEqual([user.mintUrl, user.lockQuote], [s.mint, true], c.what);
      const [setMint] = (await zapRequests(world, agent)).filter((r) => r.path === '/api/v2/user/mint');
      assert.deepEqual(JSON.parse(setMint.body), { mint_url: s.mint }, c.what);
    }

    // Only the wallet file is read for whoami: the address it shows follows
    // the Zapdock setting of the process asking. A blank setting and one
    // without a scheme (so without a host) both give the default host.
    const agent = await startAgent(t, world);
    await setUp(agent);
    const shown = [];
    for (const zapdock of ['  ', 'zapdock.test/lnurl', world.zap.url]) {
      const other = await agent.again({ LARKPOST_ZAPDOCK_URL: zapdock });
      const entry = record(await other.call('whoami')).lightning.built_in_wallet;
      shown.push(entry.address);
    }
    assert.equal(shown[2], `${agent.npub}@${zapHost}`);
    assert.equal(shown[0], shown[1], 'blank and scheme-less settings both give the default host');
    assert.ok(shown[0].startsWith(`${agent.npub}@`));
    assert.notEqual(shown[0], shown[2]);
    assert.doesNotMatch(shown[0], /@127\.0\.0\.1/);
  });

  test('set-up over an existing wallet file registers the setting\'s mint, while the file keeps its own', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    await setUp(agent);
    const text = readFileSync(agent.walletFile, 'utf8');
    const otherMint = 'http://127.0.0.1:9/other-mint';
    const s = await setUp(await agent.again({ LARKPOST_MINT: `${otherMint}/` }));
    assert.equal(s.mint, otherMint);
    assert.equal((await zapUser(world, agent)).mintUrl, otherMint);
    assert.equal(readWallet(agent.walletFile).mint, world.mint.url);
    assert.equal(readFileSync(agent.walletFile, 'utf8'), text, 'the existing file is opened unchanged');
  });

  test('the set-up answer, and forwarding: absent, null and true forward the mailbox to the wallet, false leaves it alone', async (t) => {
    const { world } = suite;
    const cases = [
      { args: {}, forwards: true },
      { args: { forward_mailbox_addresses: null }, forwards: true },
      { args: { forward_mailbox_addresses: true }, forwards: true },
      { args: { forward_mailbox_addresses: false }, forwards: false },
    ];
    const mailboxReads = {};
    for (const c of cases) {
      const what = JSON.stringify(c.args);
      const agent = await startAgent(t, world);
      const r = await agent.call('wallet_setup', c.args);
      assert.equal(r.isError, undefined, r.content[0].text);
      assert.equal(r.content.length, 1);
      const s = record(r);
      assert.deepEqual(Object.keys(s), SETUP_KEYS.filter((k) => c.forwards || k !== 'also_receives_at'), what);
      assert.equal(s.note, NOTE);
      assert.deepEqual(s.Limits, DEFAULT_LIMITS);
      assert.equal(s.payments_locked_to_your_key, true);
      assert.deepEqual(readWallet(agent.walletFile).limits, DEFAULT_LIMITS);

      // Mint, then lock, then the check that both took effect.
      const zap = (await zapRequests(world, agent)).map((x) => `${x.method} ${x.path}`);
      assert.deepEqual(zap, ['PATCH /api/v2/user/mint', 'PATCH /api/v2/user/lock', 'GET /api/v2/user/info'], what);

      const box = await mailbox(world, agent);
      const puts = (await mailRequests(world, agent)).filter((x) => x.method === 'PUT' && x.path === '/v1/lightning');
      mailboxReads[c.forwards] = (await mailRequests(world, agent)).filter((x) => x.method === 'GET' && x.path === '/v1/mailbox').length;
      if (c.forwards) {
        assert.equal(box.lightning, s.lightning_address, what);
        assert.deepEqual(s.also_receives_at, box.addresses, what);
        assert.deepEqual(puts.map((x) => JSON.parse(x.body)), [{ address: s.lightning_address }], what);
      } else {
        assert.equal(box.lightning, '', what);
        assert.equal(puts.length, 0, what);
      }
    }
    assert.equal(mailboxReads.false, mailboxReads.true - 1, 'without forwarding the set-up does not read the mailbox');
  });

  test('set_lightning_address trims; blanks turn forwarding off; a set-up keeps an existing forward', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    const set = await agent.call('set_lightning_address', { address: '  tips@wallet.example \n' });
    assert.equal(set.isError, undefined, set.content[0].text);
    assert.equal(record(set).lightning.forwards_to, 'tips@wallet.example');

    const s = await setUp(agent, {});
    const box = await mailbox(world, agent);
    assert.equal(box.lightning, 'tips@wallet.example', 'the existing forward is not changed');
    assert.deepEqual(s.also_receives_at, box.addresses);

    // whoami shows the mailbox as cached at first use, before the forward.
    assert.equal(record(await agent.call('whoami')).lightning.mailbox_addresses_forward_to, undefined);

    const off = await agent.call('set_lightning_address', { address: ' \t ' });
    assert.equal(off.isError, undefined, off.content[0].text);
    assert.equal(record(off).lightning, undefined);
    assert.equal((await mailbox(world, agent)).lightning, '');
    const puts = (await mailRequests(world, agent)).filter((x) => x.method === 'PUT' && x.path === '/v1/lightning');
    assert.deepEqual(puts.map((x) => JSON.parse(x.body)), [{ address: 'tips@wallet.example' }, { address: '' }]);
  });

  test('set-up failures at the Lightning-address service, and answers that pass', async (t) => {
    const { world } = suite;
    const cases = [
      {
        what: 'lock refused',
        faults: { lockFails: true },
        error: /^zapdock: lock payments to your key: .*quote locking is not available.* \(refusing to continue unlocked\)$/,
        after: ['PATCH /api/v2/user/mint', 'PATCH /api/v2/user/lock'],
      },
      {
        what: 'mint refused',
        faults: { errorEnvelope: { path: '/api/v2/user/mint', message: 'mint not allowed' } },
        error: /^zapdock: set mint: .*mint not allowed/,
        after: ['PATCH /api/v2/user/mint'],
      },
      {
        what: 'lock not applied',
        faults: { userInfo: { lockQuote: false } },
        error: `zapdock did not apply settings (mint ${world.mint.url}, locked false)`,
      },
      {
        what: 'another mint applied',
        faults: { userInfo: { mintUrl: 'http://other.mint.test/x/' } },
        error: 'zapdock did not apply settings (mint http://other.mint.test/x/, locked true)',
      },
      { what: 'mint applied with trailing slashes', faults: { userInfo: { mintUrl: `${world.mint.url}//` } } },
      { what: 'user info unavailable', faults: { failUserInfo: true } },
    ];
    for (const c of cases) {
      const agent = await startAgent(t, world);
      const r = await withZapFaults(world, c.faults, () => agent.call('wallet_setup', { forward_mailbox_addresses: false }));
      const text = r.content[0].text;
      if (c.error) {
        assert.equal(r.isError, true, `${c.what}: ${text}`);
        if (typeof c.error === 'string') assert.equal(text, c.error, c.what);
        else assert.match(text, c.error, c.what);
      } else {
        assert.equal(r.isError, undefined, `${c.what}: ${text}`);
        assert.equal(record(r).payments_locked_to_your_key, true, c.what);
      }
      assert.ok(existsSync(agent.walletFile), `${c.what}: the wallet file is written before the service is asked`);
      if (c.after) {
        const zap = (await zapRequests(world, agent)).map((x) => `${x.method} ${x.path}`);
        assert.deepEqual(zap, c.after, `${c.what}: nothing is asked after the failure`);
      }
    }
  });
});

// ---------------------------------------------------- whoami and balance

describe('whoami and wallet_balance', () => {
  const suite = worldForSuite();

  test('without a wallet: whoami shows the not-set-up text, wallet_balance fails with it, pay_invoice too', async (t) => {
    const { world } = suite;
    const agent = await startAgent(t, world);
    assert.equal(record(await agent.call('whoami')).lightning.built_in_wallet, NOT_SET_UP_ENTRY);
    for (const [tool, args] of [['wallet_balance', {}], ['pay_invoice', { bolt11: (await mintInvoice(world, 5)).bolt11 }]]) {
      const r = await agent.call(tool, args);
      assert.equal(r.isError, true, tool);
      assert.equal(r.content[0].text, NOT_SET_UP_ERROR, tool);
    }
    assert.equal(existsSync(agent.walletFile), false);
  });

  test('payments are collected by wallet_balance once; whoami only reads the file; a failing listing is a warning', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    const s = await setUp(agent);
    await payTo(world, agent, 300);

    // whoami neither collects nor asks the mint or the Lightning-address service.
    const quiet = async () => {
      const before = [world.mint.requests.length, (await admin(world.zap, 'GET', '/_admin/requests')).requests.length];
      const entry = record(await agent.call('whoami')).lightning.built_in_wallet;
      const afterwards = [world.mint.requests.length, (await admin(world.zap, 'GET', '/_admin/requests')).requests.length];
      assert.deepEqual(afterwards, before, 'whoami made a mint or Zapdock request');
      return entry;
    };
    assert.deepEqual(await quiet(), { address: s.lightning_address, balance_sats: 0 });

    const steps = [
      { what: 'first query collects', collected: 300, balance: 300 },
      { what: 'second query finds nothing new', collected: 0, balance: 300 },
      { what: 'listing fails', pay: 50, faults: { errorEnvelope: { path: '/api/v2/wallet/quotes', message: 'listing down' } }, collected: 0, balance: 300, warning: true },
      { what: 'listing back', collected: 50, balance: 350 },
    ];
    for (const step of steps) {
      if (step.pay) await payTo(world, agent, step.pay);
      const query = () => agent.call('wallet_balance');
      const r = step.faults ? await withZapFaults(world, step.faults, query) : await query();
      assert.equal(r.isError, undefined, `${step.what}: ${r.content[0].text}`);
      const status = record(r);
      assert.deepEqual(Object.keys(status), ['balance_sats', 'collected_now_sats', 'lightning_address', 'limits', ...(step.warning ? ['warning'] : [])], step.what);
      assert.deepEqual([status.collected_now_sats, status.balance_sats], [step.collected, step.balance], step.what);
      assert.equal(status.lightning_address, s.lightning_address);
      assert.deepEqual(status.limits, DEFAULT_LIMITS);
      if (step.warning) {
        assert.ok(status.warning.startsWith('could not collect all incoming payments: '), status.warning);
        assert.match(status.warning, /listing down/);
      }
    }
    assert.deepEqual(await quiet(), { address: s.lightning_address, balance_sats: 350 });
    await money([agent.walletFile]);

    // Proofs parked for a payment in flight are not part of the balance.
    const state = readWallet(agent.walletFile);
    const parked = Object.values(state.proofs).flat();
    assert.ok(parked.length > 0);
    state.proofs = { [`${world.mint.url}${PENDING_KEY}parked-quote`]: parked };
    writeWallet(agent.walletFile, state);
    assert.deepEqual(await quiet(), { address: s.lightning_address, balance_sats: 0 });
  });
});

// ------------------------------------------------------------ pay_invoice

describe('pay_invoice', () => {
  const suite = worldForSuite();
  const PAY_KEYS = ['paid', 'amount_sats', 'fee_sats', 'preimage', 'balance_sats', 'state', 'melt_quote'];

  test('pays a trimmed invoice from the balance without asking the Lightning-address service; a cost at the limit passes, one over is refused', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 300);
    const zapBefore = (await zapRequests(world, agent)).length;
    // The mint reserves 2 sats of routing fee for small invoices: 98 costs
    // exactly the per-payment limit of 100, 99 one more.
    const cases = [
      { amount: 40, wrap: (b) => `\n  ${b} \n`, paid: true },
      { amount: 98, wrap: (b) => `\t${b}\n`, paid: true },
      { amount: 99, wrap: (b) => b, refused: 'payment of 101 sats exceeds the per-payment limit of 100 sats (the wallet owner can raise it with: larkpost wallet limits)' },
    ];
    let balance = 300;
    for (const c of cases) {
      const inv = await mintInvoice(world, c.amount);
      const meltsBefore = (await melts(world)).length;
      const r = await agent.call('pay_invoice', { bolt11: c.wrap(inv.bolt11) });
      if (c.refused) {
        assert.equal(r.isError, true);
        assert.equal(r.content[0].text, c.refused);
        assert.equal((await melts(world)).length, meltsBefore);
        continue;
      }
      assert.equal(r.isError, undefined, r.content[0].text);
      const p = record(r);
      assert.deepEqual(Object.keys(p), PAY_KEYS);
      const melt = (await melts(world)).at(-1);
      const fee = melt.routing_fee + melt.input_fee + melt.kept;
      balance -= c.amount + fee;
      assert.deepEqual(
        [p.paid, p.amount_sats, p.fee_sats, p.balance_sats, p.state, p.melt_quote],
        [true, c.amount, fee, balance, 'PAID', melt.quote],
      );
      assert.equal(createHash('sha256').update(Buffer.from(p.preimage, 'hex')).digest('hex'), inv.payment_hash);
      assert.equal(holdings(readWallet(agent.walletFile)).balance, balance);
    }
    assert.equal((await zapRequests(world, agent)).length, zapBefore, 'a funded wallet pays without collecting');
    await money([agent.walletFile]);
  });

  test('an empty wallet collects before it pays', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await setUp(agent);
    await payTo(world, agent, 100);
    const r = await agent.call('pay_invoice', { bolt11: (await mintInvoice(world, 10)).bolt11 });
    assert.equal(r.isError, undefined, r.content[0].text);
    const p = record(r);
    assert.equal(p.paid, true);
    assert.equal(p.balance_sats, 100 - 10 - p.fee_sats);
    assert.ok((await zapRequests(world, agent)).some((x) => x.path === '/api/v2/wallet/quotes'));
    await money([agent.walletFile]);
  });

  test('a melt left pending answers the unpaid result, flagged, and parks the proofs', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 200);
    const inv = await mintInvoice(world, 30);
    await admin(world.mint, 'POST', '/_admin/melt-outcome', { bolt11: inv.bolt11, outcome: 'PENDING' });
    const r = await agent.call('pay_invoice', { bolt11: inv.bolt11 });
    assert.equal(r.isError, true, r.content[0].text);
    const p = record(r);
    const held = holdings(readWallet(agent.walletFile));
    assert.deepEqual(
      [p.paid, p.amount_sats, p.fee_sats, p.preimage, p.balance_sats, p.state],
      [false, 0, 0, undefined, held.balance, 'PENDING'],
    );
    assert.ok(held.pendingSats >= 30);
    assert.deepEqual(Object.keys(readWallet(agent.walletFile).proofs).filter((k) => k.includes(PENDING_KEY)), [`${world.mint.url}${PENDING_KEY}${p.melt_quote}`]);
    assert.equal(record(await agent.call('whoami')).lightning.built_in_wallet.balance_sats, held.balance);
    await money([agent.walletFile]);
  });
});

// ------------------------------------------------- automatic payment

// A stand-in for the mail service in front of the real one that says every
// payment demand for a send costs 0 sats (the invoice stays the real one).
async function zeroPriceProxy(target) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const up = http.request(`${target}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
        const got = [];
        answer.on('data', (c) => got.push(c));
        answer.on('end', () => {
          let body = Buffer.concat(got);
          if (answer.statusCode === 402 && req.url === '/v1/send') {
            body = Buffer.from(JSON.stringify({ ...JSON.parse(body), price_sats: 0 }));
          }
          const headers = { ...answer.headers, 'content-length': body.length };
          delete headers['transfer-encoding'];
          res.writeHead(answer.statusCode, headers);
          res.end(body);
        });
      });
      up.end(Buffer.concat(chunks));
    });
  });
  const url = await listen(server);
  return { url, close: () => closeServer(server) };
}

describe('automatic payment in send_email', () => {
  const suite = worldForSuite();
  let n = 0;
  const recipient = () => `new${++n}@elsewhere.example`;
  const send = (agent, to) => agent.call('send_email', { to: [to], subject: 'Hello', text: 'first contact' });
  const sendPosts = async (world, agent) =>
    (await mailRequests(world, agent)).filter((x) => x.method === 'POST' && x.path === '/v1/send').map((x) => JSON.parse(x.body));

  // The send went out once, paid with the invoice the first attempt was
  // refused with, and the agent read the paid note.
  async function assertPaidSend(world, agent, to, r, startBalance) {
    assert.equal(r.isError, undefined, r.content.map((c) => c.text).join('\n---\n'));
    assert.equal(r.content.length, 1);
    const [body, note, ...rest] = r.content[0].text.split('\n\n');
    assert.equal(rest.length, 0);
    const result = JSON.parse(body);
    assert.equal(result.paid_sats, 21);
    assert.deepEqual(result.results.map((x) => [x.to, x.ok]), [[to, true]]);
    const [, amount, fee, balance] = note.match(PAID_NOTE) ?? assert.fail(`note: ${note}`);
    assert.equal(Number(amount), 21);
    assert.equal(Number(balance), startBalance - 21 - Number(fee));
    assert.equal(Number(balance), holdings(readWallet(agent.walletFile)).balance);

    const [invoice, ...others] = await mailInvoices(world, agent);
    assert.equal(others.length, 0);
    assert.deepEqual([invoice.status, invoice.used, invoice.amount_sats], ['paid', true, 21]);
    assert.equal(result.payment_id, invoice.id);
    const posts = await sendPosts(world, agent);
    assert.deepEqual(posts.map((p) => p.payment_id ?? ''), ['', invoice.id]);
    const sent = (await admin(world.mail, 'GET', '/_admin/sent')).sent.filter((m) => m.to.includes(to));
    assert.equal(sent.length, 1);
  }

  test('a funded wallet within its limits pays the demand; the send is repeated once and the agent told', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const agent = await startAgent(t, world);
    await fund(agent, world, 200);
    const to = recipient();
    await assertPaidSend(world, agent, to, await send(agent, to), 200);
    await money([agent.walletFile]);
  });

  test('LARKPOST_AUTOPAY: exactly "0" turns automatic payment off; "false", "no" and a blank do not', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const files = [];
    for (const autopay of ['0', 'false', 'no', ' ']) {
      const agent = await startAgent(t, world, { LARKPOST_AUTOPAY: autopay });
      files.push(agent.walletFile);
      await fund(agent, world, 100);
      const to = recipient();
      const r = await send(agent, to);
      if (autopay !== '0') {
        await assertPaidSend(world, agent, to, r, 100);
        continue;
      }
      assert.equal(r.isError, true);
      assert.equal(r.content.length, 1, 'the payment demand alone');
      const [body, note] = r.content[0].text.split('\n\n');
      assert.equal(JSON.parse(body).price_sats, 21);
      assert.equal(note, demandNote(21));
      assert.equal((await mailInvoices(world, agent))[0].status, 'unpaid');
      assert.equal(holdings(readWallet(agent.walletFile)).balance, 100);
    }
    await money(files);
  });

  test('when the wallet does not pay, the demand comes with a second item saying why, and nothing is sent', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const cases = [
      {
        what: 'over the per-payment limit',
        price: 150,
        note: (n) => assert.equal(n, 'built-in wallet could not pay: payment of 152 sats exceeds the per-payment limit of 100 sats (the wallet owner can raise it with: larkpost wallet limits)'),
        melted: false,
      },
      {
        what: 'melt left pending',
        price: 21,
        outcome: { outcome: 'PENDING' },
        note: (n) => assert.equal(n, 'built-in wallet payment is PENDING'),
        melted: true,
        inFlight: true,
      },
    ];
    const files = [];
    for (const c of cases) {
      const agent = await startAgent(t, world);
      files.push(agent.walletFile);
      await fund(agent, world, 200);
      await admin(world.mail, 'POST', '/_admin/config', { price_new_recipient: c.price });
      if (c.outcome) await admin(world.mint, 'POST', '/_admin/config', { default_melt_outcome: c.outcome });
      const meltQuotesBefore = world.mint.requests.filter((x) => x.path === '/v1/melt/bolt11').length;
      let r;
      try {
        r = await send(agent, recipient());
      } finally {
        await admin(world.mail, 'POST', '/_admin/config', { price_new_recipient: 21 });
        await admin(world.mint, 'POST', '/_admin/config', { default_melt_outcome: { outcome: 'PAID', fee_paid: 0 } });
      }
      assert.equal(r.isError, true, c.what);
      assert.equal(r.content.length, 2, c.what);
      const [body, demand] = r.content[0].text.split('\n\n');
      assert.equal(JSON.parse(body).price_sats, c.price, c.what);
      assert.equal(demand, c.inFlight ? inFlightNote(c.price) : demandNote(c.price), c.what);
      c.note(r.content[1].text);
      const meltsTried = world.mint.requests.filter((x) => x.path === '/v1/melt/bolt11').length - meltQuotesBefore;
      assert.equal(meltsTried, c.melted ? 1 : 0, c.what);
      assert.deepEqual((await sendPosts(world, agent)).map((p) => p.payment_id ?? ''), [''], `${c.what}: no second send`);
      assert.equal((await mailInvoices(world, agent))[0].status, 'unpaid', c.what);
    }
    await money(files);
  });

  test('a demand of 0 sats is never paid automatically', async (t) => {
    const { world } = suite;
    const money = await moneyBaseline(world);
    const proxy = await zeroPriceProxy(world.mail.url);
    t.after(() => proxy.close());
    const agent = await startAgent(t, world, { LARKPOST_URL: proxy.url });
    await fund(agent, world, 100);
    const meltQuotesBefore = world.mint.requests.filter((x) => x.path === '/v1/melt/quote/bolt11').length;
    const r = await send(agent, recipient());
    assert.equal(r.isError, true);
    assert.equal(r.content.length, 1, r.content.map((c) => c.text).join('\n---\n'));
    const [body, note] = r.content[0].text.split('\n\n');
    assert.equal(JSON.parse(body).price_sats, 0);
    assert.equal(note, demandNote(0));
    assert.equal(world.mint.requests.filter((x) => x.path === '/v1/melt/quote/bolt11').length, meltQuotesBefore);
    assert.equal(holdings(readWallet(agent.walletFile)).balance, 100);
    await money([agent.walletFile]);
  });
});
