// The state and rules of the sandbox Lightning-address service, apart from
// HTTP: users known by their Nostr key, each with a mint and a lock flag, and
// the mint quotes that payments to their address became.
//
// A payment is made the way the real service makes it: a mint quote at the
// user's mint through the mint's public Cashu API (locked to the user's key,
// NUT-20, when the user asked for that), paid through the sandbox mint's admin
// route. The listing asks the mint for the state of quotes still PAID, so a
// quote the wallet has minted reads ISSUED.
import { nip19 } from 'nostr-tools';

export const PAGE_LIMIT = 50;
const MINT_TIMEOUT_MS = 10_000;

export class ServiceError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

function isHttpUrl(text) {
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// x-only hex, or an npub.
export function parsePubkey(value) {
  if (typeof value === 'string' && /^[0-9a-f]{64}$/i.test(value)) return value.toLowerCase();
  if (typeof value === 'string' && value.startsWith('npub1')) {
    try {
      const d = nip19.decode(value);
      if (d.type === 'npub') return d.data;
    } catch {
      // falls through to the refusal
    }
  }
  throw new ServiceError(400, 'pubkey must be 64 hex digits or an npub');
}

// A query number: absent gives the default, anything but a whole number >= min is refused.
function queryInt(query, name, fallback, min) {
  const text = query.get(name);
  if (text === null) return fallback;
  if (!/^\d+$/.test(text) || Number(text) < min) throw new ServiceError(400, `${name} must be a whole number >= ${min}`);
  return Number(text);
}

const NO_FAULTS = Object.freeze({
  fullPages: false,
  pageLength: 0, // every page this many quotes, whatever was asked for, endlessly (0: off)
  errorEnvelope: null, // {path, message}: status 200 with error true (path null = every path)
  plain401: null, // {path}: status 401 with a plain-text body
  failUserInfo: false,
  lockFails: false,
  userInfo: null, // {mintUrl?, lockQuote?}: shown by user info in place of the user's own
});

export class ZapdockService {
  constructor({ mintUrl = '' } = {}) {
    this.defaultMint = mintUrl;
    this.users = new Map(); // pubkey -> user
    this.faults = { ...NO_FAULTS };
  }

  // A user exists from the first authenticated request (or payment) on.
  user(pubkey) {
    let u = this.users.get(pubkey);
    if (!u) {
      u = { pubkey, mintUrl: '', lockQuote: false, name: `user-${pubkey.slice(0, 8)}`, createdAt: nowSeconds(), quotes: [] };
      this.users.set(pubkey, u);
    }
    return u;
  }

  static userRecord(u) {
    return { pubkey: u.pubkey, mintUrl: u.mintUrl, lockQuote: u.lockQuote, name: u.name };
  }

  static quoteRecord(q) {
    return { mintUrl: q.mintUrl, quoteId: q.quoteId, amount: q.amount, state: q.state, locked: q.locked, paidAt: q.paidAt };
  }

  // ------------------------------------------------------------ user API

  // The URL is kept as given: what the client makes of a trailing "/" is its
  // own business.
  setMint(u, body) {
    if (!isObject(body) || typeof body.mint_url !== 'string' || !isHttpUrl(body.mint_url)) {
      throw new ServiceError(400, 'mint_url must be an http(s) URL');
    }
    u.mintUrl = body.mint_url;
    return { user: ZapdockService.userRecord(u) };
  }

  setLock(u, body) {
    if (this.faults.lockFails) throw new ServiceError(400, 'quote locking is not available for this account');
    if (!isObject(body) || typeof body.lockQuotes !== 'boolean') throw new ServiceError(400, 'lockQuotes must be a boolean');
    u.lockQuote = body.lockQuotes;
    return { user: ZapdockService.userRecord(u) };
  }

  info(u) {
    if (this.faults.failUserInfo) throw new ServiceError(500, 'user info is unavailable');
    return { user: { ...ZapdockService.userRecord(u), ...this.faults.userInfo } };
  }

  // One page of the user's quotes in the order they were paid; `since` keeps
  // those paid at or after that Unix time.
  async quotes(u, query) {
    const limit = Math.min(queryInt(query, 'limit', PAGE_LIMIT, 1), PAGE_LIMIT);
    const offset = queryInt(query, 'offset', 0, 0);
    const since = queryInt(query, 'since', 0, 0);
    const all = u.quotes.filter((q) => q.paidAt >= since);
    let page = all.slice(offset, offset + limit);
    if (this.faults.fullPages) page = this.fullPage(all, offset, limit);
    if (this.faults.pageLength) page = this.fullPage(all, offset, this.faults.pageLength);
    await Promise.all(page.map((q) => this.refresh(q)));
    return { quotes: page.map(ZapdockService.quoteRecord) };
  }

  // A page that never ends the listing: the user's quotes over and over, or
  // quotes that were already issued when the user has none.
  fullPage(all, offset, limit) {
    return Array.from({ length: limit }, (_, i) =>
      all.length > 0
        ? all[(offset + i) % all.length]
        : {
            mintUrl: this.defaultMint,
            quoteId: `filler-${offset + i}`,
            amount: 1,
            state: 'ISSUED',
            locked: false,
            paidAt: 0,
          },
    );
  }

  async refresh(q) {
    if (!q.tracked || q.state !== 'PAID') return;
    try {
      const answer = await mintCall(q.mintUrl, 'GET', `/v1/mint/quote/bolt11/${encodeURIComponent(q.quoteId)}`);
      if (typeof answer.state === 'string') q.state = answer.state;
    } catch {
      // An unreachable mint leaves the last known state.
    }
  }

  // ----------------------------------------------------------- admin API

  // A payment of `amount` sats to the user's Lightning address.
  async pay(body) {
    if (!isObject(body)) throw new ServiceError(400, 'give {"pubkey", "amount"}');
    const u = this.user(parsePubkey(body.pubkey));
    if (!Number.isSafeInteger(body.amount) || body.amount <= 0) throw new ServiceError(400, 'amount must be a positive integer');
    const mintUrl = u.mintUrl || this.defaultMint;
    if (!mintUrl) throw new ServiceError(409, 'the user has no mint and no default mint is configured');
    const locked = u.lockQuote;
    const request = { amount: body.amount, unit: 'sat', ...(locked ? { pubkey: `02${u.pubkey}` } : {}) };
    const quote = await mintCall(mintUrl, 'POST', '/v1/mint/quote/bolt11', request);
    if (typeof quote.quote !== 'string') throw new ServiceError(502, 'the mint answered a quote without an id');
    const paid = await mintCall(mintUrl, 'POST', `/_admin/mint-quotes/${encodeURIComponent(quote.quote)}/pay`);
    const q = {
      mintUrl,
      quoteId: quote.quote,
      amount: body.amount,
      state: typeof paid.state === 'string' ? paid.state : 'PAID',
      locked,
      paidAt: nowSeconds(),
      tracked: true,
    };
    u.quotes.push(q);
    return { ...ZapdockService.quoteRecord(q), pubkey: u.pubkey, request: quote.request };
  }

  // Quotes listed as given, without a mint behind them (their state never
  // changes): for listings a client must page through or pass over.
  addQuotes(body) {
    if (!isObject(body) || !Array.isArray(body.quotes)) throw new ServiceError(400, 'give {"pubkey", "quotes": [...]}');
    const u = this.user(parsePubkey(body.pubkey));
    const added = body.quotes.map((q, i) => {
      if (!isObject(q) || typeof q.quoteId !== 'string' || !Number.isSafeInteger(q.amount) || q.amount < 0) {
        throw new ServiceError(400, `quotes[${i}] needs "quoteId" and a non-negative "amount"`);
      }
      return {
        mintUrl: typeof q.mintUrl === 'string' ? q.mintUrl : u.mintUrl || this.defaultMint,
        quoteId: q.quoteId,
        amount: q.amount,
        state: typeof q.state === 'string' ? q.state : 'PAID',
        locked: q.locked === true,
        paidAt: Number.isSafeInteger(q.paidAt) ? q.paidAt : nowSeconds(),
        tracked: false,
      };
    });
    u.quotes.push(...added);
    return { added: added.length, quotes: u.quotes.length };
  }

  usersAnswer() {
    return {
      users: [...this.users.values()].map((u) => ({
        ...ZapdockService.userRecord(u),
        npub: nip19.npubEncode(u.pubkey),
        createdAt: u.createdAt,
        quotes: u.quotes.map(ZapdockService.quoteRecord),
      })),
    };
  }

  // Merges switches into the current set; false or null turns one off.
  setFaults(body) {
    if (!isObject(body)) throw new ServiceError(400, 'body must be an object');
    const next = { ...this.faults };
    for (const [key, value] of Object.entries(body)) {
      if (!(key in NO_FAULTS)) throw new ServiceError(400, `unknown fault ${key}`);
      if (key === 'errorEnvelope' || key === 'plain401') {
        next[key] = pathSwitch(key, value);
      } else if (key === 'pageLength') {
        if (!Number.isInteger(value) || value < 0 || value > 1_000_000) {
          throw new ServiceError(400, 'pageLength must be a whole number from 0 to 1000000');
        }
        next[key] = value;
      } else if (key === 'userInfo') {
        next[key] = shownUserInfo(value);
      } else {
        if (typeof value !== 'boolean') throw new ServiceError(400, `${key} must be a boolean`);
        next[key] = value;
      }
    }
    this.faults = next;
    return { faults: this.faults };
  }

  clearFaults() {
    this.faults = { ...NO_FAULTS };
    return { faults: this.faults };
  }

  // The answer a path switch puts in place of the real one, or null.
  wireFault(path) {
    const hits = (f) => f && (f.path === null || f.path === path);
    if (hits(this.faults.plain401)) return { status: 401, text: '\nunauthorized\n', contentType: 'text/plain; charset=utf-8', fault: 'plain401' };
    if (hits(this.faults.errorEnvelope)) {
      return { status: 200, envelope: { error: true, message: this.faults.errorEnvelope.message, data: null }, fault: 'errorEnvelope' };
    }
    return null;
  }
}

function pathSwitch(key, value) {
  if (value === false || value === null) return null;
  if (value === true) value = {};
  if (!isObject(value)) throw new ServiceError(400, `${key} must be true, false or {"path"${key === 'errorEnvelope' ? ', "message"' : ''}}`);
  if (value.path !== undefined && (typeof value.path !== 'string' || !value.path.startsWith('/'))) {
    throw new ServiceError(400, `${key}.path must start with /`);
  }
  const path = value.path ?? null;
  if (key === 'plain401') return { path };
  return { path, message: typeof value.message === 'string' ? value.message : 'service unavailable' };
}

// What user info shows instead of the settings a user made: a service that
// accepted a request but did not apply it.
function shownUserInfo(value) {
  if (value === false || value === null) return null;
  const bad = () => new ServiceError(400, 'userInfo must be false or {"mintUrl"?: text, "lockQuote"?: bool}');
  if (!isObject(value)) throw bad();
  const shown = {};
  for (const [k, v] of Object.entries(value)) {
    if (!((k === 'mintUrl' && typeof v === 'string') || (k === 'lockQuote' && typeof v === 'boolean'))) throw bad();
    shown[k] = v;
  }
  return shown;
}

// One call to a mint; its JSON answer, or a 502 ServiceError naming what failed.
async function mintCall(base, method, path, body) {
  const url = base.replace(/\/+$/, '') + path;
  let r;
  let text;
  try {
    r = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(MINT_TIMEOUT_MS),
    });
    text = await r.text();
  } catch (e) {
    throw new ServiceError(502, `mint ${method} ${path}: ${e.cause?.message ?? e.message}`);
  }
  if (!r.ok) throw new ServiceError(502, `mint ${method} ${path}: ${r.status} ${text.trim()}`);
  try {
    return JSON.parse(text);
  } catch {
    throw new ServiceError(502, `mint ${method} ${path}: answer is not JSON`);
  }
}
