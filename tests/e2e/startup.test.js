// Start-up as a host sees it: version flag, key creation, fatal errors, raw
// protocol robustness and the end of input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nip19 } from 'nostr-tools';
import { startHostileService } from '../testkit/hostile_service.js';
import { BINARY, connect, envFor, initialize, rawProcess, run, tempHome } from './lib.js';

const NSEC = 'nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp';
const noKey = (p) => `no key: set LARKPOST_NSEC or write an nsec to ${p} (larkpost keygen -o ${p})\n`;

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
  assert.equal(r.stderr, `no key: set LARKPOST_NSEC or write an nsec to ${unreadable} (larkpost keygen -o ${unreadable})\n`);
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

test('closed standard descriptors', async (t) => {
  const env = envFor(tempHome(t), { LARKPOST_NSEC: NSEC });
  // Standard input closed is input that has ended: the server stops at once
  // instead of reading from whatever file took descriptor 0.
  let p = rawProcess(t, env, [], { redirect: '<&-' });
  assert.equal((await p.exited()).code, 0, p.stderr());
  assert.equal(p.stdout(), '');

  // Standard error closed: nothing to log to, but the server serves.
  p = rawProcess(t, env, [], { redirect: '2>&-' });
  p.send(initialize(1));
  assert.ok((await p.next((m) => m.id === 1)).result);
  p.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
  assert.deepEqual((await p.next((m) => m.id === 2)).result, {});
  p.child.stdin.end();
  assert.equal((await p.exited()).code, 0);

  // Standard output closed: there is no channel for the protocol.
  p = rawProcess(t, env, [], { redirect: '>&-' });
  assert.equal((await p.exited()).code, 1);
  assert.match(p.stderr(), /standard output/);
});

test('the running server cannot be dumped', async (t) => {
  // /proc/PID of a process that is not dumpable belongs to root. That tells
  // nothing when root runs the server, so root runs it as nobody.
  const uid = process.getuid() === 0 ? 65534 : process.getuid();
  let as = {};
  if (uid !== process.getuid()) {
    // A copy that nobody can reach, wherever the checkout lives.
    const dir = mkdtempSync(join(tmpdir(), 'larkpost-nobody-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    chmodSync(dir, 0o755);
    const binary = join(dir, 'larkpost-mcp');
    copyFileSync(BINARY, binary);
    chmodSync(binary, 0o755);
    as = { uid, gid: 65534, binary };
  }
  const p = rawProcess(t, envFor(tempHome(t), { LARKPOST_NSEC: NSEC }), [], as);
  p.send(initialize(1));
  await p.next((m) => m.id === 1 && m.result);
  const status = `/proc/${p.child.pid}/status`;
  assert.equal(Number(readFileSync(status, 'utf8').match(/^Uid:\s+(\d+)/m)[1]), uid);
  assert.equal(statSync(status).uid, 0, 'the process is dumpable');
  p.child.stdin.end();
  assert.equal((await p.exited()).code, 0);
});

test('only a small regular key file is read', async (t) => {
  const home = tempHome(t);
  const fifo = join(home, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const full = join(home, 'full');
  writeFileSync(full, NSEC + '\n'.repeat(4096 - NSEC.length));
  const link = join(home, 'link');
  symlinkSync(full, link);
  const over = join(home, 'over');
  writeFileSync(over, NSEC + '\n'.repeat(4097 - NSEC.length));
  const cases = [
    [fifo, 1, noKey(fifo)], // no writer: start-up would wait for ever
    ['/dev/zero', 1, noKey('/dev/zero')], // endless
    [full, 0, ''],
    [link, 0, ''],
    [over, 1, `key file ${over} is larger than 4096 bytes; it should hold only the key\n`],
  ];
  for (const [path, code, stderr] of cases) {
    const r = await run([], envFor(home, { LARKPOST_KEY_FILE: path }));
    assert.equal(r.code, code, path);
    assert.equal(r.stderr, stderr, path);
    assert.equal(r.stdout, '');
  }
  assert.ok(statSync(fifo).isFIFO());
});

test('the preferred mailbox name is trimmed and lower-cased in any script', async (t) => {
  const cases = [
    [' Alice ', 'alice'],
    ['ÄLICE', 'älice'],
    ['\u00a0ΣΟΦΊΑ\u3000', 'σοφία'],
    ['ПЁТР\t', 'пётр'],
    ['İSTANBUL', 'istanbul'],
    ['\u2003', ''],
  ];
  for (const [given, want] of cases) {
    const svc = await startHostileService();
    t.after(() => svc.close());
    const { client } = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url, LARKPOST_NAME: given }));
    const r = await client.callTool({ name: 'whoami', arguments: {} });
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.equal(svc.mailbox.name, want, JSON.stringify(given));
  }
});
