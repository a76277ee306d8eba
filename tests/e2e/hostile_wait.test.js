// Waiting for mail and creating the mailbox against a service that misbehaves:
// more new mail than one page, a long poll that answers at once, a proof of
// work nobody can pay, a mailbox request that takes its time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHostileService } from '../testkit/hostile_service.js';
import { connect, envFor, tempHome, waitUntil } from './lib.js';

const call = (client, name, args = {}, options) => client.callTool({ name, arguments: args }, undefined, options);
const json = (r) => JSON.parse(r.content[0].text.split('\n\n')[0]);
const TIMEOUT_ADVICE =
  "no matching email arrived before the timeout; it may still come. Call again with the same 'after' cursor to keep waiting";

async function setup(t, options = {}) {
  const svc = await startHostileService(options);
  t.after(() => svc.close());
  const conn = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }));
  return { svc, ...conn };
}

const lists = (svc) => svc.requests.filter((r) => r.method === 'GET' && r.path === '/v1/messages');

test('a code mail followed by more mail than one page', async (t) => {
  const cases = [
    // Beyond the service's default page of 50, within its largest of 500.
    { newer: 55, found: true },
    { newer: 499, found: true },
    // The newest 500 hold no code: the code mail cannot be reached, and the
    // answer says so at once instead of advising the same cursor again.
    { newer: 500, found: false },
  ];
  for (const c of cases) {
    await t.test(`${c.newer} newer mails`, async (t) => {
      const { svc, client } = await setup(t);
      const alias = json(await call(client, 'create_alias'));
      const codeId = svc.addMessage({ from: 'Site <no-reply@site.example>', subject: 'Your code', codes: ['424242'] });
      let newest = '';
      for (let i = 0; i < c.newer; i++) newest = svc.addMessage({ from: 'news@other.example', subject: `news ${i}` });

      const listsBefore = lists(svc).length;
      const started = Date.now();
      const r = await call(client, 'wait_for_code', { after: alias.cursor, timeout_seconds: 3 });
      if (c.found) {
        assert.equal(r.isError, undefined, r.content[0].text);
        assert.equal(json(r).code, '424242');
        assert.equal(json(r).message_id, codeId);
        return;
      }
      assert.equal(r.isError, true);
      const text = r.content[0].text;
      assert.notEqual(text, TIMEOUT_ADVICE);
      assert.match(text, /500 messages newer than the cursor/);
      assert.ok(text.includes(`'after' = "${newest}"`), text);
      assert.equal(lists(svc).length - listsBefore, 1, 'one list request, then the answer');
      assert.ok(Date.now() - started < 3000, 'answered before the time was up');
    });
  }
});

test('a service that ignores "wait" is polled at a steady pace, with sparse progress', async (t) => {
  const { svc, client } = await setup(t, { ignoreWait: true });
  await call(client, 'whoami');
  const before = lists(svc).length;
  const progress = [];
  const r = await call(client, 'wait_for_email', { after: 'beginning', timeout_seconds: 4 },
    { onprogress: (p) => progress.push(p) });
  assert.equal(r.isError, true);
  assert.equal(r.content[0].text, TIMEOUT_ADVICE);

  // Back to back this was thousands of requests and notifications in 4 s.
  const polls = lists(svc).length - before;
  assert.ok(polls >= 1 && polls <= 6, `${polls} polls`);
  assert.ok(progress.length >= 1 && progress.length <= 3, JSON.stringify(progress));
  assert.equal(progress[0].total, 4);
  assert.ok(progress[0].progress < 4, 'the first notice comes at the start');
  for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress);
});

test('a proof of work above the ceiling is refused at once', async (t) => {
  const { svc, client } = await setup(t, { createPow: 60 });
  const r = await call(client, 'whoami', {}, { timeout: 30000 });
  assert.equal(r.isError, true);
  assert.match(r.content[0].text, /difficulty 60/);
  assert.equal(svc.requests.filter((x) => x.method === 'POST' && x.path === '/v1/mailbox').length, 0);
  // Nothing is cached: with a sane service the next call goes through.
  svc.set({ createPow: 0 });
  const who = await call(client, 'whoami');
  assert.equal(who.isError, undefined, who.content[0].text);
});

// One search at the ceiling, from a new key. 'lucky' when it found a nonce
// before its first notice: the ceiling is about two minutes of work on two
// cores on average, yet one search in twenty or so ends within the first
// notice's five seconds, and such a round shows nothing.
async function longSearch(t) {
  const { svc, client } = await setup(t, { createPow: 34 });
  const controller = new AbortController();
  const progress = [];
  let settled = null;
  const mining = call(client, 'whoami', {}, {
    signal: controller.signal, onprogress: (p) => progress.push(p), timeout: 120000,
  });
  mining.then((r) => { settled = { r }; }, (e) => { settled = { e }; });
  await waitUntil(() => svc.requests.some((x) => x.path === '/.well-known/larkpost'), 'the search to start', 30000);
  // A tool that does not need the mailbox answers meanwhile.
  const read = await call(client, 'read_email', { id: 'm1' });
  assert.equal(read.isError, true);
  assert.match(read.content[0].text, /larkpost: 404/);
  await waitUntil(() => progress.length >= 1 || settled, 'a progress notification from the search', 30000);
  const creations = () => svc.requests.filter((x) => x.method === 'POST' && x.path === '/v1/mailbox').length;
  if (progress.length === 0) {
    // Over before its first notice: only a nonce found is an excuse.
    assert.equal(settled.e, undefined, String(settled.e));
    assert.equal(settled.r.isError, undefined, settled.r.content[0].text);
    assert.equal(creations(), 1);
    return 'lucky';
  }

  controller.abort();
  await assert.rejects(mining);
  // The search ended and let go of the mailbox: a call that needs it goes
  // through once the service asks for no work.
  svc.set({ createPow: 0 });
  const who = await call(client, 'whoami', {}, { timeout: 30000 });
  assert.equal(who.isError, undefined, who.content[0].text);
  assert.equal(creations(), 1);
  return 'shown';
}

test('a long proof-of-work search reports progress, leaves other tools free and stops when cancelled', async (t) => {
  // Five lucky searches in a row: about one run in seven million.
  for (let round = 1; round <= 5; round++) {
    if ((await longSearch(t)) === 'shown') return;
  }
  assert.fail('five searches at the ceiling each found a nonce before their first notice');
});

test('calls that queue behind a failing mailbox request share its outcome', async (t) => {
  const { svc, client } = await setup(t);
  svc.route('GET /v1/mailbox', { delayMs: 3000, status: 503, body: { error: 'down for maintenance' }, times: 3 });
  const answers = await Promise.all([1, 2, 3].map(() => call(client, 'list_emails')));
  for (const r of answers) {
    assert.equal(r.isError, true);
    assert.equal(r.content[0].text, 'larkpost: 503 down for maintenance');
  }
  // One attempt, not one per caller, each a request time-out after the last.
  assert.equal(svc.requests.filter((x) => x.method === 'GET' && x.path === '/v1/mailbox').length, 1);
});
