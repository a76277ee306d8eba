// The stdin framing seen from outside: lines the reader must survive, and
// JSON-RPC batches, written as raw protocol lines to the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tempHome, envFor, rawProcess, initialize } from './lib.js';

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
