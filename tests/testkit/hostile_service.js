// A hostile or broken mail service for the end-to-end tests: a small,
// permissive stand-in for the mail service (one mailbox, no signature checks)
// whose answers tests bend with switches, to show that the server survives
// what a real service, a compromised one or a man in the middle could send.
//
//   const svc = await startHostileService({ createPow: 0 });
//   svc.addMessage({ subject: 'hi', codes: ['123456'] });            // plain
//   svc.addMessage({ subject: 'hi' }, { sealed: true });             // sealed to the mailbox key
//   svc.addMessage({ subject: 'X' }, { raw: { subject: Buffer.from([0x58, 0xff]) } });
//   svc.route('GET /v1/mailbox', { hang: true });                    // never answers
//   svc.route('GET /v1/messages', { status: 500, bytes: 1 << 30 });  // 1 GiB error body
//   svc.set({ ignoreWait: true, maxLimit: 50 });
//
// Switches (svc.set):
//   createPow      the discovery document's "create_pow" (default 0)
//   ignoreWait     lists answer at once, whatever "wait" asks
//   maxLimit       the largest page a list returns (default 500)
// Route overrides (svc.route('METHOD /path-prefix', o), matched by prefix,
// newest first; o.times limits how often it applies):
//   status, body (object, string or Buffer), hang (never answer),
//   delayMs, bytes (a body of that many bytes, streamed, JSON-looking),
//   depth (a body of that many nested brackets), contentType.
// Raw fields (addMessage's raw): member name -> Buffer, written verbatim
// between the quotes, so a test can send bytes that are not UTF-8 or escapes
// such as \udc00 that JSON.stringify never writes; an array of Buffers makes
// a list of such strings ("codes", "warnings"). In a sealed message the raw
// body members ("text", "html") go into the sealed body, the others into the
// sealed header.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { generateSecretKey } from 'nostr-tools';
import { seal } from '../../sandbox/mail/seal.js';

const DOMAIN = 'hostile.larkpost.test';

// A JSON text with the raw members spliced in: each raw member becomes a
// placeholder string first, then the placeholder's quoted form is replaced
// by the raw bytes between quotes.
function encodeWithRaw(obj, raw) {
  const marks = new Map();
  const copy = { ...obj };
  const markFor = (bytes) => {
    const mark = `@@raw-${randomBytes(8).toString('hex')}@@`;
    marks.set(mark, Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes, 'latin1'));
    return mark;
  };
  for (const [name, bytes] of Object.entries(raw ?? {})) {
    copy[name] = Array.isArray(bytes) ? bytes.map(markFor) : markFor(bytes);
  }
  let out = Buffer.from(JSON.stringify(copy), 'utf8');
  for (const [mark, bytes] of marks) {
    const at = out.indexOf(Buffer.from(mark));
    out = Buffer.concat([out.subarray(0, at), bytes, out.subarray(at + mark.length)]);
  }
  return out;
}

export async function startHostileService(options = {}) {
  const sw = { createPow: 0, ignoreWait: false, maxLimit: 500, ...options };
  const routes = [];
  const requests = [];
  const sealSk = generateSecretKey();
  let mailbox = null; // { pubkey, name }
  let counter = 0;
  // Each entry: { id, plain (object), raw (name -> Buffer), sealed (bool), rawHeader (Buffer|null) }
  const messages = [];
  const waiters = new Set();
  const sockets = new Set();

  const nextId = () => `m${String(++counter).padStart(10, '0')}`;
  const now = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');

  function messageBytes(m) {
    if (!m.sealed) return encodeWithRaw({ id: m.id, received_at: m.receivedAt, size: 100, ...m.plain }, m.raw);
    // Sealed: the header fields travel inside "sealed", as JSON text that may
    // itself hold raw bytes.
    const { text = '', html = '', links = [], ...header } = m.plain;
    const { text: rawText, html: rawHTML, ...rawHeader } = m.raw ?? {};
    const rawBody = Object.fromEntries(Object.entries({ text: rawText, html: rawHTML }).filter(([, v]) => v !== undefined));
    const headerText = encodeWithRaw({ to: `agent@${DOMAIN}`, auth: { spf: 'none', dkim: [], aligned: false }, codes: [], warnings: [], ...header }, rawHeader);
    const bodyText = encodeWithRaw({ text, html, links }, rawBody);
    return Buffer.from(JSON.stringify({
      id: m.id,
      received_at: m.receivedAt,
      size: 100,
      sealed: seal(sealSk, mailbox.pubkey, headerText),
      sealed_body: seal(sealSk, mailbox.pubkey, bodyText),
    }));
  }

  function mailboxJSON() {
    return {
      npub: '',
      addresses: [`${mailbox.name || 'agent'}@${DOMAIN}`],
      created_at: now(),
      retention_days: 7,
    };
  }

  function listBody(after, limit) {
    const newer = messages.filter((m) => !after || after === 'beginning' || m.id > after);
    const page = newer.slice().reverse().slice(0, limit);
    return Buffer.concat([
      Buffer.from('{"messages":['),
      ...page.flatMap((m, i) => (i ? [Buffer.from(','), messageBytes(m)] : [messageBytes(m)])),
      Buffer.from(']}'),
    ]);
  }

  function pubkeyOf(req) {
    try {
      const b64 = String(req.headers.authorization ?? '').replace(/^nostr /i, '');
      return JSON.parse(Buffer.from(b64, 'base64').toString('utf8')).pubkey ?? null;
    } catch {
      return null;
    }
  }

  function sendBody(res, status, body, contentType = 'application/json') {
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    res.writeHead(status, { 'content-type': contentType, 'content-length': buf.length });
    res.end(buf);
  }

  // Streams n bytes of a JSON-looking body without holding it in memory.
  function streamBytes(res, status, n, contentType) {
    res.writeHead(status, { 'content-type': contentType, 'content-length': n });
    const head = Buffer.from('{"error":"');
    const chunk = Buffer.alloc(1 << 16, 'x');
    let left = n;
    const first = head.subarray(0, Math.min(head.length, left));
    left -= first.length;
    res.write(first);
    const pump = () => {
      while (left > 0) {
        const piece = chunk.subarray(0, Math.min(chunk.length, left));
        left -= piece.length;
        if (!res.write(piece)) {
          res.once('drain', pump);
          return;
        }
      }
      res.end();
    };
    res.on('error', () => {});
    pump();
  }

  async function applyOverride(o, req, res) {
    if (o.delayMs) await new Promise((r) => setTimeout(r, o.delayMs));
    if (o.hang) return; // the socket stays open until the client goes or the service closes
    const status = o.status ?? 200;
    const type = o.contentType ?? 'application/json';
    if (o.bytes !== undefined) return streamBytes(res, status, o.bytes, type);
    if (o.depth !== undefined) return sendBody(res, status, Buffer.from('['.repeat(o.depth) + ']'.repeat(o.depth)), type);
    return sendBody(res, status, o.body ?? {}, type);
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const key = `${req.method} ${url.pathname}`;
    let body = Buffer.alloc(0);
    for await (const c of req) body = Buffer.concat([body, c]);
    requests.push({ method: req.method, url: req.url, path: url.pathname, time: Date.now(), body: body.toString('utf8') });

    for (let i = routes.length - 1; i >= 0; i--) {
      const r = routes[i];
      if (!key.startsWith(r.prefix)) continue;
      if (r.times !== undefined && r.times-- <= 0) continue;
      return applyOverride(r.o, req, res);
    }

    if (key === 'GET /.well-known/larkpost') {
      return sendBody(res, 200, {
        service: 'larkpost-hostile', domain: DOMAIN, create_pow: sw.createPow, receive: true, send: true,
        send_per_day: 50, send_policy: 'paid', encrypted: true, retention_days: 7,
      });
    }
    const pubkey = pubkeyOf(req);
    if (key === 'GET /v1/mailbox') return mailbox ? sendBody(res, 200, mailboxJSON()) : sendBody(res, 404, { error: 'no mailbox' });
    if (key === 'POST /v1/mailbox') {
      let name = '';
      try { name = JSON.parse(body.toString('utf8')).name ?? ''; } catch { /* empty name */ }
      mailbox = { pubkey, name };
      return sendBody(res, 201, mailboxJSON());
    }
    if (!mailbox) return sendBody(res, 404, { error: 'no mailbox' });
    if (key === 'POST /v1/aliases') {
      return sendBody(res, 201, {
        address: `${randomBytes(5).toString('hex')}@${DOMAIN}`, label: '', allow_from: '',
        expires_at: new Date(Date.now() + 86400000).toISOString(), created_at: now(),
      });
    }
    if (key === 'GET /v1/messages') {
      const after = url.searchParams.get('after') ?? '';
      const limit = Math.min(Number(url.searchParams.get('limit') ?? 50) || 50, sw.maxLimit);
      const wait = Math.min(Number(url.searchParams.get('wait') ?? 0) || 0, 110);
      const hasNewer = () => messages.some((m) => !after || after === 'beginning' || m.id > after);
      if (!hasNewer() && wait > 0 && !sw.ignoreWait) {
        await new Promise((resolve) => {
          const w = {};
          const timer = setTimeout(() => w.wake(), wait * 1000);
          w.wake = () => { clearTimeout(timer); waiters.delete(w); resolve(); };
          waiters.add(w);
          res.on('close', () => w.wake());
        });
        if (res.destroyed) return;
      }
      return sendBody(res, 200, listBody(after, limit));
    }
    const one = /^\/v1\/messages\/(.+)$/.exec(url.pathname);
    if (one) {
      const id = decodeURIComponent(one[1]);
      const m = messages.find((x) => x.id === id);
      if (!m) return sendBody(res, 404, { error: 'no such message' });
      if (req.method === 'DELETE') {
        messages.splice(messages.indexOf(m), 1);
        return sendBody(res, 200, {});
      }
      return sendBody(res, 200, messageBytes(m));
    }
    if (key === 'POST /v1/send') return sendBody(res, 200, { message_id: `s${++counter}`, accepted: [], rejected: [] });
    return sendBody(res, 404, { error: 'not found' });
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      process.stderr.write(`hostile service: ${e?.stack ?? e}\n`);
      if (!res.headersSent) sendBody(res, 500, { error: 'internal error' });
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    requests,
    // Switches; see the top of this file.
    set(changes) { Object.assign(sw, changes); },
    // Overrides the answers of requests whose "METHOD /path" starts with prefix.
    route(prefix, o) { routes.push({ prefix, o, times: o.times }); },
    clearRoutes() { routes.length = 0; },
    // Adds a message as newest; fields as the service's message record.
    addMessage(plain, { sealed = false, raw = null } = {}) {
      if (sealed && !mailbox) throw new Error('sealed messages need the mailbox to exist first');
      const m = { id: nextId(), receivedAt: now(), plain, raw, sealed };
      messages.push(m);
      for (const w of [...waiters]) w.wake();
      return m.id;
    },
    get mailbox() { return mailbox; },
    // Open connections right now (for tests of connection reuse and leaks).
    get openSockets() { return sockets.size; },
    async close() {
      for (const w of [...waiters]) w.wake();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
