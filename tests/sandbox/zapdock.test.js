// The sandbox Lightning-address service, spoken to with headers signed by
// nostr-tools and, for payments, minted at the sandbox mint with the cashu-ts
// wallet.
//   node --test tests/sandbox/zapdock.test.js
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { finalizeEvent, generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { Wallet } from '@cashu/cashu-ts';
import { startZapdock } from '../../sandbox/zapdock/server.js';
import { startMint } from '../../sandbox/mint/server.js';
import { exchange, jsonBody } from '../testkit/http.js';
import { withServiceProgram } from '../testkit/service_program.js';

const SERVER = fileURLToPath(new URL('../../sandbox/zapdock/server.js', import.meta.url));
const QUOTES = '/api/v2/wallet/quotes';
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The header our wallet sends: tags u (base URL and path, no query), method
// as sent, n, and payload only with a body. `change` alters the event before
// signing; `tamper` alters the signed event.
function authHeader(sk, { url, method, body }, { change = (e) => e, tamper = (e) => e } = {}) {
  const tags = [
    ['u', url],
    ['method', method],
    ['n', Buffer.from(generateSecretKey().subarray(0, 8)).toString('hex')],
  ];
  if (body) tags.push(['payload', sha256(body)]);
  const draft = change({ kind: 27235, created_at: Math.floor(Date.now() / 1000), tags, content: '' });
  const event = tamper({ ...finalizeEvent(draft, sk) });
  return `Nostr ${Buffer.from(JSON.stringify(event)).toString('base64')}`;
}

// A user of the service: signed calls answer {status, text, json}.
function user(base, sk = generateSecretKey()) {
  const pubkey = getPublicKey(sk);
  async function call(method, pathAndQuery, value, { header, ...opts } = {}) {
    const { headers, body } = jsonBody(value);
    const url = base + pathAndQuery.split('?')[0];
    const authorization = header ?? authHeader(sk, { url, method, body: body ?? '' }, opts);
    const r = await exchange(base + pathAndQuery, { method, headers: { ...headers, authorization }, body });
    return { ...r, authorization };
  }
  return {
    sk,
    pubkey,
    call,
    info: () => call('GET', '/api/v2/user/info'),
    setMint: (mintUrl) => call('PATCH', '/api/v2/user/mint', { mint_url: mintUrl }),
    lock: () => call('PATCH', '/api/v2/user/lock', { lockQuotes: true }),
    page: (offset, extra = '') => call('GET', `${QUOTES}?limit=50&offset=${offset}${extra}`),
    // Pages the way the wallet does: 50 at a time until a short page.
    async listAll() {
      const offsets = [];
      const quotes = [];
      for (let offset = 0; ; offset += 50) {
        const r = await this.page(offset);
        assert.equal(r.status, 200, r.text);
        offsets.push(offset);
        quotes.push(...r.json.data.quotes);
        if (r.json.data.quotes.length < 50) return { offsets, quotes };
      }
    },
  };
}

function admin(svc) {
  const call = (method, path, body) => exchange(svc.url + path, { method, ...jsonBody(body) });
  return {
    get: (p) => call('GET', p),
    post: (p, b = {}) => call('POST', p, b),
    del: (p) => call('DELETE', p),
  };
}

// A service for the enclosing describe; `zap` and `api` are there once it runs.
function serviceForSuite(opts) {
  const s = {};
  before(async () => {
    s.zap = await startZapdock(opts);
    s.api = admin(s.zap);
  });
  after(() => s.zap.close());
  return s;
}

function assertEnvelopeError(r, status) {
  assert.equal(r.status, status, r.text);
  assert.equal(r.json?.error, true, r.text);
  assert.equal(typeof r.json.message, 'string');
  assert.ok(r.json.message.length > 0);
}

function fakeQuotes(n, mintUrl = 'http://mint.invalid') {
  return Array.from({ length: n }, (_, i) => ({ mintUrl, quoteId: `q${i}`, amount: i + 1, state: 'PAID', locked: false, paidAt: 1000 + i }));
}

// ------------------------------------------------------- signed requests

describe('the signed header', () => {
  const suite = serviceForSuite();

  test('a signed user sets a mint and the lock, and reads them back; unsigned-for paths are 404', async () => {
    const u = user(suite.zap.url);
    const set = await u.setMint('http://127.0.0.1:3338/');
    assert.equal(set.status, 200, set.text);
    assert.deepEqual(set.json, {
      error: false,
      message: 'ok',
      data: { user: { pubkey: u.pubkey, mintUrl: 'http://127.0.0.1:3338/', lockQuote: false, name: `user-${u.pubkey.slice(0, 8)}` } },
    });
    assert.equal((await u.lock()).status, 200);
    const info = await u.info();
    assert.equal(info.status, 200, info.text);
    assert.deepEqual(
      [info.json.data.user.mintUrl, info.json.data.user.lockQuote],
      ['http://127.0.0.1:3338/', true],
    );
    const logged = suite.zap.state.requests.at(-1);
    assert.deepEqual([logged.method, logged.path, logged.pubkey, logged.status], ['GET', '/api/v2/user/info', u.pubkey, 200]);

    assertEnvelopeError(await u.call('GET', '/api/v2/user/nothing'), 404);
    assertEnvelopeError(await u.call('POST', '/api/v2/user/mint', { mint_url: 'http://x.test' }), 405);
    assertEnvelopeError(await u.setMint('not a url'), 400);
  });

  test('every header fault is refused with 401 and changes nothing', async () => {
    const u = user(suite.zap.url);
    assert.equal((await u.setMint('http://mint.one.test')).status, 200);
    const body = JSON.stringify({ mint_url: 'http://mint.two.test' });
    const patch = (opts) => u.call('PATCH', '/api/v2/user/mint', body, opts);
    const now = Math.floor(Date.now() / 1000);
    const setTag = (name, value) => (e) => ({ ...e, tags: e.tags.map((t) => (t[0] === name ? [name, value] : t)) });
    const cases = [
      ['u with the query', () => u.call('GET', `${QUOTES}?limit=50&offset=0`, undefined, { change: setTag('u', `${suite.zap.url}${QUOTES}?limit=50&offset=0`) })],
      ['u of another host', () => patch({ change: setTag('u', `http://localhost:1/api/v2/user/mint`) })],
      ['u of another path', () => patch({ change: setTag('u', `${suite.zap.url}/api/v2/user/lock`) })],
      ['method of another request', () => patch({ change: setTag('method', 'GET') })],
      ['method in lower case', () => patch({ change: setTag('method', 'patch') })],
      ['payload missing', () => patch({ change: (e) => ({ ...e, tags: e.tags.filter((t) => t[0] !== 'payload') }) })],
      ['payload on an empty body', () => u.call('GET', '/api/v2/user/info', undefined, { change: (e) => ({ ...e, tags: [...e.tags, ['payload', sha256('')]] }) })],
      ['payload of other bytes', () => patch({ change: setTag('payload', sha256(JSON.stringify({ mint_url: 'http://mint.two.test' }, null, 1))) })],
      ['created 61+ s ago', () => patch({ change: (e) => ({ ...e, created_at: now - 90 }) })],
      ['created 61+ s ahead', () => patch({ change: (e) => ({ ...e, created_at: now + 90 }) })],
      ['signature of another event', () => patch({ tamper: (e) => ({ ...e, sig: e.sig.slice(0, -2) + (e.sig.endsWith('00') ? '01' : '00') }) })],
      ['kind 27236', () => patch({ change: (e) => ({ ...e, kind: 27236 }) })],
      ['no header', () => patch({ header: '' })],
      ['another scheme', () => patch({ header: 'Bearer abc' })],
    ];
    for (const [name, send] of cases) {
      const r = await send();
      assert.equal(r.status, 401, `${name}: ${r.text}`);
      assert.equal(r.json?.error, true, name);
      assert.equal(r.json.data, null, name);
    }
    assert.equal((await u.info()).json.data.user.mintUrl, 'http://mint.one.test');

    const first = await patch();
    assert.equal(first.status, 200, first.text);
    const replayed = await u.call('PATCH', '/api/v2/user/mint', body, { header: first.authorization });
    assertEnvelopeError(replayed, 401);
    assert.match(replayed.json.message, /replay/);
  });

  test('with strict auth the tags must be u, method, n, [payload] in that order', async () => {
    const u = user(suite.zap.url);
    const swapped = { change: (e) => ({ ...e, tags: [e.tags[1], e.tags[0], ...e.tags.slice(2)] }) };
    assert.equal((await u.call('GET', '/api/v2/user/info', undefined, swapped)).status, 200);
    await admin(suite.zap).post('/_admin/config', { strictAuth: true });
    try {
      assertEnvelopeError(await u.call('GET', '/api/v2/user/info', undefined, swapped), 401);
      assert.equal((await u.info()).status, 200);
      assert.equal((await u.lock()).status, 200);
    } finally {
      await admin(suite.zap).post('/_admin/config', { strictAuth: false });
    }
  });
});

// ---------------------------------------------------------------- paging

describe('quote listing', () => {
  const suite = serviceForSuite();

  test('pages of 50 end at the first short page: 0, 50 and 120 quotes', async () => {
    for (const [count, offsets] of [
      [0, [0]],
      [50, [0, 50]],
      [120, [0, 50, 100]],
    ]) {
      const u = user(suite.zap.url);
      const given = fakeQuotes(count);
      if (count > 0) assert.equal((await suite.api.post('/_admin/quotes', { pubkey: u.pubkey, quotes: given })).status, 200);
      const listed = await u.listAll();
      assert.deepEqual(listed.offsets, offsets, `${count} quotes`);
      assert.deepEqual(listed.quotes, given, `${count} quotes`);
    }
  });

  test('limit is capped at 50, since filters by paid time, and bad numbers are refused', async () => {
    const u = user(suite.zap.url);
    await suite.api.post('/_admin/quotes', { pubkey: nip19.npubEncode(u.pubkey), quotes: fakeQuotes(70) });
    assert.equal((await u.call('GET', `${QUOTES}?limit=80&offset=0`)).json.data.quotes.length, 50);
    const since = (await u.page(0, '&since=1060')).json.data.quotes;
    assert.deepEqual(
      since.map((q) => q.quoteId),
      Array.from({ length: 10 }, (_, i) => `q${60 + i}`),
    );
    for (const query of ['limit=0', 'limit=x&offset=0', 'limit=50&offset=-1', 'limit=50&offset=0&since=soon']) {
      assertEnvelopeError(await u.call('GET', `${QUOTES}?${query}`), 400);
    }
  });
});

// --------------------------------------------------- payments at the mint

// cashu-ts signs a locked quote only with a key whose compressed public key is
// the quote's. The service locks to "02" + the x-only key, and BIP-340 signs
// with the negated key when y is odd, so that is the key to hand it.
function evenKey(sk) {
  const n = secp256k1.Point.Fn.ORDER;
  const d = BigInt(`0x${Buffer.from(sk).toString('hex')}`);
  const odd = secp256k1.getPublicKey(sk, true)[0] === 3;
  return (odd ? n - d : d).toString(16).padStart(64, '0');
}

describe('payments to a Lightning address', () => {
  const suite = {}; // mint, zap (paying at that mint by default), api, wallet
  before(async () => {
    const mint = await startMint({ inactiveKeyset: false });
    const zap = await startZapdock({ mintUrl: mint.url });
    Object.assign(suite, { mint, zap, api: admin(zap), wallet: new Wallet(mint.url) });
    await suite.wallet.loadMint();
  });
  after(async () => {
    await suite.zap.close();
    await suite.mint.close();
  });

  test('a locked user gets a paid quote locked to its key, which it mints; then the listing says ISSUED', async () => {
    const u = user(suite.zap.url);
    await u.setMint(`${suite.mint.url}/`);
    await u.lock();
    const paid = await suite.api.post('/_admin/pay', { pubkey: nip19.npubEncode(u.pubkey), amount: 100 });
    assert.equal(paid.status, 200, JSON.stringify(paid.json));
    assert.deepEqual(
      [paid.json.mintUrl, paid.json.amount, paid.json.state, paid.json.locked],
      [`${suite.mint.url}/`, 100, 'PAID', true],
    );
    assert.ok(Math.abs(paid.json.paidAt - Date.now() / 1000) < 60);

    const atMint = await suite.wallet.checkMintQuoteBolt11(paid.json.quoteId);
    assert.deepEqual([atMint.state, atMint.pubkey], ['PAID', `02${u.pubkey}`]);
    const [listed] = (await u.page(0)).json.data.quotes;
    assert.deepEqual(listed, { mintUrl: `${suite.mint.url}/`, quoteId: paid.json.quoteId, amount: 100, state: 'PAID', locked: true, paidAt: paid.json.paidAt });

    await assert.rejects(suite.wallet.mintProofsBolt11(100, atMint, { privkey: evenKey(generateSecretKey()) }));
    const proofs = await suite.wallet.mintProofsBolt11(100, atMint, { privkey: evenKey(u.sk) });
    assert.equal(proofs.reduce((s, p) => s + Number(p.amount.toString()), 0), 100);
    assert.equal((await u.page(0)).json.data.quotes[0].state, 'ISSUED');
  });

  test('an unlocked user without a mint of its own is paid at the default mint, unlocked', async () => {
    const u = user(suite.zap.url);
    const paid = await suite.api.post('/_admin/pay', { pubkey: u.pubkey, amount: 21 });
    assert.equal(paid.status, 200, JSON.stringify(paid.json));
    assert.deepEqual([paid.json.mintUrl, paid.json.locked], [suite.mint.url, false]);
    assert.equal((await suite.wallet.checkMintQuoteBolt11(paid.json.quoteId)).pubkey, undefined);
    await suite.wallet.mintProofsBolt11(21, paid.json.quoteId);
    const users = (await suite.api.get('/_admin/users')).json.users;
    const mine = users.find((x) => x.pubkey === u.pubkey);
    assert.equal(mine.npub, nip19.npubEncode(u.pubkey));
    assert.deepEqual(
      mine.quotes.map((q) => q.state),
      ['PAID'],
      'the admin view shows the state as last seen',
    );
    assert.deepEqual(
      (await u.listAll()).quotes.map((q) => q.state),
      ['ISSUED'],
    );
  });

  test('a payment fails when there is no mint to ask or the mint does not answer', async () => {
    const bare = await startZapdock();
    try {
      const refused = await admin(bare).post('/_admin/pay', { pubkey: user(bare.url).pubkey, amount: 5 });
      assert.equal(refused.status, 409);
      const u = user(bare.url);
      await u.setMint('http://127.0.0.1:9');
      const unreachable = await admin(bare).post('/_admin/pay', { pubkey: u.pubkey, amount: 5 });
      assert.equal(unreachable.status, 502);
      assert.match(unreachable.json.error, /^mint POST \/v1\/mint\/quote\/bolt11/);
      assert.deepEqual((await u.listAll()).quotes, []);
      assert.equal((await admin(bare).post('/_admin/pay', { pubkey: 'nobody', amount: 5 })).status, 400);
    } finally {
      await bare.close();
    }
  });
});

// ---------------------------------------------------------------- faults

describe('fault switches', () => {
  const suite = serviceForSuite();

  test('each switch changes exactly the answers it names, until cleared', async () => {
    const u = user(suite.zap.url);
    await suite.api.post('/_admin/quotes', { pubkey: u.pubkey, quotes: fakeQuotes(3) });
    const cases = [
      {
        faults: { fullPages: true },
        check: async () => {
          for (const offset of [0, 50, 5000]) assert.equal((await u.page(offset)).json.data.quotes.length, 50, `offset ${offset}`);
          assert.equal((await u.info()).status, 200);
        },
      },
      {
        faults: { errorEnvelope: { path: QUOTES, message: 'm' } },
        check: async () => {
          const r = await u.page(0);
          assert.equal(r.status, 200);
          assert.deepEqual(r.json, { error: true, message: 'm', data: null });
          assert.equal((await u.info()).json.error, false);
        },
      },
      {
        faults: { errorEnvelope: true },
        check: async () => {
          for (const r of [await u.info(), await u.lock()]) assert.deepEqual([r.status, r.json.error], [200, true]);
        },
      },
      {
        faults: { plain401: { path: QUOTES } },
        check: async () => {
          const r = await u.page(0);
          assert.deepEqual([r.status, r.text], [401, '\nunauthorized\n']);
          assert.match(r.contentType, /^text\/plain/);
          assert.equal((await u.info()).status, 200);
        },
      },
      {
        faults: { failUserInfo: true },
        check: async () => {
          assertEnvelopeError(await u.info(), 500);
          assert.equal((await u.page(0)).json.data.quotes.length, 3);
        },
      },
      {
        faults: { lockFails: true },
        check: async () => {
          assertEnvelopeError(await u.lock(), 400);
          assert.equal((await u.info()).json.data.user.lockQuote, false);
        },
      },
      {
        faults: { userInfo: { lockQuote: false, mintUrl: 'http://other.mint.test/' } },
        check: async () => {
          assert.equal((await u.lock()).json.data.user.lockQuote, true);
          const shown = (await u.info()).json.data.user;
          assert.deepEqual([shown.lockQuote, shown.mintUrl, shown.pubkey], [false, 'http://other.mint.test/', u.pubkey]);
          const kept = (await suite.api.get('/_admin/users')).json.users.find((x) => x.pubkey === u.pubkey);
          assert.equal(kept.lockQuote, true, 'the real setting stays');
        },
      },
    ];
    for (const { faults, check } of cases) {
      assert.equal((await suite.api.post('/_admin/faults', faults)).status, 200);
      await check();
      await suite.api.del('/_admin/faults');
      assert.deepEqual((await u.page(0)).json.data.quotes, fakeQuotes(3), `cleared after ${JSON.stringify(faults)}`);
    }
    assert.equal((await u.lock()).json.data.user.lockQuote, true);
    assert.equal((await suite.api.post('/_admin/faults', { noSuchFault: true })).status, 400);
    assert.equal((await suite.api.post('/_admin/faults', { fullPages: 'yes' })).status, 400);
    assert.equal((await suite.api.post('/_admin/faults', { userInfo: { name: 'x' } })).status, 400);
  });

  test('a user with no quotes still gets full pages, of quotes that cannot be minted', async () => {
    const u = user(suite.zap.url);
    await suite.api.post('/_admin/faults', { fullPages: true });
    try {
      const quotes = (await u.page(100)).json.data.quotes;
      assert.equal(quotes.length, 50);
      assert.ok(quotes.every((q) => q.state === 'ISSUED'));
    } finally {
      await suite.api.del('/_admin/faults');
    }
  });
});

// ----------------------------------------------------------- as a program

test('run as a program it prints one JSON line with its URL and serves until terminated', async () => {
  const run = await withServiceProgram(SERVER, ['--port', '0', '--mint', 'http://127.0.0.1:9'], async (url) => {
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal((await user(url).info()).status, 200);
    assert.deepEqual((await admin({ url }).get('/_admin/config')).json, { mintUrl: 'http://127.0.0.1:9', strictAuth: false });
  });
  assert.equal(run.code, 0);
  assert.equal(run.stdout.trim().split('\n').length, 1);
});
