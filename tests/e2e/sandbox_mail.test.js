// The sandbox mail service must refuse what the real service refuses and
// seal, hold and charge exactly as the client expects; these tests talk to it
// the way a client would, signing with nostr-tools directly.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { finalizeEvent, generateSecretKey, getEventHash, getPublicKey } from 'nostr-tools';
import { getPow, minePow } from 'nostr-tools/nip13';
import * as nip44 from 'nostr-tools/nip44';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { startMailService } from '../../sandbox/mail/server.js';
import { exitWithin, firstLine, waitUntil } from './lib.js';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const SERVER_JS = fileURLToPath(new URL('../../sandbox/mail/server.js', import.meta.url));

/** A nonce tag committing to `claim` bits, on an id with from `min` to below `max` zero bits. */
function mineClaiming(ev, [min, max], claim) {
  const tag = ['nonce', '0', String(claim)];
  ev.tags.push(tag);
  for (let n = 0; ; n++) {
    tag[1] = String(n);
    const pow = getPow(getEventHash(ev));
    if (pow >= min && pow < max) return ev;
  }
}

/** Build the Authorization value; `tweak` may change the event before signing. */
function authHeader(sk, method, url, body, { pow = 0, createdAt, tweak, claim } = {}) {
  const tags = [
    ['u', url],
    ['method', method],
    ['n', randomBytes(8).toString('hex')],
  ];
  if (body.length) tags.push(['payload', createHash('sha256').update(body).digest('hex')]);
  let ev = {
    kind: 27235,
    pubkey: getPublicKey(sk),
    created_at: createdAt ?? Math.floor(Date.now() / 1000),
    tags,
    content: '',
  };
  if (claim !== undefined) ev = mineClaiming(ev, pow, claim);
  else if (pow > 0) ev = minePow(ev, pow);
  if (tweak) tweak(ev);
  const signed = finalizeEvent(ev, sk);
  return `Nostr ${Buffer.from(JSON.stringify(signed)).toString('base64')}`;
}

// node:http keeps the path byte for byte (fetch drops a bare trailing "?"),
// as the real client's transport does.
function request(url, { method, headers, body, signal }) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const path = url.slice(url.indexOf('/', u.protocol.length + 2));
    const req = http.request({ host: u.hostname, port: u.port, method, path, headers, signal }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

const decodeHeader = (h) => JSON.parse(Buffer.from(h.slice('Nostr '.length), 'base64'));

function client(base, sk) {
  return async function call(method, path, json, opts = {}) {
    const body = json === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(json));
    const url = base + path;
    const headers = { Authorization: opts.header ?? authHeader(sk, method, opts.signUrl ?? url, opts.signBody ?? body, opts) };
    if (body.length) headers['Content-Type'] = 'application/json';
    const res = await request(url, { method, headers, body: body.length ? body : undefined, signal: opts.signal });
    return { status: res.status, body: res.text ? JSON.parse(res.text) : null };
  };
}

async function admin(base, method, path, json) {
  const res = await fetch(base + path, {
    method,
    headers: json ? { 'Content-Type': 'application/json' } : {},
    body: json ? JSON.stringify(json) : undefined,
  });
  return { status: res.status, body: await res.json() };
}

/** Open a sealed text the way the client does: NIP-44 v2 key + XChaCha20-Poly1305. */
function openSealed(ownerSk, text, label = 'larkpost-seal-1') {
  const m = /^v1:([0-9a-f]{64}):(.+)$/.exec(text);
  assert.ok(m, `sealed text has the v1 form: ${text.slice(0, 80)}`);
  const raw = Buffer.from(m[2], 'base64');
  assert.equal(raw.toString('base64'), m[2], 'standard base64 with padding');
  const key = nip44.v2.utils.getConversationKey(ownerSk, m[1]);
  const pt = xchacha20poly1305(key, raw.subarray(0, 24), new TextEncoder().encode(label)).decrypt(raw.subarray(24));
  return JSON.parse(Buffer.from(pt).toString('utf8'));
}

let svc;
before(async () => {
  // Low difficulty keeps the many mailboxes below cheap; the creation tests raise it.
  svc = await startMailService({ createPow: 6 });
});
after(async () => {
  await svc.close();
});

async function newMailbox(name = '') {
  const sk = generateSecretKey();
  const call = client(svc.url, sk);
  const r = await call('POST', '/v1/mailbox', { name }, { pow: svc.state.config.create_pow });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  return { sk, call, box: r.body };
}

describe('authorization', () => {
  test('a well-signed request is accepted and each defect is refused with 401', async () => {
    const sk = generateSecretKey();
    const call = client(svc.url, sk);
    const good = await call('GET', '/v1/mailbox');
    assert.equal(good.status, 404, 'valid signature, no mailbox yet');
    assert.equal(good.body.error, 'mailbox not found');

    const now = Math.floor(Date.now() / 1000);
    const other = generateSecretKey();
    // A correctly signed header changed after signing.
    const edited = (change) => {
      const ev = decodeHeader(authHeader(sk, 'GET', `${svc.url}/v1/mailbox`, Buffer.alloc(0)));
      change(ev);
      return `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}`;
    };
    const cases = [
      ['no header', () => call('GET', '/v1/mailbox', undefined, { header: '' })],
      ['not Nostr scheme', () => call('GET', '/v1/mailbox', undefined, { header: 'Bearer abc' })],
      ['bad signature', () => call('GET', '/v1/mailbox', undefined, {
        header: edited((ev) => { ev.sig = ev.sig.slice(0, -2) + (ev.sig.endsWith('00') ? '01' : '00'); }),
      })],
      ['id not matching content', () => call('GET', '/v1/mailbox', undefined, { header: edited((ev) => { ev.created_at -= 1; }) })],
      ['signature of another key', () => call('GET', '/v1/mailbox', undefined, {
        header: edited((ev) => { ev.sig = decodeHeader(authHeader(other, 'GET', `${svc.url}/v1/mailbox`, Buffer.alloc(0))).sig; }),
      })],
      ['wrong u (path)', () => call('GET', '/v1/mailbox', undefined, { signUrl: `${svc.url}/v1/outbox` })],
      ['wrong u (query dropped)', () => call('GET', '/v1/messages?limit=1', undefined, { signUrl: `${svc.url}/v1/messages?` })],
      ['wrong u (host)', () => call('GET', '/v1/mailbox', undefined, { signUrl: 'http://example.com/v1/mailbox' })],
      ['wrong method', () => call('GET', '/v1/mailbox', undefined, { tweak: (e) => { e.tags[1][1] = 'POST'; } })],
      ['lower-case method', () => call('GET', '/v1/mailbox', undefined, { tweak: (e) => { e.tags[1][1] = 'get'; } })],
      ['wrong kind', () => call('GET', '/v1/mailbox', undefined, { tweak: (e) => { e.kind = 27234; } })],
      ['stale created_at', () => call('GET', '/v1/mailbox', undefined, { createdAt: now - 120 })],
      ['future created_at', () => call('GET', '/v1/mailbox', undefined, { createdAt: now + 120 })],
      ['payload of other bytes', () => call('POST', '/v1/mailbox', { name: 'x' }, { signBody: Buffer.from('{"name":"y"}'), pow: 6 })],
      ['payload missing on a body', () => call('POST', '/v1/mailbox', { name: 'x' }, { signBody: Buffer.alloc(0), pow: 6 })],
      ['payload on an empty body', () => call('GET', '/v1/mailbox', undefined, { signBody: Buffer.from('{}') })],
    ];
    for (const [name, run] of cases) {
      const r = await run();
      assert.equal(r.status, 401, `${name}: ${JSON.stringify(r.body)}`);
      assert.equal(typeof r.body.error, 'string', name);
    }
  });

  test('a replayed header is refused; a fresh one for the same request is not', async () => {
    const sk = generateSecretKey();
    const call = client(svc.url, sk);
    const header = authHeader(sk, 'GET', `${svc.url}/v1/mailbox`, Buffer.alloc(0));
    assert.equal((await call('GET', '/v1/mailbox', undefined, { header })).status, 404);
    const again = await call('GET', '/v1/mailbox', undefined, { header });
    assert.equal(again.status, 401);
    assert.match(again.body.error, /replay/);
    assert.equal((await call('GET', '/v1/mailbox')).status, 404);
  });

  test('discovery is unsigned and reflects run-time settings', async () => {
    const d = await (await fetch(`${svc.url}/.well-known/larkpost`)).json();
    assert.equal(d.create_pow, 6);
    assert.equal(d.domain, 'sandbox.larkpost.test');
    assert.equal(typeof d.send_per_day, 'number');
    await admin(svc.url, 'POST', '/_admin/config', { create_pow: 9 });
    assert.equal((await (await fetch(`${svc.url}/.well-known/larkpost`)).json()).create_pow, 9);
    await admin(svc.url, 'POST', '/_admin/config', { create_pow: 6 });
    assert.equal((await admin(svc.url, 'POST', '/_admin/config', { no_such: 1 })).status, 400);
  });
});

describe('mailbox creation', () => {
  before(() => admin(svc.url, 'POST', '/_admin/config', { create_pow: 12 }));
  after(() => admin(svc.url, 'POST', '/_admin/config', { create_pow: 6 }));

  test('proof of work below the demand, or committed below it, is refused', async () => {
    const sk = generateSecretKey();
    const call = client(svc.url, sk);
    const noPow = await call('POST', '/v1/mailbox', { name: 'nopow' });
    assert.equal(noPow.status, 401);
    assert.match(noPow.body.error, /proof of work/);
    // Claims 12 bits in the nonce tag, but the id does not have them.
    const claim = await call('POST', '/v1/mailbox', { name: 'nopow' }, { pow: [0, 12], claim: 12 });
    assert.equal(claim.status, 401);
    // Has 12 zero bits but commits only to 8.
    const lowTarget = await call('POST', '/v1/mailbox', { name: 'nopow' }, { pow: [12, 257], claim: 8 });
    assert.equal(lowTarget.status, 401);
    // Honest work below the demand.
    const short = await call('POST', '/v1/mailbox', { name: 'nopow' }, { pow: [4, 12], claim: 4 });
    assert.equal(short.status, 401);
    assert.equal((await admin(svc.url, 'GET', '/_admin/mailboxes')).body.mailboxes.some((b) => b.pubkey === getPublicKey(sk)), false);

    const ok = await call('POST', '/v1/mailbox', { name: 'NoPow' }, { pow: 12 });
    assert.equal(ok.status, 201, JSON.stringify(ok.body));
    assert.equal(ok.body.addresses[0], 'nopow@sandbox.larkpost.test');
    assert.match(ok.body.npub, /^npub1/);
    assert.equal(ok.body.lightning, undefined);
    const got = await call('GET', '/v1/mailbox');
    assert.deepEqual(got.body, ok.body);
  });

  test('taken and reserved names give 409; an empty name gets a service-chosen one', async () => {
    await newMailbox('alice');
    const call = client(svc.url, generateSecretKey());
    for (const name of ['alice', 'ALICE', 'postmaster']) {
      const r = await call('POST', '/v1/mailbox', { name }, { pow: 12 });
      assert.equal(r.status, 409, name);
      assert.equal(r.body.error, 'name not available');
    }
    const bad = await call('POST', '/v1/mailbox', { name: 'has space' }, { pow: 12 });
    assert.equal(bad.status, 400);
    const chosen = await call('POST', '/v1/mailbox', { name: '' }, { pow: 12 });
    assert.equal(chosen.status, 201);
    assert.match(chosen.body.addresses[0], /^agent-[0-9a-f]{8}@sandbox\.larkpost\.test$/);
  });
});

describe('delivery', () => {
  test('aliases enforce allow_from and expiry; refused mail never appears', async () => {
    const { call, box } = await newMailbox();
    const alias = await call('POST', '/v1/aliases', { allow_from: ' Example.com, shop.test ', label: 'signup', ttl_hours: 2 });
    assert.equal(alias.status, 201);
    assert.equal(alias.body.allow_from, 'example.com,shop.test');
    assert.equal(alias.body.label, 'signup');
    assert.ok(Date.parse(alias.body.expires_at) - Date.now() > 7100e3);
    const addr = alias.body.address;
    const deliver = (from) => admin(svc.url, 'POST', '/_admin/deliver', { to: addr, from, subject: 'hi', text: 'hello', sealed: false });

    const cases = [
      ['Shop <noreply@example.com>', true],
      ['x@mail.example.com', true],
      ['x@notexample.com', false],
      ['x@example.com.evil.test', false],
      ['x@shop.test', true],
    ];
    const ids = [];
    for (const [from, want] of cases) {
      const r = await deliver(from);
      assert.equal(r.status, 200);
      assert.equal(r.body.delivered, want, from);
      if (want) ids.push(r.body.id);
      else assert.match(r.body.reason, /not allowed/);
    }
    assert.equal((await admin(svc.url, 'POST', '/_admin/expire-alias', { address: addr })).status, 200);
    const late = await deliver('x@example.com');
    assert.deepEqual(late.body, { delivered: false, reason: 'alias expired' });
    // The primary address has no restriction.
    const direct = await admin(svc.url, 'POST', '/_admin/deliver', { to: box.addresses[0], from: 'a@anywhere.test', subject: 's', sealed: false });
    assert.equal(direct.body.delivered, true);
    ids.push(direct.body.id);
    assert.equal((await admin(svc.url, 'POST', '/_admin/deliver', { to: 'nobody@sandbox.larkpost.test', from: 'a@b.test' })).status, 404);

    const list = await call('GET', '/v1/messages?');
    assert.deepEqual(list.body.messages.map((m) => m.id), [...ids].reverse(), 'newest first, refused mail absent');
    assert.ok([...ids].sort().every((id, i) => id === ids[i]), 'ids sort in arrival order');
    const afterSecond = await call('GET', `/v1/messages?after=${ids[1]}&limit=1`);
    assert.deepEqual(afterSecond.body.messages.map((m) => m.id), [ids.at(-1)], 'limit keeps the newest');
    assert.equal((await call('GET', '/v1/messages?after=beginning')).body.messages.length, ids.length);
  });

  test('codes, links, warnings and alignment are computed; get, html and delete work', async () => {
    const { call, box } = await newMailbox();
    const r = await admin(svc.url, 'POST', '/_admin/deliver', {
      to: box.addresses[0],
      from: 'Acme <no-reply@acme.test>',
      mail_from: 'bounce@mail.acme.test',
      subject: 'Your Acme code',
      text: 'Your verification code is 482913.\nOr confirm here: https://acme.test/verify?t=abc',
      html: '<p>Code <b>482913</b></p><a href="https://acme.test/verify?t=abc">Verify</a> <a href="https://evil.test/x">https://acme.test/help</a>',
      spf: 'pass',
      sealed: false,
    });
    const m = (await call('GET', `/v1/messages/${r.body.id}`)).body;
    assert.deepEqual(m.codes, ['482913']);
    assert.equal(m.auth.aligned, true, 'SPF pass on an aligned envelope domain');
    assert.deepEqual(m.links.find((l) => l.url === 'https://acme.test/verify?t=abc'), { url: 'https://acme.test/verify?t=abc', action: true });
    assert.ok(m.warnings.some((w) => /link text shows acme\.test but points to evil\.test/.test(w)), m.warnings.join('; '));
    assert.equal(m.html, undefined, 'html only when asked');
    assert.match((await call('GET', `/v1/messages/${r.body.id}?html=1`)).body.html, /<b>482913<\/b>/);

    const spoof = await admin(svc.url, 'POST', '/_admin/deliver', {
      to: box.addresses[0], from: 'security@acme.test', mail_from: 'x@evil.test', subject: 'URGENT', text: 'Act now or your account will be suspended', spf: 'pass', sealed: false,
    });
    const s = (await call('GET', `/v1/messages/${spoof.body.id}`)).body;
    assert.equal(s.auth.aligned, false, 'SPF pass for another domain does not verify the From domain');
    assert.ok(s.warnings.includes('sender not verified: no aligned SPF or DKIM pass'));
    assert.ok(s.warnings.includes('urgent or threatening language'));
    assert.deepEqual(s.codes, []);

    assert.equal((await call('DELETE', `/v1/messages/${r.body.id}`)).status, 200);
    assert.equal((await call('GET', `/v1/messages/${r.body.id}`)).status, 404);
    assert.equal((await call('DELETE', `/v1/messages/${r.body.id}`)).status, 404);
    // Another key cannot read this mailbox's message.
    const stranger = await newMailbox();
    assert.equal((await stranger.call('GET', `/v1/messages/${spoof.body.id}`)).status, 404);
  });

  test('sealed fields open with the NIP-44 conversation key and the fixed label', async () => {
    const { sk, call, box } = await newMailbox();
    const r = await admin(svc.url, 'POST', '/_admin/deliver', {
      to: box.addresses[0], from: 'Site <hello@site.test>', subject: 'Code 7731', text: 'Your code is 7731', html: '<i>7731</i>', dkim: ['pass'], date: 'Mon, 01 Jan 2024 00:00:00 +0000',
    });
    assert.equal(r.body.sealed, true, 'sealed by default');
    const listed = (await call('GET', '/v1/messages?')).body.messages[0];
    assert.deepEqual(Object.keys(listed).sort(), ['id', 'received_at', 'sealed', 'sealed_body', 'size']);
    const header = openSealed(sk, listed.sealed);
    assert.deepEqual(header, {
      to: box.addresses[0],
      mail_from: 'hello@site.test',
      from: 'Site <hello@site.test>',
      subject: 'Code 7731',
      date: 'Mon, 01 Jan 2024 00:00:00 +0000',
      auth: { spf: 'none', dkim: ['pass:site.test'], aligned: true },
      codes: ['7731'],
      warnings: [],
    });
    assert.deepEqual(openSealed(sk, listed.sealed_body), { text: 'Your code is 7731', html: '', links: [] });
    const full = (await call('GET', `/v1/messages/${r.body.id}?html=1`)).body;
    assert.equal(openSealed(sk, full.sealed_body).html, '<i>7731</i>');

    assert.throws(() => openSealed(sk, listed.sealed, 'larkpost-seal-2'), 'another label fails');
    assert.throws(() => openSealed(generateSecretKey(), listed.sealed), 'another key fails');
    const raw = Buffer.from(listed.sealed.split(':')[2], 'base64');
    raw[30] ^= 1;
    assert.throws(() => openSealed(sk, `${listed.sealed.slice(0, 68)}${raw.toString('base64')}`), 'a changed byte fails');
    const { pubkey } = (await admin(svc.url, 'GET', '/_admin/seal-key')).body;
    assert.equal(listed.sealed.slice(3, 67), pubkey);
  });
});

describe('long poll', () => {
  test('a held list wakes on delivery and ends at its wait', async () => {
    const { call, box } = await newMailbox();
    const t0 = Date.now();
    const held = call('GET', '/v1/messages?after=beginning&wait=20');
    await waitUntil(async () => (await admin(svc.url, 'GET', '/_admin/polls')).body.open === 1, 'the list to be held');
    const d = await admin(svc.url, 'POST', '/_admin/deliver', { to: box.addresses[0], from: 'a@b.test', subject: 'wake', sealed: false });
    const r = await held;
    assert.deepEqual(r.body.messages.map((m) => m.id), [d.body.id]);
    assert.ok(Date.now() - t0 < 10000, 'woken well before its 20 s wait');

    const t1 = Date.now();
    const empty = await call('GET', `/v1/messages?after=${d.body.id}&wait=1`);
    assert.deepEqual(empty.body, { messages: [] });
    assert.ok(Date.now() - t1 >= 900, 'held for about the wait');
  });

  test('a cancelled poll is dropped at once', async () => {
    const { call } = await newMailbox();
    const ac = new AbortController();
    const held = call('GET', '/v1/messages?wait=100', undefined, { signal: ac.signal });
    await waitUntil(async () => (await admin(svc.url, 'GET', '/_admin/polls')).body.open === 1, 'the poll to be held');
    ac.abort();
    await assert.rejects(held);
    await waitUntil(async () => (await admin(svc.url, 'GET', '/_admin/polls')).body.open === 0, 'the poll to be dropped', 5000);
  });
});

describe('payments', () => {
  test('402 -> pay -> accepted once; the payment id is bound to its message', async () => {
    const { call, box } = await newMailbox();
    const msg = { to: ['bob@far.test', 'carol@far.test'], subject: 'hello', text: 'hi' };
    const first = await call('POST', '/v1/send', msg);
    assert.equal(first.status, 402);
    const price = svc.state.config.price_new_recipient * 2;
    assert.equal(first.body.price_sats, price);
    assert.deepEqual(first.body.recipients_needing_payment, ['bob@far.test', 'carol@far.test']);
    const inv = bolt11.decode(first.body.bolt11);
    assert.equal(inv.satoshis, price);
    const listed = (await admin(svc.url, 'GET', '/_admin/invoices')).body.invoices.find((i) => i.id === first.body.payment_id);
    assert.equal(inv.tags.find((t) => t.tagName === 'payment_hash').data, listed.payment_hash);
    assert.equal(createHash('sha256').update(Buffer.from(listed.preimage, 'hex')).digest('hex'), listed.payment_hash);

    const pid = first.body.payment_id;
    const unpaid = await call('POST', '/v1/send', { ...msg, payment_id: pid });
    assert.equal(unpaid.status, 402, 'not paid yet');
    assert.equal(unpaid.body.payment_id, pid);
    assert.deepEqual((await call('GET', `/v1/invoices/${pid}`)).body, { id: pid, status: 'unpaid', amount_sats: price });

    assert.equal((await admin(svc.url, 'POST', `/_admin/invoices/${pid}/pay`)).status, 200);
    assert.equal((await call('GET', `/v1/invoices/${pid}`)).body.status, 'paid');
    const other = await call('POST', '/v1/send', { ...msg, text: 'something else', payment_id: pid });
    assert.equal(other.status, 400, 'another message cannot use it');
    const paid = await call('POST', '/v1/send', { ...msg, to: [...msg.to].reverse(), payment_id: pid });
    assert.equal(paid.status, 200, JSON.stringify(paid.body));
    assert.equal(paid.body.paid_sats, price);
    assert.equal(paid.body.payment_id, pid);
    assert.equal(paid.body.from, box.addresses[0]);
    assert.deepEqual(paid.body.results.map((x) => [x.to, x.ok]), [['carol@far.test', true], ['bob@far.test', true]], 'in the order sent');
    const again = await call('POST', '/v1/send', { ...msg, payment_id: pid });
    assert.equal(again.status, 409, 'used once only');
    // Paid-for recipients and senders who wrote in are free.
    assert.equal((await call('POST', '/v1/send', { ...msg, text: 'follow-up' })).status, 200);
    await admin(svc.url, 'POST', '/_admin/deliver', { to: box.addresses[0], from: 'dave@near.test', subject: 'hi' });
    assert.equal((await call('POST', '/v1/send', { to: ['dave@near.test'], subject: 're', text: 'x' })).status, 200);
    // Someone else's payment id is unknown here.
    const stranger = await newMailbox();
    assert.equal((await stranger.call('GET', `/v1/invoices/${pid}`)).status, 404);
    assert.equal((await stranger.call('POST', '/v1/send', { ...msg, payment_id: pid })).status, 404);
    // With the Lightning side down the demand has no usable invoice.
    await admin(svc.url, 'POST', '/_admin/config', { invoices_unavailable: true });
    try {
      const down = await stranger.call('POST', '/v1/send', { to: ['new@far.test'], subject: 's', text: 't' });
      assert.equal(down.status, 402);
      assert.equal(down.body.bolt11, '');
      assert.equal(typeof down.body.error, 'string');
    } finally {
      await admin(svc.url, 'POST', '/_admin/config', { invoices_unavailable: false });
    }
  });

  test('per-recipient outcomes, outbox, bounces and the daily quota', async () => {
    const { call } = await newMailbox();
    await admin(svc.url, 'POST', '/_admin/config', { price_new_recipient: 0 });
    await admin(svc.url, 'POST', '/_admin/send-outcomes', { 'q@far.test': 'queued', 'p@far.test': 'permanent', 't@far.test': 'temporary' });
    try {
      const queued = await call('POST', '/v1/send', { to: ['q@far.test', 'ok@far.test'], subject: 's', text: 't' });
      assert.equal(queued.status, 200);
      assert.deepEqual(queued.body.results.map((x) => [x.ok, x.queued ?? false, x.temporary ?? false]), [[false, true, true], [true, false, false]]);
      const mixed = await call('POST', '/v1/send', { to: ['p@far.test', 't@far.test', 'ok@far.test'], subject: 's2', text: 't' });
      assert.equal(mixed.status, 502);
      assert.match(mixed.body.message_id, /^<.+@sandbox\.larkpost\.test>$/);
      assert.match(mixed.body.error, /2 of 3/);
      const ob = (await call('GET', '/v1/outbox')).body;
      assert.deepEqual(ob.pending.map((p) => [p.to, p.message_id, p.attempts]), [['q@far.test', queued.body.message_id, 1]]);
      assert.equal(ob.bounces_24h, 1);
      assert.equal(ob.bounce_limit, svc.state.config.bounce_limit);

      await admin(svc.url, 'POST', '/_admin/config', { send_per_day: 6 });
      const over = await call('POST', '/v1/send', { to: ['a@far.test', 'b@far.test'], subject: 's', text: 't' });
      assert.equal(over.status, 429, '5 used + 2 > 6');
      assert.equal((await call('POST', '/v1/send', { to: ['a@far.test'], subject: 's', text: 't' })).status, 200);
    } finally {
      await admin(svc.url, 'POST', '/_admin/config', { price_new_recipient: 21, send_per_day: 50 });
      await admin(svc.url, 'POST', '/_admin/send-outcomes', { 'q@far.test': null, 'p@far.test': null, 't@far.test': null });
    }
  });

  test('storage: unknown tier refused, 402 before payment, retention after', async () => {
    const sk = generateSecretKey();
    const call = client(svc.url, sk);
    const plan = (await call('GET', '/v1/storage')).body;
    assert.deepEqual(plan.tiers_sats_per_30_days, { 30: 100, 90: 250, 365: 800 });
    assert.equal(plan.retention_until, undefined);
    const unknown = await call('POST', '/v1/storage', { days: 45, months: 1, payment_id: '' });
    assert.equal(unknown.status, 400);
    assert.match(unknown.body.error, /unknown storage tier/);
    const demand = await call('POST', '/v1/storage', { days: 90, months: 2, payment_id: '' });
    assert.equal(demand.status, 402);
    assert.equal(demand.body.price_sats, 500);
    assert.equal(bolt11.decode(demand.body.bolt11).satoshis, 500);
    await admin(svc.url, 'POST', '/_admin/pay-invoice', { bolt11: demand.body.bolt11 });
    assert.equal((await call('POST', '/v1/storage', { days: 90, months: 1, payment_id: demand.body.payment_id })).status, 400);
    const bought = await call('POST', '/v1/storage', { days: 90, months: 2, payment_id: demand.body.payment_id });
    assert.equal(bought.status, 200);
    assert.equal(bought.body.retention_days, 90);
    assert.equal(bought.body.paid_sats, 500);
    assert.ok(Math.abs(Date.parse(bought.body.retention_until) - (Date.now() + 60 * 86400e3)) < 10e3);
    assert.equal((await call('GET', '/v1/storage')).body.retention_days, 90);
    assert.equal((await admin(svc.url, 'GET', '/_admin/mailboxes')).body.mailboxes.some((b) => b.pubkey === getPublicKey(sk)), false,
      'storage and invoices do not create a mailbox');
  });
});

test('lightning forward, and the request log records exact shapes', async () => {
  const { call } = await newMailbox();
  await admin(svc.url, 'POST', '/_admin/reset-requests');
  const on = await call('PUT', '/v1/lightning', { address: 'me@wallet.test' });
  assert.equal(on.body.lightning.forwards_to, 'me@wallet.test');
  assert.deepEqual(on.body.lightning.addresses, on.body.addresses);
  const off = await call('PUT', '/v1/lightning', { address: '' });
  assert.equal(off.body.lightning, undefined);
  await call('GET', '/v1/messages?after=a+b&limit=20');
  const { requests } = (await admin(svc.url, 'GET', '/_admin/requests')).body;
  assert.deepEqual(requests.map((r) => [r.method, r.url, r.status]), [
    ['PUT', '/v1/lightning', 200],
    ['PUT', '/v1/lightning', 200],
    ['GET', '/v1/messages?after=a+b&limit=20', 200],
  ]);
  assert.equal(requests[0].content_type, 'application/json');
  assert.equal(requests[0].body, '{"address":"me@wallet.test"}');
  assert.deepEqual(requests[0].auth.tags.map((t) => t[0]), ['u', 'method', 'n', 'payload']);
  assert.equal(requests[2].content_type, null);
  assert.equal(requests[2].query.after, 'a b');
  assert.equal(requests[2].auth.tags[0][1], `${svc.url}/v1/messages?after=a+b&limit=20`);
});

test('as a program: one JSON line, then a clean exit when stdin closes', async (t) => {
  const child = spawn(process.execPath, [SERVER_JS, '--port', '0', '--create-pow', '3', '--exit-on-stdin-close'], { stdio: ['pipe', 'pipe', 'pipe'] });
  t.after(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  const { url } = JSON.parse(await firstLine(child));
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal((await (await fetch(`${url}/.well-known/larkpost`)).json()).create_pow, 3);
  const exited = exitWithin(child);
  child.stdin.end();
  assert.equal((await exited).code, 0);
  assert.equal(out.trim().split('\n').length, 1, 'nothing else on stdout');
});
