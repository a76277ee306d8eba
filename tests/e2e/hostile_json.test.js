// Damaged or hostile JSON from the mail service and on standard input: one
// bad message must not break the mailbox, and no nesting may bring the
// server down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect, envFor, initialize, rawProcess, tempHome, waitUntil } from './lib.js';
import { startHostileService } from '../testkit/hostile_service.js';

const R = '\ufffd';
const call = (client, name, args = {}) => client.callTool({ name, arguments: args });

// The JSON of a tool's answer (a note, if any, follows a blank line).
function answer(r, what) {
  assert.ok(!r.isError, `${what}: ${r.content[0].text.slice(0, 300)}`);
  return JSON.parse(r.content[0].text.split('\n\n')[0]);
}

// Text the service may send between the quotes of a JSON string, and what the
// agent must see instead.
const HOSTILE = [
  { name: 'lone high surrogate escape', raw: Buffer.from('\\ud800'), want: R },
  { name: 'lone low surrogate escape', raw: Buffer.from('\\udc00'), want: R },
  { name: 'raw 0xff', raw: Buffer.from([0xff]), want: R },
  { name: 'truncated sequence', raw: Buffer.from([0xe2, 0x82]), want: R },
  { name: 'overlong encoding', raw: Buffer.from([0xc0, 0xaf]), want: R + R },
  { name: 'encoded surrogate', raw: Buffer.from([0xed, 0xa0, 0x80]), want: R + R + R },
];
const FIELDS = ['from', 'subject', 'code', 'warning', 'text'];

async function start(t) {
  const svc = await startHostileService();
  t.after(() => svc.close());
  const { client } = await connect(t, envFor(tempHome(t), { LARKPOST_URL: svc.url }));
  answer(await call(client, 'whoami'), 'whoami'); // creates the mailbox, which sealing needs
  return { svc, client };
}

test('damaged text in any field, sealed or not, reads as U+FFFD through every tool', async (t) => {
  const { svc, client } = await start(t);
  const added = []; // { id, want: { from, subject, code, warning, text }, label }
  for (const sealed of [false, true]) {
    for (const h of HOSTILE) {
      for (const field of FIELDS) {
        const n = added.length;
        const damaged = (s) => Buffer.concat([Buffer.from(s), h.raw, Buffer.from('!')]);
        const want = {
          from: `Sender ${n} <s${n}@site.test>`, subject: `Subject ${n}`, code: String(100000 + n),
          warning: `warning ${n}`, text: `text ${n}`,
        };
        const plain = { from: want.from, subject: want.subject, codes: [want.code, '999999'], warnings: [want.warning], text: want.text };
        const raw = {};
        if (field === 'code') raw.codes = [damaged(want.code), Buffer.from('999999')];
        else if (field === 'warning') raw.warnings = [damaged(want.warning)];
        else raw[field] = damaged(want[field]);
        want[field] = `${want[field]}${h.want}!`;
        const label = `${h.name} in ${field}${sealed ? ', sealed' : ''}`;
        const id = svc.addMessage(plain, { sealed, raw });
        const after = added.length ? added[added.length - 1].id : 'beginning';
        added.push({ id, want, label });

        // create_alias starts its cursor at the newest message: this one.
        const alias = answer(await call(client, 'create_alias', { allow_from: 'site.test' }), `create_alias, ${label}`);
        assert.equal(alias.cursor, id, label);

        const full = answer(await call(client, 'read_email', { id }), `read_email, ${label}`);
        const waited = answer(await call(client, 'wait_for_email', { after, timeout_seconds: 30 }), `wait_for_email, ${label}`);
        for (const m of [full, waited]) {
          assert.equal(m.id, id, label);
          assert.deepEqual(
            { from: m.from, subject: m.subject, code: m.codes[0], warning: m.warnings[0], text: m.text },
            want, label);
          assert.deepEqual(m.codes.slice(1), ['999999'], label);
        }
        const code = answer(await call(client, 'wait_for_code', { after, timeout_seconds: 30 }), `wait_for_code, ${label}`);
        assert.deepEqual(
          { id: code.message_id, from: code.from, subject: code.subject, code: code.code, others: code.other_codes, warnings: code.warnings },
          { id, from: want.from, subject: want.subject, code: want.code, others: ['999999'], warnings: [want.warning] },
          label);
      }
    }
  }
  // The whole mailbox lists, every message with its own fields.
  const list = answer(await call(client, 'list_emails', { limit: 500 }), 'list_emails');
  assert.equal(list.messages.length, added.length);
  const byId = new Map(list.messages.map((m) => [m.id, m]));
  for (const { id, want, label } of added) {
    const m = byId.get(id);
    assert.ok(m, `${label}: missing from the list`);
    assert.deepEqual({ from: m.from, subject: m.subject, code: m.codes[0], warning: m.warnings[0] },
      { from: want.from, subject: want.subject, code: want.code, warning: want.warning }, label);
  }
});

test('deep nesting in a service answer is a clear error and the server keeps serving', async (t) => {
  const { svc, client } = await start(t);
  const id = svc.addMessage({ from: 'a@site.test', subject: 'still here', codes: ['123456'] });
  const cases = [
    { tool: 'list_emails', args: {}, route: 'GET /v1/messages', status: 200 },
    { tool: 'read_email', args: { id }, route: 'GET /v1/messages/', status: 200 },
    { tool: 'create_alias', args: {}, route: 'POST /v1/aliases', status: 200 },
    { tool: 'wait_for_code', args: { after: 'beginning', timeout_seconds: 30 }, route: 'GET /v1/messages/', status: 200 },
    { tool: 'list_emails', args: {}, route: 'GET /v1/messages', status: 500 },
  ];
  for (const c of cases) {
    const what = `${c.tool} with ${c.route} answering ${c.status}`;
    svc.route(c.route, { status: c.status, depth: 60000, times: 1 });
    const r = await call(client, c.tool, c.args);
    assert.equal(r.isError, true, what);
    if (c.status < 300) assert.match(r.content[0].text, /nesting deeper than 1000/, what);
    else assert.match(r.content[0].text, /^larkpost: 500 \[\[\[/, what);
    // The same server, the same mailbox, still answering.
    const list = answer(await call(client, 'list_emails'), `list_emails after ${what}`);
    assert.deepEqual(list.messages.map((m) => m.subject), ['still here'], what);
  }
});

test('deep nesting on standard input is a parse error and the reader carries on', async (t) => {
  const p = rawProcess(t, envFor(tempHome(t)));
  p.send(initialize(0));
  await p.next((m) => m.id === 0);
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const lines = [
    deep(60000),
    `{"jsonrpc":"2.0","id":${deep(60000)},"method":"ping"}`,
    `{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami","arguments":{"x":${deep(60000)}}}}`,
    `{"jsonrpc":"2.0","id":8,"method":"ping","params":${'{"a":'.repeat(60000)}1${'}'.repeat(60000)}}`,
  ];
  const parseErrors = () => p.lines().map((l) => JSON.parse(l)).filter((m) => m.error?.code === -32700);
  for (const [i, line] of lines.entries()) {
    p.send(line);
    p.send({ jsonrpc: '2.0', id: 100 + i, method: 'ping' });
    await p.next((m) => m.id === 100 + i && m.result !== undefined);
    await waitUntil(() => parseErrors().length === i + 1, `the parse error for line ${i}`);
    const errors = parseErrors();
    assert.equal(errors[i].id, null, `line ${i}`);
  }
  assert.equal(p.child.exitCode, null);
});

test('a send answer with a member of the wrong type still shows the message id and the rest', async (t) => {
  const { svc, client } = await start(t);
  const cases = [
    {
      status: 500,
      body: { message_id: 's1', from: 'agent@x.test', results: [{ to: 'a@x.test', ok: 'yes', detail: '550 no such user' }], paid_sats: 'ten' },
      want: { message_id: 's1', from: 'agent@x.test', results: [{ to: 'a@x.test', ok: false, detail: '550 no such user', tls: false }] },
    },
    {
      status: 403,
      body: { message_id: 's2', from: 7, results: 'none', payment_id: 'p2' },
      want: { message_id: 's2', from: '', results: [], payment_id: 'p2' },
    },
    {
      status: 200,
      body: { message_id: 's3', from: 'agent@x.test', results: [{ to: 'b@x.test', ok: true, tls: 'yes', queued: true }, 'junk'] },
      want: {
        message_id: 's3', from: 'agent@x.test',
        results: [{ to: 'b@x.test', ok: true, detail: '', tls: false, queued: true }, { to: '', ok: false, detail: '', tls: false }],
      },
    },
  ];
  for (const c of cases) {
    svc.route('POST /v1/send', { status: c.status, body: c.body, times: 1 });
    const r = await call(client, 'send_email', { to: ['a@x.test'], subject: 's', text: 't' });
    const what = `${c.status} ${JSON.stringify(c.body)}`;
    assert.equal(r.isError === true, c.status >= 300, what);
    assert.deepEqual(JSON.parse(r.content[0].text.split('\n\n')[0]), c.want, what);
  }
});
