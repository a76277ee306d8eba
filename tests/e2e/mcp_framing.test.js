// The stdin framing seen from outside: lines the reader must survive, and
// JSON-RPC batches, written as raw protocol lines to the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tempHome, envFor, rawProcess, initialize, waitUntil } from './lib.js';
import { startHostileService } from '../testkit/hostile_service.js';

const NSEC = 'nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp';

function start(t) {
  return rawProcess(t, envFor(tempHome(t), { LARKPOST_NSEC: NSEC }));
}

async function session(t, version) {
  const p = start(t);
  p.send(initialize(0, version));
  const init = await p.next((m) => m.id === 0);
  assert.equal(init.result.protocolVersion, version);
  p.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  return p;
}

test('deeply nested lines are parse errors and the reader goes on', async (t) => {
  const p = await session(t, '2025-11-25');
  const cases = [
    '['.repeat(60000),
    '{"a":'.repeat(60000),
    `{"jsonrpc":"2.0","id":"deep","method":"tools/call","params":{"name":"whoami","arguments":{"x":${'['.repeat(100000)}${']'.repeat(100000)}}}}`,
  ];
  let ping = 100;
  for (const line of cases) {
    p.send(line);
    p.send({ jsonrpc: '2.0', id: ++ping, method: 'ping' });
    assert.deepEqual((await p.next((m) => m.id === ping)).result, {});
  }
  const errors = p.lines().map((l) => JSON.parse(l)).filter((m) => m.error);
  assert.equal(errors.length, cases.length, JSON.stringify(errors));
  for (const e of errors) {
    assert.equal(e.error.code, -32700);
    assert.equal(e.id, null);
  }
  assert.equal(p.child.exitCode, null, 'the process must still run');
  p.child.stdin.end();
  assert.equal((await p.exited()).code, 0);
});

test('tool calls beyond the cap are refused at once, and accepted again once one ends', async (t) => {
  const svc = await startHostileService();
  t.after(() => svc.close());
  // Every call blocks in its first request to the service, holding its thread.
  svc.route('GET /v1/mailbox', { hang: true });
  const p = rawProcess(t, envFor(tempHome(t), { LARKPOST_NSEC: NSEC, LARKPOST_URL: svc.url }));
  p.send(initialize(0));
  await p.next((m) => m.id === 0);
  p.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const CAP = 64;
  // The reader starts calls in the order it reads them: the first CAP are
  // all running when the next one is read.
  for (let id = 1; id <= CAP + 1; id++) {
    p.send({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'whoami', arguments: {} } });
  }
  const busy = await p.next((m) => m.id === CAP + 1);
  assert.equal(busy.error?.code, -32000, JSON.stringify(busy));
  assert.match(busy.error.message, /server busy: 64 tool calls are running/);
  p.send({ jsonrpc: '2.0', id: 'ping', method: 'ping' });
  assert.deepEqual((await p.next((m) => m.id === 'ping')).result, {});

  // Cancelling one frees its place once its thread has ended.
  p.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } });
  let id = 1000;
  await waitUntil(async () => {
    const call = `call-${++id}`;
    p.send({ jsonrpc: '2.0', id: call, method: 'tools/call', params: { name: 'whoami', arguments: {} } });
    // The reader answers in order: a refusal would be written before this.
    p.send({ jsonrpc: '2.0', id: `ping-${id}`, method: 'ping' });
    await p.next((m) => m.id === `ping-${id}`);
    // No answer yet: accepted, and hanging like the others.
    return !p.lines().some((l) => JSON.parse(l).id === call);
  }, 'a freed place for a new call', 20000);
  assert.equal(p.child.exitCode, null);
  p.child.stdin.end();
  assert.equal((await p.exited(30000)).code, 0);
});

test('batches are answered with one array under 2025-03-26 and refused under later revisions', async (t) => {
  const batch = [
    { jsonrpc: '2.0', id: 'p', method: 'ping' },
    { jsonrpc: '2.0', id: 'l', method: 'tools/list' },
    // No service behind the default test URL: a clean error-flagged result.
    { jsonrpc: '2.0', id: 'w', method: 'tools/call', params: { name: 'whoami', arguments: {} } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
  ];
  const old = await session(t, '2025-03-26');
  old.send(batch);
  const answer = await old.next((m) => Array.isArray(m), 30000);
  const byId = Object.fromEntries(answer.map((m) => [m.id, m]));
  assert.deepEqual(Object.keys(byId).sort(), ['l', 'p', 'w']);
  assert.deepEqual(byId.p.result, {});
  assert.equal(byId.l.result.tools.length, 16);
  assert.equal(byId.w.result.isError, true, JSON.stringify(byId.w));
  old.send('[]');
  const empty = await old.next((m) => m.error && m.id === null);
  assert.equal(empty.error.code, -32600);

  const newer = await session(t, '2025-11-25');
  newer.send(batch);
  const refused = await newer.next((m) => m.error && m.id === null);
  assert.equal(refused.error.code, -32600);
  newer.send({ jsonrpc: '2.0', id: 'after', method: 'ping' });
  await newer.next((m) => m.id === 'after');
  assert.ok(!newer.lines().some((l) => Array.isArray(JSON.parse(l))), 'no batch answer under 2025-11-25');
  for (const p of [old, newer]) {
    p.child.stdin.end();
    assert.equal((await p.exited()).code, 0);
  }
});
