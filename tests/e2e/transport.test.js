// The way to the mail service under hostile input: ids that would leave
// their path segment, answers far larger than any real one, and many waits
// cancelled at once. Each runs the real binary through the official client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { startMailService } from '../../sandbox/mail/server.js';
import { startHostileService } from '../testkit/hostile_service.js';
import { admin, connect, envFor, tempHome, waitUntil } from './lib.js';

const call = (client, name, args = {}, options) => client.callTool({ name, arguments: args }, undefined, options);
const textOf = (r) => r.content.map((c) => c.text).join('\n');

// Figures of the server process, from /proc.
const peakRSSKiB = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const openFds = (pid) => readdirSync(`/proc/${pid}/fd`).length;

test('message and invoice ids stay in their path segment; what arrives is what was signed', async (t) => {
  const svc = await startMailService({ createPow: 1, sealed: false });
  t.after(() => svc.close());
  const { client } = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }));
  assert.equal((await call(client, 'whoami')).isError, undefined);

  const refused = ['.', '..', ''];
  const sent = [
    ['%2e%2e', '%252e%252e'],
    ['a/b', 'a%2Fb'],
    ['../mailbox', '..%2Fmailbox'],
    ['?x=1', '%3Fx=1'],
    ['#f', '%23f'],
    ['a\r\nX-Injected: 1', 'a%0D%0AX-Injected:%201'],
  ];
  const tools = [
    ['read_email', 'GET', '/v1/messages/', /^larkpost: 404 message not found$/],
    ['delete_email', 'DELETE', '/v1/messages/', /^larkpost: 404 message not found$/],
    ['invoice_status', 'GET', '/v1/invoices/', /^larkpost: 404 invoice not found$/],
  ];
  for (const [tool, method, prefix, notFound] of tools) {
    for (const id of refused) {
      await admin(svc, 'POST', '/_admin/reset-requests');
      const r = await call(client, tool, { id });
      assert.equal(r.isError, true, `${tool} ${JSON.stringify(id)}`);
      assert.match(textOf(r), new RegExp(`^invalid (message|invoice) id ${JSON.stringify(id).replace(/\./g, '\\.')}: `));
      assert.deepEqual((await admin(svc, 'GET', '/_admin/requests')).requests, [], `${tool} ${JSON.stringify(id)} sent nothing`);
    }
    for (const [id, segment] of sent) {
      await admin(svc, 'POST', '/_admin/reset-requests');
      const r = await call(client, tool, { id });
      const what = `${tool} ${JSON.stringify(id)}`;
      // A 404 from the handler: the signature, "u" tag included, was accepted.
      assert.equal(r.isError, true, what);
      assert.match(textOf(r), notFound, what);
      const [req, ...more] = (await admin(svc, 'GET', '/_admin/requests')).requests;
      assert.equal(more.length, 0, what);
      assert.equal(req.method, method, what);
      assert.equal(req.url, prefix + segment, what);
      assert.equal(req.auth.tags.find((tag) => tag[0] === 'u')[1], req.full_url, what);
    }
  }
});

test('oversized answers end in a short error, without the server swallowing them', async (t) => {
  const svc = await startHostileService();
  t.after(() => svc.close());
  const { client, transport } = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }));
  const pid = transport.pid;
  // Each far beyond the 16 MiB cap; the old way read all of it, several times over.
  const huge = 256 << 20;
  const mib = 1 << 20;

  // Before the mailbox exists: the discovery document.
  svc.route('GET /.well-known/larkpost', { bytes: huge, times: 1 });
  const discovery = await call(client, 'whoami');
  assert.equal(discovery.isError, true);
  assert.match(textOf(discovery), /\/\.well-known\/larkpost: answer larger than 16777216 bytes$/);
  assert.equal((await call(client, 'whoami')).isError, undefined);

  const cases = [
    // A list: a success over the cap is an error.
    [{ bytes: huge }, /^GET .*\/v1\/messages\?limit=20: answer larger than 16777216 bytes$/],
    // A refusal over the cap keeps its status, quoting a few KiB of it.
    [{ status: 500, bytes: huge }, /^larkpost: 500 \{"error":"x{4086}\.\.\. \[16773120 more bytes cut\]$/],
    // A refusal within the cap is quoted in part, its "error" member as well.
    [{ status: 503, body: { error: 'y'.repeat(mib) } }, new RegExp(`^larkpost: 503 y{4096}\\.\\.\\. \\[${mib - 4096} more bytes cut\\]$`)],
  ];
  for (const [route, want] of cases) {
    svc.clearRoutes();
    svc.route('GET /v1/messages', route);
    const r = await call(client, 'list_emails');
    assert.equal(r.isError, true, JSON.stringify(route.status));
    assert.match(textOf(r), want);
    assert.ok(textOf(r).length < 4200);
  }
  // The peak covers every answer above; the cap and a copy or two of it fit
  // far below this, the answers themselves far above.
  const peakKiB = peakRSSKiB(pid);
  assert.ok(peakKiB < 128 * 1024, `peak RSS ${peakKiB} KiB`);
});

test('cancelled waits give back their connections and descriptors', async (t) => {
  const svc = await startHostileService();
  t.after(() => svc.close());
  const { client, transport } = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }));
  const pid = transport.pid;
  assert.equal((await call(client, 'whoami')).isError, undefined);
  const fdsBefore = openFds(pid);

  // Just under the server's cap of 64 tool calls in flight, so every wait holds a poll.
  const waits = 60;
  const abort = new AbortController();
  const pending = [];
  for (let i = 0; i < waits; i++) {
    pending.push(call(client, 'wait_for_email', { after: 'beginning', timeout_seconds: 600 }, { signal: abort.signal, timeout: 600000 })
      .then(() => 'answered', () => 'cancelled'));
  }
  await waitUntil(() => svc.openSockets >= waits, `${waits} held polls`, 60000);
  abort.abort();
  assert.deepEqual(new Set(await Promise.all(pending)), new Set(['cancelled']));

  // The polls end on the service's side and in the server process alike; a
  // handful of idle connections may stay for reuse.
  await waitUntil(() => svc.openSockets <= 8, 'the polls to be closed', 30000);
  await waitUntil(() => openFds(pid) <= fdsBefore + 8, `descriptors back near ${fdsBefore} (now ${openFds(pid)})`, 30000);

  // The server still answers.
  const id = svc.addMessage({ subject: 'after', from: 'a@b.test' });
  const r = await call(client, 'read_email', { id });
  assert.equal(r.isError, undefined, textOf(r));
});
