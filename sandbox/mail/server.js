#!/usr/bin/env node
// Local stand-in for the hosted larkpost mail service, for tests and demos.
// Signed API under /v1, unsigned discovery, and an unsigned admin API under
// /_admin/ that tests use to deliver mail, settle invoices and inspect requests.
import http from 'node:http';
import { isMain, listen, readBody, serveAsProgram, splitTarget } from '../common/http.js';
import { AuthError, checkRequestAuth, peekAuthEvent } from '../common/nip98.js';
import { MailService } from './service.js';

const MAX_LOGGED = 2000;

function sendJSON(res, status, body) {
  if (res.writableEnded || res.destroyed) return;
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

function parseJSONObject(buf) {
  if (buf.length === 0) return { error: 'request body must be a JSON object' };
  try {
    const v = JSON.parse(buf.toString('utf8'));
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return { error: 'request body must be a JSON object' };
    return { value: v };
  } catch {
    return { error: 'request body is not valid JSON' };
  }
}

// Signed routes: [method, pattern, handler(ctx) -> result], `box` = mailbox needed.
function signedRoutes(svc) {
  const withBox = (fn) => (ctx) => {
    const box = svc.mailboxes.get(ctx.pubkey);
    return box ? fn(box, ctx) : { status: 404, body: { error: 'mailbox not found' } };
  };
  return [
    ['GET', /^\/v1\/mailbox$/, (c) => svc.getMailbox(c.pubkey)],
    ['POST', /^\/v1\/mailbox$/, (c) => svc.createMailbox(c.pubkey, c.json), { pow: true, json: true }],
    ['PUT', /^\/v1\/lightning$/, withBox((b, c) => svc.setLightning(b, c.json)), { json: true }],
    ['POST', /^\/v1\/aliases$/, withBox((b, c) => svc.createAlias(b, c.json)), { json: true }],
    ['GET', /^\/v1\/messages$/, withBox((b, c) => svc.listMessages(b, c.query, c.signal))],
    ['GET', /^\/v1\/messages\/([^/]+)$/, withBox((b, c) => svc.getMessage(b, c.params[0], c.query))],
    ['DELETE', /^\/v1\/messages\/([^/]+)$/, withBox((b, c) => svc.deleteMessage(b, c.params[0]))],
    ['POST', /^\/v1\/send$/, withBox((b, c) => svc.send(b, c.json)), { json: true }],
    ['GET', /^\/v1\/outbox$/, withBox((b) => svc.outbox(b))],
    ['GET', /^\/v1\/invoices\/([^/]+)$/, (c) => svc.getInvoice(c.pubkey, c.params[0])],
    ['GET', /^\/v1\/storage$/, (c) => svc.storageJSON(c.pubkey)],
    ['POST', /^\/v1\/storage$/, (c) => svc.buyStorage(c.pubkey, c.json), { json: true }],
  ];
}

function adminRoutes(svc, state) {
  return [
    ['GET', /^\/_admin\/config$/, () => ({ status: 200, body: svc.config })],
    ['POST', /^\/_admin\/config$/, (c) => svc.updateConfig(c.json)],
    ['POST', /^\/_admin\/deliver$/, (c) => svc.deliver(c.json)],
    ['POST', /^\/_admin\/expire-alias$/, (c) => svc.expireAlias(c.json.address)],
    ['GET', /^\/_admin\/mailboxes$/, () => ({ status: 200, body: { mailboxes: svc.mailboxSummaries() } })],
    ['GET', /^\/_admin\/invoices$/, () => ({ status: 200, body: { invoices: svc.invoicesJSON() } })],
    ['POST', /^\/_admin\/invoices\/([^/]+)\/pay$/, (c) => svc.adminPay({ id: c.params[0] })],
    ['POST', /^\/_admin\/pay-invoice$/, (c) => svc.adminPay({ bolt11: c.json.bolt11, paymentHash: c.json.payment_hash })],
    ['GET', /^\/_admin\/send-outcomes$/, () => ({ status: 200, body: Object.fromEntries(svc.sendOutcomes) })],
    ['POST', /^\/_admin\/send-outcomes$/, (c) => svc.setSendOutcomes(c.json)],
    ['GET', /^\/_admin\/sent$/, () => ({ status: 200, body: { sent: svc.sent } })],
    ['GET', /^\/_admin\/requests$/, () => ({ status: 200, body: { requests: state.requests } })],
    ['POST', /^\/_admin\/reset-requests$/, () => {
      state.requests.length = 0;
      return { status: 200, body: { ok: true } };
    }],
    ['GET', /^\/_admin\/polls$/, () => ({ status: 200, body: { open: svc.openPolls } })],
    ['GET', /^\/_admin\/seal-key$/, () => ({ status: 200, body: svc.sealInfo() })],
  ];
}

function match(routes, method, path) {
  let pathKnown = false;
  for (const [m, re, fn, flags] of routes) {
    const hit = re.exec(path);
    if (!hit) continue;
    pathKnown = true;
    if (m === method) return { fn, flags: flags ?? {}, params: hit.slice(1) };
  }
  return pathKnown ? { methodNotAllowed: true } : null;
}

function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

/**
 * Start the service. Options: port (0 = free port), host ('127.0.0.1'),
 * createPow (12), domain ('sandbox.larkpost.test'), sealed (true),
 * sendPerDay, priceNewRecipient, storageTiers, defaultRetentionDays,
 * bounceLimit, reservedNames, strictAuth, invoiceMint, sealKey (hex).
 * Returns { url, close(), state }.
 */
export async function startMailService(opts = {}) {
  const svc = new MailService(opts);
  const state = {
    service: svc,
    requests: [],
    seen: new Map(),
    get openPolls() {
      return svc.openPolls;
    },
    get config() {
      return svc.config;
    },
  };
  const signed = signedRoutes(svc);
  const admin = adminRoutes(svc, state);

  async function handle(req, res) {
    const { rawUrl, path, query } = splitTarget(req);
    let body;
    try {
      body = await readBody(req);
    } catch (e) {
      sendJSON(res, e.status ?? 400, { error: e.status === 413 ? 'request body too large' : 'could not read request body' });
      return;
    }

    if (path.startsWith('/_admin/')) {
      const r = match(admin, req.method, path);
      if (!r) return sendJSON(res, 404, { error: 'not found' });
      if (r.methodNotAllowed) return sendJSON(res, 405, { error: 'method not allowed' });
      let json = {};
      if (req.method === 'POST' && body.length) {
        const p = parseJSONObject(body);
        if (p.error) return sendJSON(res, 400, { error: p.error });
        json = p.value;
      }
      const params = r.params.map(decodeSegment);
      const out = await r.fn({ json, params, query });
      return sendJSON(res, out.status, out.body);
    }

    const entry = {
      time: new Date().toISOString(),
      method: req.method,
      url: rawUrl,
      full_url: `http://${req.headers.host ?? ''}${rawUrl}`,
      path,
      query: Object.fromEntries(query),
      headers: { ...req.headers },
      content_type: req.headers['content-type'] ?? null,
      authorization: req.headers.authorization ?? null,
      body: body.toString('utf8'),
      auth: null,
      status: null,
      error: null,
    };
    state.requests.push(entry);
    if (state.requests.length > MAX_LOGGED) state.requests.shift();
    const reply = (status, payload) => {
      entry.status = status;
      if (payload && typeof payload.error === 'string') entry.error = payload.error;
      sendJSON(res, status, payload);
    };

    if (req.method === 'GET' && path === '/.well-known/larkpost') return reply(200, svc.discovery());
    if (req.method === 'GET' && path === '/docs') return reply(200, { docs: 'larkpost sandbox mail service', discovery: '/.well-known/larkpost' });

    const r = match(signed, req.method, path);
    if (!r) return reply(404, { error: 'not found' });
    if (r.methodNotAllowed) return reply(405, { error: 'method not allowed' });
    const params = r.params.map(decodeSegment);
    if (params.includes(null)) return reply(400, { error: 'bad path escape' });

    entry.auth = peekAuthEvent(req.headers.authorization);
    let event;
    try {
      event = checkRequestAuth({
        header: req.headers.authorization,
        url: entry.full_url,
        method: req.method,
        body,
        seen: state.seen,
        pow: r.flags.pow ? svc.config.create_pow : 0,
        strict: svc.config.strict_auth,
      });
    } catch (e) {
      if (e instanceof AuthError) return reply(401, { error: e.message });
      throw e;
    }

    let json = {};
    if (r.flags.json) {
      const ct = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
      if (body.length && ct !== 'application/json') return reply(415, { error: 'content-type must be application/json' });
      const p = parseJSONObject(body);
      if (p.error) return reply(400, { error: p.error });
      json = p.value;
    }

    const ac = new AbortController();
    // 'close' on the response before it finished means the client went away.
    res.on('close', () => {
      if (!res.writableFinished) ac.abort();
    });
    const out = await r.fn({ pubkey: event.pubkey, json, params, query, signal: ac.signal });
    if (out === null) {
      entry.status = 'aborted';
      return;
    }
    reply(out.status, out.body);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      process.stderr.write(`sandbox mail: ${e?.stack ?? e}\n`);
      sendJSON(res, 500, { error: 'internal error' });
    });
  });
  server.keepAliveTimeout = 30_000;

  const url = await listen(server, opts);
  svc.baseUrl = url;

  let closing = null;
  const close = () => {
    closing ??= new Promise((resolve) => {
      // Held polls get their (empty) answer before the sockets go.
      svc.endAllPolls();
      setImmediate(() => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    });
    return closing;
  };
  return { url, close, state };
}

function parseArgs(argv) {
  const opts = {};
  let exitOnStdinClose = false;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const int = (v) => {
      if (!/^\d+$/.test(v)) throw new Error(`${a} needs a whole number`);
      return Number(v);
    };
    switch (a) {
      case '--port': opts.port = int(next()); break;
      case '--host': opts.host = next(); break;
      case '--create-pow': opts.createPow = int(next()); break;
      case '--domain': opts.domain = next(); break;
      case '--send-per-day': opts.sendPerDay = int(next()); break;
      case '--sealed': opts.sealed = true; break;
      case '--no-seal': opts.sealed = false; break;
      case '--strict-auth': opts.strictAuth = true; break;
      case '--exit-on-stdin-close': exitOnStdinClose = true; break;
      default: throw new Error(`unknown option: ${a}`);
    }
  }
  return { opts, exitOnStdinClose };
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\nusage: server.js [--port N] [--host H] [--create-pow N] [--domain D] [--send-per-day N] [--sealed|--no-seal] [--strict-auth] [--exit-on-stdin-close]\n`);
    process.exit(2);
  }
  await serveAsProgram(startMailService, parsed.opts, { exitOnStdinClose: parsed.exitOnStdinClose });
}

if (isMain(import.meta.url)) {
  main().catch((e) => {
    process.stderr.write(`sandbox mail: ${e?.stack ?? e}\n`);
    process.exit(1);
  });
}
