// HTTP face of the sandbox Lightning-address service: the four signed user
// endpoints the wallet relies on, every answer in the service's envelope
// {"error", "message", "data"}, and an unsigned admin API under /_admin/ to
// pay users, list them, switch faults on and read the request log.
//
//   node sandbox/zapdock/server.js [--port N] [--host H] [--mint URL] [--strict-auth]
// prints one line {"url": "http://127.0.0.1:PORT"} once it listens.
import http from 'node:http';
import { closeServer, isMain, listen, readBody, runAsProgram, splitTarget } from '../common/http.js';
import { AuthError, checkRequestAuth, peekAuthEvent } from '../common/nip98.js';
import { ServiceError, ZapdockService } from './service.js';

const REQUEST_LOG_LIMIT = 2000;

function send(res, status, text, contentType) {
  if (res.writableEnded || res.destroyed) return;
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function sendJSON(res, status, body) {
  send(res, status, JSON.stringify(body), 'application/json');
}

function envelope(data, message = 'ok') {
  return { error: false, message, data };
}

function failure(message) {
  return { error: true, message, data: null };
}

// A body that is empty or a JSON object; anything else is refused.
function parseBody(buf) {
  if (buf.length === 0) return undefined;
  let v;
  try {
    v = JSON.parse(buf.toString('utf8'));
  } catch {
    throw new ServiceError(400, 'body is not valid JSON');
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new ServiceError(400, 'body must be a JSON object');
  return v;
}

function route(table, method, path) {
  let pathSeen = false;
  for (const [m, re, fn] of table) {
    if (!re.test(path)) continue;
    pathSeen = true;
    if (m === method) return { fn };
  }
  return pathSeen ? { methodNotAllowed: true } : null;
}

/**
 * Starts the service. Options: port (0 = free port), host ('127.0.0.1'),
 * mintUrl (the mint of users who set none; '' = none), strictAuth (false:
 * with it the header's tags must be exactly u, method, n, [payload]).
 * Returns { url, close(), state: { service, requests, seen, config } }.
 */
export async function startZapdock(opts = {}) {
  const service = new ZapdockService({ mintUrl: opts.mintUrl ?? '' });
  const config = { strictAuth: opts.strictAuth === true };
  const state = { service, requests: [], seen: new Map(), config };

  const userRoutes = [
    ['PATCH', /^\/api\/v2\/user\/mint$/, (c) => service.setMint(c.user, c.body)],
    ['PATCH', /^\/api\/v2\/user\/lock$/, (c) => service.setLock(c.user, c.body)],
    ['GET', /^\/api\/v2\/user\/info$/, (c) => service.info(c.user)],
    ['GET', /^\/api\/v2\/wallet\/quotes$/, (c) => service.quotes(c.user, c.query)],
  ];

  const adminRoutes = [
    ['POST', /^\/_admin\/pay$/, (c) => service.pay(c.body)],
    ['POST', /^\/_admin\/quotes$/, (c) => service.addQuotes(c.body)],
    ['GET', /^\/_admin\/users$/, () => service.usersAnswer()],
    ['GET', /^\/_admin\/faults$/, () => ({ faults: service.faults })],
    ['POST', /^\/_admin\/faults$/, (c) => service.setFaults(c.body ?? {})],
    ['DELETE', /^\/_admin\/faults$/, () => service.clearFaults()],
    ['GET', /^\/_admin\/config$/, () => ({ mintUrl: service.defaultMint, strictAuth: config.strictAuth })],
    [
      'POST',
      /^\/_admin\/config$/,
      (c) => {
        const b = c.body ?? {};
        if (b.mintUrl !== undefined && typeof b.mintUrl !== 'string') throw new ServiceError(400, 'mintUrl must be text');
        if (b.strictAuth !== undefined && typeof b.strictAuth !== 'boolean') throw new ServiceError(400, 'strictAuth must be a boolean');
        if (b.mintUrl !== undefined) service.defaultMint = b.mintUrl;
        if (b.strictAuth !== undefined) config.strictAuth = b.strictAuth;
        return { mintUrl: service.defaultMint, strictAuth: config.strictAuth };
      },
    ],
    ['GET', /^\/_admin\/requests$/, () => ({ requests: state.requests })],
    ['DELETE', /^\/_admin\/requests$/, () => ({ removed: state.requests.splice(0).length })],
  ];

  async function handleAdmin(req, res, path, raw) {
    const r = route(adminRoutes, req.method, path);
    if (!r) return sendJSON(res, 404, { error: 'no such admin route' });
    if (r.methodNotAllowed) return sendJSON(res, 405, { error: 'method not allowed' });
    try {
      return sendJSON(res, 200, await r.fn({ body: parseBody(raw) }));
    } catch (e) {
      if (e instanceof ServiceError) return sendJSON(res, e.status, { error: e.message });
      throw e;
    }
  }

  function logRequest(req, rawUrl, path, raw) {
    const entry = {
      at: Date.now(),
      method: req.method,
      url: rawUrl,
      path,
      headers: {
        'user-agent': req.headers['user-agent'] ?? null,
        'content-type': req.headers['content-type'] ?? null,
      },
      authorization: req.headers.authorization ?? null,
      auth: peekAuthEvent(req.headers.authorization),
      body: raw.toString('utf8'),
      pubkey: null,
      status: null,
      error: null,
      fault: null,
    };
    state.requests.push(entry);
    if (state.requests.length > REQUEST_LOG_LIMIT) state.requests.splice(0, state.requests.length - REQUEST_LOG_LIMIT);
    return entry;
  }

  async function handle(req, res) {
    const { rawUrl, path, query } = splitTarget(req);
    const raw = await readBody(req).catch((e) => e);
    if (raw instanceof Error) return sendJSON(res, raw.status ?? 400, failure(raw.message));
    if (path.startsWith('/_admin/')) return handleAdmin(req, res, path, raw);

    const entry = logRequest(req, rawUrl, path, raw);
    const reply = (status, body) => {
      entry.status = status;
      if (body.error) entry.error = body.message;
      sendJSON(res, status, body);
    };
    const r = route(userRoutes, req.method, path);
    if (!r) return reply(404, failure('not found'));
    if (r.methodNotAllowed) return reply(405, failure('method not allowed'));

    // NIP-98 as this service reads it: the "u" tag names the base URL and the
    // path, never the query, and the method is compared as sent.
    let event;
    try {
      event = checkRequestAuth({
        header: req.headers.authorization,
        url: `http://${req.headers.host ?? ''}${path}`,
        method: req.method,
        body: raw,
        seen: state.seen,
        strict: config.strictAuth,
      });
    } catch (e) {
      if (e instanceof AuthError) return reply(401, failure(e.message));
      throw e;
    }
    entry.pubkey = event.pubkey;
    const user = service.user(event.pubkey);

    const fault = service.wireFault(path);
    if (fault) {
      entry.fault = fault.fault;
      if (fault.envelope) return reply(fault.status, fault.envelope);
      entry.status = fault.status;
      return send(res, fault.status, fault.text, fault.contentType);
    }
    try {
      return reply(200, envelope(await r.fn({ user, body: parseBody(raw), query })));
    } catch (e) {
      if (e instanceof ServiceError) return reply(e.status, failure(e.message));
      throw e;
    }
  }

  const server = http.createServer((req, res) => {
    res.on('error', () => {});
    req.on('error', () => {});
    handle(req, res).catch((e) => {
      process.stderr.write(`sandbox zapdock: ${e.stack ?? e}\n`);
      if (!res.headersSent) sendJSON(res, 500, failure(`internal error: ${e.message}`));
      else res.destroy();
    });
  });
  server.on('clientError', (err, socket) => socket.destroy());

  const url = await listen(server, opts);
  return { url, close: () => closeServer(server), state };
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') {
      const v = next();
      if (!/^\d+$/.test(v)) throw new Error('--port needs a whole number');
      opts.port = Number(v);
    } else if (a === '--host') opts.host = next();
    else if (a === '--mint') opts.mintUrl = next();
    else if (a === '--strict-auth') opts.strictAuth = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

if (isMain(import.meta.url)) await runAsProgram('zapdock', parseArgs, startZapdock);
