// The stateless protocol revision (2026-07-28) beside the session ones, on
// one standard input: the official v2 TypeScript client in each of its
// negotiation modes, and raw lines for the probe and a request without
// initialize.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { startMailService } from '../../sandbox/mail/server.js';
import { BINARY, admin, envFor, initialize, rawProcess, tempHome, waitUntil } from './lib.js';

const MODERN = '2026-07-28';
const NSEC = 'nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp';
const INSTRUCTIONS_START = 'Your own email mailbox, owned by your Nostr key; no signup.';
const META = {
  'io.modelcontextprotocol/protocolVersion': MODERN,
  'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '1' },
  'io.modelcontextprotocol/clientCapabilities': {},
};

async function connectV2(t, env, mode) {
  const transport = new StdioClientTransport({ command: BINARY, args: [], env, stderr: 'pipe' });
  const client = new Client({ name: 'e2e-v2', version: '1.0.0' }, { versionNegotiation: { mode } });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

const MODES = [
  { name: 'auto', mode: 'auto', era: 'modern', version: MODERN },
  { name: 'modern (pinned)', mode: { pin: MODERN }, era: 'modern', version: MODERN },
  // The session revisions stay as they were for a client that asks for them.
  { name: 'legacy', mode: 'legacy', era: 'legacy', version: '2025-11-25' },
];

for (const m of MODES) {
  test(`official v2 client, ${m.name} mode: list, call, progress and cancel`, async (t) => {
    const svc = await startMailService({ createPow: 8 });
    t.after(() => svc.close());
    const client = await connectV2(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }), m.mode);
    assert.equal(client.getProtocolEra(), m.era);
    assert.equal(client.getNegotiatedProtocolVersion(), m.version);
    assert.equal(client.getServerVersion()?.name, 'larkpost');
    assert.ok(client.getInstructions()?.startsWith(INSTRUCTIONS_START), client.getInstructions());
    if (m.era === 'modern') assert.deepEqual(client.getDiscoverResult().supportedVersions, [MODERN]);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 16);
    assert.deepEqual(tools.map((x) => x.name), [...tools.map((x) => x.name)].sort());

    const who = await client.callTool({ name: 'whoami', arguments: {} });
    assert.equal(who.isError, undefined, who.content[0].text);
    assert.match(JSON.parse(who.content[0].text).npub, /^npub1/);
    const bad = await client.callTool({ name: 'read_email', arguments: {} });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /^validating "arguments": /);

    const controller = new AbortController();
    const progress = [];
    const waiting = client.callTool({ name: 'wait_for_email', arguments: { timeout_seconds: 60 } }, {
      signal: controller.signal, onprogress: (p) => progress.push(p), timeout: 120000,
    });
    await waitUntil(async () => (await admin(svc, 'GET', '/_admin/polls')).open === 1, 'the wait to reach its long poll');
    await waitUntil(() => progress.length >= 1, 'a progress notification for the wait');
    assert.equal(progress[0].total, 60);
    controller.abort();
    await assert.rejects(waiting);
    await waitUntil(async () => (await admin(svc, 'GET', '/_admin/polls')).open === 0, 'the long poll to be closed');
    // Still serving after the cancellation.
    assert.equal((await client.listTools()).tools.length, 16);
  });
}

test('raw lines: server/discover and stateless requests without initialize', async (t) => {
  const p = rawProcess(t, envFor(tempHome(t), { LARKPOST_NSEC: NSEC }));
  p.send({ jsonrpc: '2.0', id: 'd', method: 'server/discover', params: { _meta: META } });
  const d = await p.next((m) => m.id === 'd');
  assert.deepEqual(d.result.supportedVersions, [MODERN]);
  assert.equal(d.result.resultType, 'complete');
  assert.deepEqual(d.result.capabilities, { tools: {} });
  assert.ok(d.result.instructions.startsWith(INSTRUCTIONS_START));
  assert.deepEqual(d.result._meta['io.modelcontextprotocol/serverInfo'],
    { name: 'larkpost', title: 'larkpost: email for agents', version: '0.2.1' });

  p.send({ jsonrpc: '2.0', id: 'l', method: 'tools/list', params: { _meta: META } });
  const l = await p.next((m) => m.id === 'l');
  assert.equal(l.result.tools.length, 16);
  assert.equal(l.result.resultType, 'complete');
  assert.equal(typeof l.result.ttlMs, 'number');

  // No service behind the test URL: a clean error-flagged result.
  p.send({ jsonrpc: '2.0', id: 'c', method: 'tools/call', params: { name: 'whoami', arguments: {}, _meta: META } });
  const c = await p.next((m) => m.id === 'c', 30000);
  assert.equal(c.result.isError, true);
  assert.equal(c.result.resultType, 'complete');

  p.send({ jsonrpc: '2.0', id: 'v', method: 'tools/list', params: { _meta: { ...META, 'io.modelcontextprotocol/protocolVersion': '2030-01-01' } } });
  const v = await p.next((m) => m.id === 'v');
  assert.equal(v.error.code, -32022);
  assert.deepEqual(v.error.data, { supported: [MODERN], requested: '2030-01-01' });

  // The session revisions still need initialize, and still work after all that.
  p.send({ jsonrpc: '2.0', id: 'early', method: 'tools/list' });
  assert.equal((await p.next((m) => m.id === 'early')).error.code, -32600);
  p.send(initialize(1));
  assert.equal((await p.next((m) => m.id === 1)).result.protocolVersion, '2025-11-25');
  p.send({ jsonrpc: '2.0', id: 'after', method: 'tools/list' });
  const after = await p.next((m) => m.id === 'after');
  assert.equal(after.result.tools.length, 16);
  assert.equal(after.result.resultType, undefined);
  p.child.stdin.end();
  assert.equal((await p.exited()).code, 0);
});
