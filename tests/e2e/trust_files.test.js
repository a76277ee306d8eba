// What the agent and the owner see when the wallet's file or its mint cannot
// be trusted: a damaged or impossible wallet file is reported by position
// and never quoted, a mint's refusal never carries the wallet's own proofs
// back into a tool result or onto the terminal, and links at the wallet's
// paths are named as what they are.
//
//   LARKPOST_BINARY=$PWD/build/larkpost-mcp node --test tests/e2e/trust_files.test.js
//   (the owner's command: LARKPOST_CLI, default build/larkpost)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startMint } from '../../sandbox/mint/server.js';
import { startZapdock } from '../../sandbox/zapdock/server.js';
import { startMailService } from '../../sandbox/mail/server.js';
import { startProxy } from '../testkit/mint_proxy.js';
import { CLI, admin, envFor, runProgram } from './lib.js';
import { NOT_SET_UP_ERROR, fund, record, startAgent, startWorld } from './wallet_world.js';

// The owner's command with the agent's settings: exit code and both outputs.
const larkpost = (agent, args) => runProgram(CLI, args, envFor(agent.home, agent.settings), '', 60000);

// Neither text holds 24 characters in a row of any of the secrets, in
// either case.
function assertHoldsNone(texts, secrets, what) {
  for (const text of texts) {
    const lower = text.toLowerCase();
    for (const s of secrets) {
      for (let i = 0; i + 24 <= s.length; i += 8) {
        assert.ok(!lower.includes(s.slice(i, i + 24).toLowerCase()), `${what} quotes a secret: ${text}`);
      }
    }
  }
}

const SECRET = 'a3'.repeat(32);
const C = '02' + 'c4'.repeat(32);
const TWO_63 = '9223372036854775808';

describe('a wallet file that cannot be trusted', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(async () => { await world?.close(); });

  test('damage and impossible amounts are reported by position, to the agent and on the terminal', async (t) => {
    const proof = `{"amount": 64, "id": "009a1f293253e41e", "secret": "${SECRET}", "C": "${C}"}`;
    const cases = [
      { name: 'cut off inside a secret', text: `{\n "proofs": {\n  "http://m": [{"secret": "${SECRET}`,
        error: 'wallet file: not valid JSON at line 3, column 91 (byte 105)' },
      { name: 'a stray byte after a proof', text: `{"proofs": {"http://m": [${proof}x]}}`,
        error: 'wallet file: not valid JSON at line 1, column 219 (byte 218)' },
      { name: 'a secret as a claim key with the wrong type', text: `{"claimed": {"${SECRET}": "${C}"}}`,
        error: 'wallet file: member "claimed", entry 1: wrong type or value out of range' },
      { name: 'two proofs of 2^63 (a balance of 0 once)',
        text: `{"proofs": {"http://m": [{"amount": ${TWO_63}, "secret": "${SECRET}"}, {"amount": ${TWO_63}, "C": "${C}"}]}}`,
        error: 'wallet file: member "proofs", entry 1, proof 1: amount above 2^53 sats' },
    ];
    const agent = await startAgent(t, world);
    mkdirSync(dirname(agent.walletFile), { recursive: true });
    for (const c of cases) {
      writeFileSync(agent.walletFile, c.text);
      for (const tool of ['wallet_balance', 'wallet_setup']) {
        const r = await agent.call(tool);
        assert.equal(r.isError, true, `${c.name}: ${tool}`);
        assert.equal(r.content[0].text, c.error, `${c.name}: ${tool}`);
      }
      const cli = await larkpost(agent, ['wallet', 'balance']);
      assert.notEqual(cli.code, 0, c.name);
      assert.ok(cli.stderr.includes(c.error), `${c.name}: ${cli.stderr}`);
      assertHoldsNone([cli.stdout, cli.stderr], [SECRET, C], `${c.name}: larkpost wallet balance`);
      assert.equal(readFileSync(agent.walletFile, 'utf8'), c.text, `${c.name}: the file was rewritten`);
    }
  });

  test('spend records that would add up to 0 stop every payment', async (t) => {
    const agent = await startAgent(t, world);
    await fund(agent, world, 100);
    // Two records of 2^63, today: their sum wraps to 0 in 64 bits. JSON.parse
    // cannot hold 2^63, so the records are written as text.
    const state = JSON.parse(readFileSync(agent.walletFile, 'utf8'));
    const now = Math.floor(Date.now() / 1000);
    state.spends = ['SPENDS'];
    writeFileSync(agent.walletFile, JSON.stringify(state, null, 1)
      .replace('"SPENDS"', `{"at": ${now}, "sats": ${TWO_63}}, {"at": ${now}, "sats": ${TWO_63}}`));
    const before = readFileSync(agent.walletFile, 'utf8');
    const { bolt11 } = await admin(world.mint, 'POST', '/_admin/invoice', { amount: 10 });
    const r = await agent.call('pay_invoice', { bolt11 });
    assert.equal(r.isError, true, r.content[0].text);
    assert.equal(r.content[0].text, 'wallet file: member "spends", element 1: amount above 2^53 sats');
    assert.equal(readFileSync(agent.walletFile, 'utf8'), before, 'nothing was spent or booked');
    const cli = await larkpost(agent, ['wallet', 'pay', bolt11]);
    assert.notEqual(cli.code, 0, cli.stdout);
    assert.ok(cli.stderr.includes('wallet file: member "spends", element 1: amount above 2^53 sats'), cli.stderr);
    assert.equal(readFileSync(agent.walletFile, 'utf8'), before, 'nothing was spent or booked');
  });

  test('links at the wallet file and at its lock are named, never followed', async (t) => {
    const agent = await startAgent(t, world);
    const dir = dirname(agent.walletFile);
    mkdirSync(dir, { recursive: true });
    // A link to a file that is not there (an unmounted disk, a moved file)
    // is not a wallet that was never set up.
    const target = join(dir, 'on-another-disk.json');
    symlinkSync(target, agent.walletFile);
    const linkError = `wallet file ${agent.walletFile}: a symbolic link whose target is missing (restore the target, or remove the link to set up a new wallet)`;
    for (const tool of ['wallet_balance', 'wallet_setup']) {
      const r = await agent.call(tool);
      assert.equal(r.isError, true, tool);
      assert.equal(r.content[0].text, linkError, tool);
      assert.notEqual(r.content[0].text, NOT_SET_UP_ERROR);
    }
    const cli = await larkpost(agent, ['wallet', 'balance']);
    assert.ok(cli.stderr.includes(linkError), cli.stderr);
    assert.equal(existsSync(target), false, 'a file was created at the link\'s target');

    // A link at the lock file: the set-up stops and creates nothing there.
    const other = await startAgent(t, world);
    mkdirSync(dirname(other.walletFile), { recursive: true });
    const planted = join(dirname(other.walletFile), 'planted');
    symlinkSync(planted, `${other.walletFile}.lock`);
    const r = await other.call('wallet_setup');
    assert.equal(r.isError, true, r.content[0].text);
    assert.equal(r.content[0].text, `open ${other.walletFile}.lock: a symbolic link, not a lock file (remove it)`);
    assert.equal(existsSync(planted), false, 'the lock created a file at the link\'s target');
    assert.equal(existsSync(other.walletFile), false);
  });
});

describe('a mint that echoes what it was sent', () => {
  let mail;
  let mint;
  let proxy;
  let zap;
  before(async () => {
    mail = await startMailService({ createPow: 8, sealed: false });
    mint = await startMint({ inactiveKeyset: false });
    proxy = await startProxy(mint.url);
    zap = await startZapdock({ mintUrl: proxy.url });
  });
  after(async () => {
    await zap?.close();
    await proxy?.close();
    await mint?.close();
    await mail?.close();
  });

  test('its refusal reaches the agent and the owner with its code, without a secret or C of the wallet', async (t) => {
    const world = { mail, mint, zap };
    const agent = await startAgent(t, world, { LARKPOST_MINT: proxy.url });
    await fund(agent, world, 100);
    const held = JSON.parse(readFileSync(agent.walletFile, 'utf8'));
    const secrets = Object.values(held.proofs).flat().flatMap((p) => [p.secret, p.C]);
    assert.ok(secrets.length > 0);

    // Every request that carries proofs is refused with the request quoted:
    // in the detail, and as the whole body of a gateway's page.
    const refusals = [
      { name: 'JSON refusal', answer: (ex) => ({ status: 400, json: { detail: `cannot spend ${ex.raw}`, code: 11001 } }), code: '(code 11001)' },
      { name: 'plain page', answer: (ex) => ({ status: 502, text: `<pre>\n${ex.raw}\n</pre>`, contentType: 'text/html' }), code: '(code 0)' },
    ];
    for (const refusal of refusals) {
      for (const route of ['/v1/swap', '/v1/melt/bolt11']) proxy.rule('POST', route, async (ex) => refusal.answer(ex));
      const { bolt11 } = await admin(mint, 'POST', '/_admin/invoice', { amount: 60 });
      const r = await agent.call('pay_invoice', { bolt11 });
      const cli = await larkpost(agent, ['wallet', 'pay', bolt11]);
      proxy.clear();
      const sent = proxy.log.filter((e) => e.body?.inputs).flatMap((e) => e.body.inputs.flatMap((p) => [p.secret, p.C]));
      assert.ok(sent.length > 0, `${refusal.name}: no proofs went to the mint`);
      assert.equal(r.isError, true, r.content[0].text);
      assert.ok(r.content[0].text.includes(refusal.code), `${refusal.name}: ${r.content[0].text}`);
      assert.notEqual(cli.code, 0, cli.stdout);
      assert.ok(cli.stderr.includes(refusal.code), `${refusal.name}: ${cli.stderr}`);
      assertHoldsNone([r.content[0].text, cli.stdout, cli.stderr], [...secrets, ...sent], refusal.name);
    }
    // The refused payments spent nothing: the wallet still pays.
    const { bolt11 } = await admin(mint, 'POST', '/_admin/invoice', { amount: 20 });
    const paid = await agent.call('pay_invoice', { bolt11 });
    assert.equal(paid.isError, undefined, paid.content[0].text);
    assert.equal(record(paid).paid, true);
  });
});
