// Start-up as a host sees it: version flag, key creation, fatal errors, raw
// protocol robustness and the end of input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { nip19 } from 'nostr-tools';
import { envFor, initialize, rawProcess, run, tempHome } from './lib.js';

test('version flag', async (t) => {
  const home = tempHome(t);
  for (const args of [['-v'], ['--version'], ['--version', 'extra']]) {
    const r = await run(args, envFor(home));
    assert.equal(r.code, 0);
    assert.equal(r.stdout, 'larkpost-mcp 0.2.1\n');
  }
  assert.equal(existsSync(join(home, '.config')), false, 'the version flag reads and writes no key');
  // Anything else starts the server, which then ends with its input.
  for (const args of [['-V'], ['version']]) {
    const r = await run(args, envFor(home));
    assert.equal(r.code, 0);
    assert.equal(r.stdout, '');
  }
});

test('first start creates the key file and announces the npub', async (t) => {
  const home = tempHome(t);
  const r = await run([], envFor(home));
  assert.equal(r.code, 0);
  assert.equal(r.stdout, '', 'nothing but protocol on standard output');
  const file = join(home, '.config', 'larkpost', 'nsec');
  const content = readFileSync(file, 'utf8');
  assert.match(content, /^nsec1[02-9ac-hj-np-z]+\n$/);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(join(home, '.config', 'larkpost')).mode & 0o777, 0o700);
  const sk = nip19.decode(content.trim());
  assert.equal(sk.type, 'nsec');
  const m = r.stderr.match(/^larkpost: generated a new key \((npub1[a-z0-9]+)\)\. Back it up: losing it loses the mailbox\.\n$/);
  assert.ok(m, r.stderr);

  // The next start reads the same key and says nothing.
  const again = await run([], envFor(home));
  assert.equal(again.code, 0);
  assert.equal(again.stderr, '');
  assert.equal(readFileSync(file, 'utf8'), content);
});

test('two processes starting together write exactly one key', async (t) => {
  for (let round = 0; round < 5; round++) {
    const home = tempHome(t);
    const [a, b] = await Promise.all([run([], envFor(home)), run([], envFor(home))]);
    const file = join(home, '.config', 'larkpost', 'nsec');
    const content = readFileSync(file, 'utf8');
    assert.deepEqual(readdirSync(join(home, '.config', 'larkpost')), ['nsec']);
    const announced = [a, b].filter((r) => r.stderr.includes('generated a new key'));
    assert.equal(announced.length, 1, 'exactly one process created the key');
    // The other either read the winner's key or stopped on the existing file.
    for (const r of [a, b]) {
      if (r.code !== 0) assert.match(r.stderr, /exists/i);
    }
    const npub = announced[0].stderr.match(/(npub1[a-z0-9]+)/)[1];
    const { getPublicKey } = await import('nostr-tools');
    assert.equal(nip19.npubEncode(getPublicKey(nip19.decode(content.trim()).data)), npub);
  }
});

test('fatal start-up errors', async (t) => {
  const home = tempHome(t);
  // A key file that cannot be read (a directory here) is left alone.
  const unreadable = join(home, 'keydir');
  mkdirSync(unreadable);
  let r = await run([], envFor(home, { LARKPOST_KEY_FILE: unreadable }));
  assert.equal(r.code, 1);
  assert.equal(r.stderr, `no key: set LARKPOST_NSEC or write an nsec to ${unreadable} (larkpost keygen > ${unreadable})\n`);
  assert.equal(r.stdout, '');
  assert.ok(statSync(unreadable).isDirectory());

  const cases = [
    [{ LARKPOST_NSEC: 'NSEC1abc' }, /^bad secret key: /],
    [{ LARKPOST_NSEC: 'nsec1qqqqqq' }, /^bad nsec: /],
    [{ LARKPOST_NSEC: 'zz' }, /^bad secret key: /],
  ];
  for (const [extra, want] of cases) {
    r = await run([], envFor(home, extra));
    assert.equal(r.code, 1, JSON.stringify(extra));
    assert.match(r.stderr, want);
    assert.equal(r.stderr.trim().split('\n').length, 1);
    assert.equal(r.stdout, '');
  }

  // Blanks-only LARKPOST_NSEC is unset; a key file with CR LF loads.
  const keyFile = join(home, 'crlf');
  writeFileSync(keyFile, 'nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp\r\n');
  r = await run([], envFor(home, { LARKPOST_NSEC: '  \t', LARKPOST_KEY_FILE: keyFile }));
  assert.equal(r.code, 0);
  assert.equal(r.stderr, '');
});

test('raw protocol: bad lines, early requests, unknown methods, huge lines', async (t) => {
  const home = tempHome(t);
  const p = rawProcess(t, envFor(home, { LARKPOST_NSEC: 'nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp' }));
  // Before initialize: answered at once, not left hanging.
  p.send({ jsonrpc: '2.0', id: 'early', method: 'tools/list' });
  const early = await p.next((m) => m.id === 'early');
  assert.ok(early.error, JSON.stringify(early));
  p.send('{not json');
  const parse = await p.next((m) => m.error?.code === -32700);
  assert.equal(parse.id, null);
  p.send(initialize(1));
  await p.next((m) => m.id === 1 && m.result);
  p.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  p.send({ jsonrpc: '2.0', id: 2, method: 'no/such/method' });
  assert.equal((await p.next((m) => m.id === 2)).error.code, -32601);
  // A line far beyond the limit is refused without ending the server.
  const chunk = 'x'.repeat(1 << 20);
  p.child.stdin.write('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":"');
  for (let i = 0; i < 17; i++) p.child.stdin.write(chunk);
  p.child.stdin.write('"}}\n');
  const huge = await p.next((m) => m.error && m.id === null && m.error.code !== -32700 || (m.error && /limit|long|large/i.test(m.error.message)), 30000);
  assert.ok(huge.error);
  p.send({ jsonrpc: '2.0', id: 4, method: 'ping' });
  assert.deepEqual((await p.next((m) => m.id === 4)).result, {});
  // Every line on standard output is a protocol message.
  for (const l of p.lines()) assert.equal(JSON.parse(l).jsonrpc, '2.0');
  p.child.stdin.end();
  assert.equal((await p.exited()).code, 0);
});
