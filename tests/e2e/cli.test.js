// The principal's command, larkpost, end to end: the real binary against the
// sandbox mail service, mint and Lightning-address service, and the limits it
// sets enforced by the agent's server (larkpost-mcp under the official MCP
// client).
//   node --test tests/e2e/cli.test.js    (binary: LARKPOST_CLI, default build/larkpost)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { getPublicKey, nip19 } from 'nostr-tools';
import { BINARY, ROOT, admin, connect, envFor, exitWithin, run, tempHome } from './lib.js';
import { NOT_SET_UP_ERROR, holdings, payTo, readWallet, record, startAgent, startWorld } from './wallet_world.js';

const CLI = process.env.LARKPOST_CLI || join(ROOT, 'build', 'larkpost');
const NSEC_LINE = /^nsec1[02-9ac-hj-np-z]{58}\n$/;
const LIMIT_ADVICE = '(the wallet owner can raise it with: larkpost wallet limits)';
const SETTINGS = ['LARKPOST_URL', 'LARKPOST_KEY_FILE', 'LARKPOST_NSEC', 'LARKPOST_NAME', 'LARKPOST_AUTOPAY',
  'LARKPOST_WALLET_FILE', 'LARKPOST_MINT', 'LARKPOST_ZAPDOCK_URL', 'LARKPOST_POW_KERNEL'];

// Runs larkpost to its end: exit code and both outputs. Unless it was asked
// for a key (keygen), neither output may hold the key it was given.
async function larkpost(args, env, timeoutMs = 60000) {
  const child = spawn(CLI, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => child.once('close', resolve));
  const { code, signal } = await exitWithin(child, timeoutMs);
  await closed;
  const secret = env.LARKPOST_NSEC;
  if (secret && args[0] !== 'keygen') {
    const hex = Buffer.from(nip19.decode(secret).data).toString('hex');
    for (const s of [secret, hex]) assert.ok(!stdout.includes(s) && !stderr.includes(s), `larkpost ${args.join(' ')} printed the key`);
  }
  return { code, signal, stdout, stderr };
}

// A run that must succeed: its JSON record (with --json) or its text.
async function ok(args, env) {
  const r = await larkpost(args, env);
  assert.equal(r.code, 0, `larkpost ${args.join(' ')}: ${r.stderr}`);
  return args.includes('--json') ? JSON.parse(r.stdout) : r.stdout;
}

const keyOf = (nsec) => getPublicKey(nip19.decode(nsec.trim()).data);

// ------------------------------------------------------------ keygen

describe('keygen', () => {
  test('prints one fresh nsec line and nothing else, and writes no file', async (t) => {
    const home = tempHome(t);
    const a = await larkpost(['keygen'], envFor(home));
    const b = await larkpost(['keygen'], envFor(home));
    for (const r of [a, b]) {
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, NSEC_LINE);
      assert.equal(r.stderr, '');
      assert.equal(keyOf(r.stdout).length, 64);
    }
    assert.notEqual(a.stdout, b.stdout);
    assert.equal(existsSync(join(home, '.config')), false);
  });

  test('-o creates the key file 0600 in a new 0700 directory, prints only the npub, never overwrites', async (t) => {
    const home = tempHome(t);
    const file = join(home, 'keys', 'deeper', 'nsec');
    const r = await larkpost(['keygen', '-o', file], envFor(home));
    assert.equal(r.code, 0, r.stderr);
    const content = readFileSync(file, 'utf8');
    assert.match(content, NSEC_LINE);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(statSync(join(home, 'keys', 'deeper')).mode & 0o777, 0o700);
    const npub = nip19.npubEncode(keyOf(content));
    assert.equal(r.stdout, `key file: ${file}\nnpub: ${npub}\n`);
    assert.ok(!r.stdout.includes(content.trim()), 'the secret stays in the file');
    const json = await ok(['keygen', '--output', file + '2', '--json'], envFor(home));
    assert.deepEqual(json, { key_file: file + '2', npub: nip19.npubEncode(keyOf(readFileSync(file + '2', 'utf8'))) });

    // An existing file, whatever it holds, stays as it is.
    writeFileSync(join(home, 'other'), 'not a key');
    for (const [path, before] of [[file, content], [join(home, 'other'), 'not a key']]) {
      const again = await larkpost(['keygen', '-o', path], envFor(home));
      assert.notEqual(again.code, 0);
      assert.equal(again.stdout, '');
      assert.equal(again.stderr, `larkpost keygen: ${path} exists; it is never overwritten\n`);
      assert.equal(readFileSync(path, 'utf8'), before);
    }
  });
});

// ------------------------------------------------------------ command line

describe('command line', () => {
  test('a plain larkpost prints the usage naming every command; --help of each command is its own', async (t) => {
    const env = envFor(tempHome(t));
    const usage = await ok([], env);
    const commands = ['keygen', 'whoami', 'wallet setup', 'wallet balance', 'wallet pay', 'wallet limits', 'wallet history', 'wallet restore'];
    for (const c of commands) {
      assert.ok(usage.includes(`larkpost ${c}`), `usage names ${c}`);
      for (const flag of ['--help', '-h']) {
        const help = await ok([...c.split(' '), flag], env);
        assert.ok(help.startsWith(`usage: larkpost ${c}`), help);
        assert.ok(help.includes('--json'), `${c} --help mentions --json`);
      }
    }
    const help = await ok(['--help'], env);
    for (const s of SETTINGS) assert.ok(help.includes(s), `larkpost --help names ${s}`);
    assert.match(help, /never create one/);
  });

  test('wrong command lines: the reason on standard error, exit status 2, nothing on standard output', async (t) => {
    const env = envFor(tempHome(t));
    const cases = [
      [['frobnicate'], 'larkpost: unknown command "frobnicate" (larkpost --help lists them)'],
      [['wallet', 'spend'], 'larkpost: unknown command "wallet spend" (larkpost --help lists them)'],
      [['--verbose'], 'larkpost: unknown option --verbose (larkpost --help)'],
      [['wallet', 'pay'], 'larkpost: larkpost wallet pay: missing BOLT11 (larkpost wallet pay --help)'],
      [['wallet', 'pay', 'lnbc1', 'lnbc2'], 'larkpost: larkpost wallet pay: unexpected argument "lnbc2" (larkpost wallet pay --help)'],
      [['whoami', 'me'], 'larkpost: larkpost whoami: unexpected argument "me" (larkpost whoami --help)'],
      [['wallet', 'limits', '--per-payment', '-1'], 'larkpost: --per-payment: "-1" is not a whole number of sats'],
      [['wallet', 'limits', '--per-day', 'x'], 'larkpost: --per-day: "x" is not a whole number of sats'],
      [['wallet', 'limits', '--per-day=1.5'], 'larkpost: --per-day: "1.5" is not a whole number of sats'],
      [['wallet', 'limits', '--per-payment', '18446744073709551616'], 'larkpost: --per-payment: 18446744073709551616 is too large (at most 18446744073709551615 sats)'],
      [['wallet', 'limits', '--per-day'], 'larkpost: --per-day needs a number of sats (larkpost wallet limits --help)'],
      [['wallet', 'limits', '--per-day', '5', '--per-day', '6'], 'larkpost: --per-day given twice (larkpost wallet limits --help)'],
      [['wallet', 'balance', '--per-day', '5'], 'larkpost: unknown option --per-day for larkpost wallet balance (larkpost wallet balance --help)'],
      [['keygen', '-o'], 'larkpost: -o needs a PATH (larkpost keygen --help)'],
    ];
    for (const [args, message] of cases) {
      const r = await larkpost(args, env);
      assert.deepEqual([r.code, r.stdout, r.stderr], [2, '', message + '\n'], args.join(' '));
    }
  });

  test('without a key the commands give the advice and create none; without a wallet the wallet commands say so', async (t) => {
    const home = tempHome(t);
    const keyFile = join(home, '.config', 'larkpost', 'nsec');
    for (const args of [['whoami'], ['wallet', 'balance'], ['wallet', 'limits', '--per-day', '5']]) {
      const r = await larkpost(args, envFor(home));
      assert.deepEqual([r.code, r.stdout], [1, ''], args.join(' '));
      assert.equal(r.stderr, `no key: set LARKPOST_NSEC or write an nsec to ${keyFile} (larkpost keygen -o ${keyFile})\n`);
    }
    assert.equal(existsSync(join(home, '.config')), false, 'no key file was created');

    // The advice works as written: the redirected output is the key file
    // (that the server reads it too is checked against the services below).
    mkdirSync(join(home, '.config', 'larkpost'), { recursive: true });
    writeFileSync(keyFile, (await larkpost(['keygen'], envFor(home))).stdout);
    const limits = await larkpost(['wallet', 'limits'], envFor(home, { LARKPOST_WALLET_FILE: join(home, 'none.json') }));
    assert.deepEqual([limits.code, limits.stdout, limits.stderr], [1, '', NOT_SET_UP_ERROR + '\n']);
    for (const args of [['wallet', 'limits', '--per-payment', '10'], ['wallet', 'history'], ['wallet', 'pay', 'lnbc1x']]) {
      const r = await larkpost(args, envFor(home, { LARKPOST_WALLET_FILE: join(home, 'none.json') }));
      assert.deepEqual([r.code, r.stdout, r.stderr], [1, '', NOT_SET_UP_ERROR + '\n'], args.join(' '));
    }
    assert.equal(existsSync(join(home, 'none.json')), false);
  });
});

describe('larkpost-mcp --help', () => {
  test('-h and --help print the settings with their defaults, the key file and the README, and exit 0', async (t) => {
    const home = tempHome(t);
    for (const flag of ['--help', '-h']) {
      const r = await run([flag], envFor(home));
      assert.equal(r.code, 0);
      assert.equal(r.stderr, '');
      for (const s of SETTINGS) assert.ok(r.stdout.includes(s), `names ${s}`);
      assert.ok(r.stdout.includes(`(default ${join(home, '.config', 'larkpost', 'nsec')})`), 'the key file default');
      assert.ok(r.stdout.includes(`(default ${join(home, '.config', 'larkpost', 'wallet.json')})`), 'the wallet file default');
      assert.ok(r.stdout.includes('README'));
    }
    assert.equal(existsSync(join(home, '.config')), false, 'help creates no key');
  });
});

// ------------------------------------------------------------ against the services

describe('against the services', () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(() => world.close());

  test('whoami shows the record of the agent\'s whoami tool, for a key from keygen > file', async (t) => {
    const home = tempHome(t);
    const keyFile = join(home, 'nsec');
    writeFileSync(keyFile, (await larkpost(['keygen'], envFor(home))).stdout);
    const env = envFor(home, { LARKPOST_URL: world.mail.url, LARKPOST_KEY_FILE: keyFile, LARKPOST_WALLET_FILE: join(home, 'w.json') });
    const fromCli = await ok(['whoami', '--json'], env);
    const npub = nip19.npubEncode(keyOf(readFileSync(keyFile, 'utf8')));
    assert.equal(fromCli.npub, npub);
    const { client } = await connect(t, env);
    const tool = record(await client.callTool({ name: 'whoami', arguments: {} }));
    assert.deepEqual(fromCli, tool);
    const text = await ok(['whoami'], env);
    assert.ok(text.startsWith(`npub: ${npub}\naddress: ${fromCli.addresses[0]}\n`), text);
    assert.ok(text.includes('wallet: not set up (larkpost wallet setup)\n'), text);
  });

  test('the wallet from the principal\'s side: set-up, balance, pay, limits the server enforces, history, restore', async (t) => {
    const agent = await startAgent(t, world);
    const env = envFor(agent.home, agent.settings);
    const cli = (...args) => ok(args, env);

    const setup = await cli('wallet', 'setup', '--no-forward', '--json');
    assert.equal(setup.lightning_address, (await agent.call('whoami')).content[0].text.match(/"address": "([^"]+)"/)[1]);
    assert.equal(setup.wallet_file, agent.walletFile);
    assert.deepEqual(setup.Limits, { per_payment_sats: 100, per_day_sats: 1000 });

    await payTo(world, agent, 200);
    const status = await cli('wallet', 'balance', '--json');
    assert.deepEqual([status.balance_sats, status.collected_now_sats], [200, 200]);
    assert.match(await cli('wallet', 'balance'), /^balance: 200 sats\n/);

    // A payment, and one the mint leaves pending.
    const inv = await admin(world.mint, 'POST', '/_admin/invoice', { amount: 5 });
    const paid = await cli('wallet', 'pay', inv.bolt11, '--json');
    assert.deepEqual([paid.paid, paid.amount_sats, paid.state], [true, 5, 'PAID']);
    const cost = 5 + paid.fee_sats;
    assert.equal(paid.balance_sats, 200 - cost);
    const slow = await admin(world.mint, 'POST', '/_admin/invoice', { amount: 6 });
    await admin(world.mint, 'POST', '/_admin/melt-outcome', { bolt11: slow.bolt11, outcome: 'PENDING' });
    const pending = await larkpost(['wallet', 'pay', slow.bolt11, '--json'], env);
    assert.equal(pending.code, 1, pending.stderr);
    const open = JSON.parse(pending.stdout);
    assert.deepEqual([open.paid, open.state], [false, 'PENDING']);
    assert.match(pending.stderr, /pending/);

    // Limits: shown, changed under the lock into the file, and then the
    // server's automatic payment of a send is refused with the advice that
    // names this command.
    assert.equal(await cli('wallet', 'limits'), 'limits: 100 sats per payment, 1000 sats per 24 hours\n');
    assert.deepEqual(await cli('wallet', 'limits', '--per-payment', '10', '--json'), { per_payment_sats: 10, per_day_sats: 1000 });
    assert.deepEqual(readWallet(agent.walletFile).limits, { per_payment_sats: 10, per_day_sats: 1000 });
    assert.equal(await cli('wallet', 'limits', '--per-day=500'), 'limits: 10 sats per payment, 500 sats per 24 hours\n');
    assert.deepEqual(readWallet(agent.walletFile).limits, { per_payment_sats: 10, per_day_sats: 500 });
    const send = await agent.call('send_email', { to: ['someone@elsewhere.example'], subject: 'Hi', text: 'first contact' });
    assert.equal(send.isError, true);
    const note = send.content.map((c) => c.text).join('\n');
    assert.match(note, /built-in wallet could not pay: payment of \d+ sats exceeds the per-payment limit of 10 sats/);
    assert.ok(note.includes(LIMIT_ADVICE), note);
    assert.equal((await cli('wallet', 'balance', '--json')).balance_sats, holdings(readWallet(agent.walletFile)).balance);

    const history = await cli('wallet', 'history', '--json');
    assert.deepEqual(history.spends.map((s) => s.sats), [cost]);
    assert.ok(Math.abs(history.spends[0].at - Date.now() / 1000) < 600, JSON.stringify(history));
    assert.equal(history.spent_last_24h_sats, cost);
    assert.deepEqual(history.limits, { per_payment_sats: 10, per_day_sats: 500 });
    assert.deepEqual(history.pending.map((p) => [p.mint, p.melt_quote]), [[world.mint.url, open.melt_quote]]);
    assert.equal(history.pending[0].sats, holdings(readWallet(agent.walletFile)).pendingSats);
    const text = await cli('wallet', 'history');
    assert.ok(text.startsWith(`spent in the last 24 hours: ${cost} sats of 500 sats\n`), text);
    assert.ok(text.includes(`pending: ${history.pending[0].sats} sats, melt quote ${open.melt_quote}\n`), text);

    // Restore after the file is lost: the spendable ecash comes back from
    // the key alone, and collecting again does not count it twice.
    const held = holdings(readWallet(agent.walletFile)).balance;
    rmSync(agent.walletFile);
    const restore = await larkpost(['wallet', 'restore', '--json'], env);
    assert.equal(restore.code, 0, restore.stderr);
    assert.match(restore.stderr, /^created .* with the default limits \(larkpost wallet limits changes them\)\nrestoring from the key: scanning /);
    const restored = JSON.parse(restore.stdout);
    assert.deepEqual([restored.restored_sats, restored.balance_sats], [held, held]);
    assert.ok(restored.keysets_scanned >= 1, restore.stdout);
    assert.equal(restored.unspent_proofs, holdings(readWallet(agent.walletFile)).spendable.length);
    assert.equal(holdings(readWallet(agent.walletFile)).balance, held);
    assert.equal((await cli('wallet', 'balance', '--json')).balance_sats, held);
    // Again over the restored file: the same proofs are found, nothing is new.
    const again = await cli('wallet', 'restore', '--json');
    assert.deepEqual([again.restored_sats, again.unspent_proofs, again.balance_sats], [0, restored.unspent_proofs, held]);
  });
});
