// HTTP face of the sandbox mint: the Cashu v1 API on loopback, an unsigned
// admin API under /_admin/ for tests, fault injection (injected answers,
// held requests, connections dropped after acting) and a request log.
//
//   node sandbox/mint/server.js [--port N] [--host H] [--seed HEX]
//        [--input-fee-ppk N] [--inactive-fee-ppk N] [--no-inactive-keyset]
//        [--nut20-legacy] [--key-levels N] [--pay-notify URL]
// prints one line {"url": "http://127.0.0.1:PORT"} once it listens.
import http from 'node:http';
import { closeServer, isMain, listen, readBody, runAsProgram } from '../common/http.js';
import { MintRefusal } from './errors.js';
import { AdminError, SandboxMint } from './mint.js';

const REQUEST_LOG_LIMIT = 2000;
// Just past the 4 MiB that clients are expected to read of an answer.
const DEFAULT_OVERSIZE = 4 * 1024 * 1024 + 64 * 1024;

class BadBody extends Error {}

function parseJson(text) {
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw new BadBody('body is not valid JSON');
  }
}

function send(res, status, body, contentType = 'application/json') {
  const payload = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(payload) });
  res.end(payload);
}

// The body of an injected answer, padded to `size` bytes when asked. A JSON
// object stays valid JSON (the padding goes into a "pad" member), so only a
// reader that stops early fails to decode it.
function injectedBody(rule) {
  let text;
  let contentType = rule.contentType;
  if (rule.body !== undefined && rule.body !== null && typeof rule.body === 'object') {
    text = JSON.stringify(rule.body);
    contentType ??= 'application/json';
  } else {
    text = rule.body === undefined || rule.body === null ? '' : String(rule.body);
    contentType ??= 'text/plain; charset=utf-8';
  }
  if (rule.oversize) {
    const size = rule.oversize === true ? DEFAULT_OVERSIZE : rule.oversize;
    if (typeof rule.body === 'object' && rule.body !== null && !Array.isArray(rule.body)) {
      const base = JSON.stringify({ ...rule.body, pad: '' });
      text = JSON.stringify({ ...rule.body, pad: 'x'.repeat(Math.max(0, size - base.length)) });
    } else {
      text += 'x'.repeat(Math.max(0, size - Buffer.byteLength(text)));
    }
  }
  return { text, contentType };
}

function pathMatches(pattern, path) {
  return pattern.endsWith('*') ? path.startsWith(pattern.slice(0, -1)) : pattern === path;
}

function safeDecode(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// What every rule has: the path it matches (a trailing * matches a prefix),
// the method (any when absent) and whether the first match uses it up.
function matcherRule(body, id) {
  if (body === null || typeof body !== 'object' || typeof body.path !== 'string' || !body.path.startsWith('/')) {
    throw new AdminError(400, 'give at least {"path": "/v1/..."}');
  }
  return {
    id,
    path: body.path,
    method: typeof body.method === 'string' ? body.method.toUpperCase() : undefined,
    once: body.once !== false,
  };
}

// The first rule matching the request; a once-rule is removed as it is taken.
function takeRule(rules, method, path) {
  const i = rules.findIndex((r) => pathMatches(r.path, path) && (!r.method || r.method === method));
  if (i < 0) return null;
  const rule = rules[i];
  if (rule.once) rules.splice(i, 1);
  return rule;
}

function validateRule(body, nextId) {
  const base = matcherRule(body, nextId);
  const status = body.status ?? 500;
  if (!Number.isInteger(status) || status < 200 || status > 599) throw new AdminError(400, 'status must be 200..599');
  const oversize = body.oversize ?? false;
  if (!(oversize === false || oversize === true || (Number.isSafeInteger(oversize) && oversize > 0))) {
    throw new AdminError(400, 'oversize must be true or a byte count');
  }
  const delay = body.delay_ms ?? 0;
  if (!Number.isFinite(delay) || delay < 0) throw new AdminError(400, 'delay_ms must be a non-negative number');
  return {
    ...base,
    status,
    body: body.body,
    contentType: typeof body.contentType === 'string' ? body.contentType : undefined,
    delay_ms: delay,
    oversize,
    drop: body.drop === true,
  };
}

export async function startMint(opts = {}) {
  const mint = new SandboxMint(opts);
  const injections = [];
  const holds = []; // rules that hold matching requests before the mint acts
  const dropAfter = []; // rules that cut the connection once the mint has acted
  const held = new Map(); // id -> request waiting for a release
  const requests = [];
  let nextRuleId = 1;
  let nextHeldId = 1;

  const publicRoutes = [
    ['GET', /^\/v1\/info$/, () => mint.info()],
    ['GET', /^\/v1\/keysets$/, () => mint.keysetsAnswer()],
    ['GET', /^\/v1\/keys$/, () => mint.keysAnswer()],
    ['GET', /^\/v1\/keys\/([^/]+)$/, (m) => mint.keysAnswer(m[1])],
    ['POST', /^\/v1\/swap$/, (m, body) => mint.swap(body)],
    ['POST', /^\/v1\/mint\/quote\/bolt11$/, (m, body) => mint.createMintQuote(body)],
    ['GET', /^\/v1\/mint\/quote\/bolt11\/([^/]+)$/, (m) => mint.getMintQuote(m[1])],
    ['POST', /^\/v1\/mint\/bolt11$/, (m, body) => mint.mintTokens(body)],
    ['POST', /^\/v1\/melt\/quote\/bolt11$/, (m, body) => mint.createMeltQuote(body)],
    ['GET', /^\/v1\/melt\/quote\/bolt11\/([^/]+)$/, (m) => mint.getMeltQuote(m[1])],
    ['POST', /^\/v1\/melt\/bolt11$/, (m, body) => mint.melt(body)],
    ['POST', /^\/v1\/checkstate$/, (m, body) => mint.checkState(body)],
    ['POST', /^\/v1\/restore$/, (m, body) => mint.restore(body)],
  ];

  // GET lists, POST adds, DELETE removes every rule of one kind.
  function ruleRoutes(name, rules, validate, onClear = () => ({})) {
    const re = new RegExp(`^/_admin/${name}$`);
    return [
      ['GET', re, () => ({ rules })],
      [
        'POST',
        re,
        (m, body) => {
          const rule = validate(body, nextRuleId++);
          rules.push(rule);
          return rule;
        },
      ],
      ['DELETE', re, () => ({ removed: rules.splice(0).length, ...onClear() })],
    ];
  }

  function heldList() {
    return [...held.values()].map(({ release, ...h }) => ({ ...h }));
  }

  // Lets held requests go: with act they run as if never held, else they
  // are answered 503 and the mint never sees them.
  function releaseHeld(body) {
    if (body === null || typeof body !== 'object' || typeof body.act !== 'boolean') {
      throw new AdminError(400, 'give {"act": true|false} and optionally "id"');
    }
    const chosen = [...held.values()].filter((h) => body.id === undefined || h.id === body.id);
    for (const h of chosen) {
      held.delete(h.id);
      h.release(body.act);
    }
    return { released: chosen.map((h) => h.id), act: body.act };
  }

  const adminRoutes = [
    ['GET', /^\/_admin\/ledger$/, () => mint.ledger()],
    ['POST', /^\/_admin\/mint-quotes\/([^/]+)\/pay$/, (m) => mint.payMintQuote(m[1])],
    ['POST', /^\/_admin\/quotes\/([^/]+)\/expire$/, (m) => mint.expireQuote(m[1])],
    ['POST', /^\/_admin\/melt-outcome$/, (m, body) => mint.scriptMelt(body)],
    ['POST', /^\/_admin\/melt\/([^/]+)\/resolve$/, (m, body) => mint.resolveMelt(m[1], body)],
    ['POST', /^\/_admin\/invoice$/, (m, body) => mint.makeInvoice(body)],
    ['GET', /^\/_admin\/config$/, () => mint.configure({})],
    ['POST', /^\/_admin\/config$/, (m, body) => mint.configure(body)],
    ['POST', /^\/_admin\/sign$/, (m, body) => mint.adminSign(body)],
    ['POST', /^\/_admin\/keysets\/rotate$/, (m, body) => mint.rotate(body ?? {})],
    ['POST', /^\/_admin\/keysets\/([^/]+)$/, (m, body) => mint.setListedFee(m[1], body)],
    ...ruleRoutes('inject', injections, validateRule),
    ...ruleRoutes('hold', holds, matcherRule, () => ({ released: releaseHeld({ act: false }).released })),
    ...ruleRoutes('drop-after', dropAfter, matcherRule),
    ['GET', /^\/_admin\/held$/, () => ({ held: heldList() })],
    ['POST', /^\/_admin\/hold\/release$/, (m, body) => releaseHeld(body)],
    ['GET', /^\/_admin\/requests$/, () => ({ requests })],
    ['DELETE', /^\/_admin\/requests$/, () => ({ removed: requests.splice(0).length })],
  ];

  function route(table, method, path) {
    let pathSeen = false;
    for (const [m, re, fn] of table) {
      const match = re.exec(path);
      if (!match) continue;
      pathSeen = true;
      if (m === method) return { fn, match: match.map((x, i) => (i === 0 ? x : safeDecode(x))) };
    }
    return pathSeen ? { methodNotAllowed: true } : null;
  }

  function logRequest(req, path, text) {
    const entry = {
      at: Date.now(),
      method: req.method,
      path,
      headers: {
        'user-agent': req.headers['user-agent'] ?? null,
        'content-type': req.headers['content-type'] ?? null,
      },
      body: text,
      status: null,
    };
    requests.push(entry);
    if (requests.length > REQUEST_LOG_LIMIT) requests.splice(0, requests.length - REQUEST_LOG_LIMIT);
    return entry;
  }

  // Resolves true when the request may go on to the mint, false when it was
  // released without acting. The request stays held after its client went
  // away: a real mint that has received a request may still act on it.
  function passHold(req, res, path, entry) {
    const rule = takeRule(holds, req.method, path);
    if (!rule) return true;
    const h = { id: nextHeldId++, rule: rule.id, method: req.method, path, body: entry.body, since: Date.now(), connected: true };
    entry.status = 'held';
    entry.held = h.id;
    res.once('close', () => {
      if (!res.writableFinished) h.connected = false;
    });
    return new Promise((resolve) => {
      h.release = resolve;
      held.set(h.id, h);
    });
  }

  // Runs a Cashu operation and says how it would be answered.
  async function act(r, text) {
    try {
      const result = await r.fn(r.match, parseJson(text));
      if (result && Object.hasOwn(result, 'drop') && Object.hasOwn(result, 'answer')) {
        return { status: 200, body: result.answer, drop: result.drop };
      }
      return { status: 200, body: result };
    } catch (e) {
      if (e instanceof MintRefusal) return { status: e.status, body: e.body(), code: e.code };
      if (e instanceof BadBody) return { status: 400, body: { detail: e.message, code: 10000 }, code: 10000 };
      throw e;
    }
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    const path = url.pathname;
    let text;
    try {
      text = (await readBody(req)).toString('utf8');
    } catch (e) {
      if (!res.headersSent) send(res, 413, { detail: e.message, code: 10000 });
      return;
    }

    if (path.startsWith('/_admin/')) {
      const r = route(adminRoutes, req.method, path);
      if (!r) return send(res, 404, { error: 'no such admin route' });
      if (r.methodNotAllowed) return send(res, 405, { error: 'method not allowed' });
      try {
        return send(res, 200, await r.fn(r.match, parseJson(text)));
      } catch (e) {
        if (e instanceof AdminError) return send(res, e.status, { error: e.message });
        if (e instanceof BadBody) return send(res, 400, { error: e.message });
        if (e instanceof MintRefusal) return send(res, e.status, e.body());
        throw e;
      }
    }

    const entry = logRequest(req, path, text);
    if (!(await passHold(req, res, path, entry))) {
      entry.status = 503;
      return send(res, 503, { detail: 'mint unavailable: the request was dropped before it was processed' });
    }

    const rule = takeRule(injections, req.method, path);
    if (rule) {
      entry.injected = rule.id;
      if (rule.delay_ms > 0) await sleep(rule.delay_ms);
      if (rule.drop) {
        entry.status = 'dropped';
        req.socket.destroy();
        return;
      }
      const { text: out, contentType } = injectedBody(rule);
      entry.status = rule.status;
      return send(res, rule.status, out, contentType);
    }

    const r = route(publicRoutes, req.method, path);
    if (!r || r.methodNotAllowed) {
      entry.status = r ? 405 : 404;
      return send(res, entry.status, { detail: r ? 'Method Not Allowed' : 'Not Found' });
    }
    const cut = takeRule(dropAfter, req.method, path);
    const out = await act(r, text);
    if (out.code !== undefined) entry.code = out.code;
    if (cut) {
      // A reset, not a close: the client must not mistake it for an empty answer.
      entry.status = 'dropped';
      entry.would_answer = out.status;
      req.socket.resetAndDestroy();
      return;
    }
    if (out.drop) {
      entry.status = 'dropped';
      req.socket.destroy();
      return;
    }
    entry.status = out.status;
    return send(res, out.status, out.body);
  }

  const server = http.createServer((req, res) => {
    res.on('error', () => {});
    req.on('error', () => {});
    handle(req, res).catch((e) => {
      process.stderr.write(`sandbox mint: ${e.stack ?? e}\n`);
      if (!res.headersSent) send(res, 500, { detail: `internal error: ${e.message}`, code: 0 });
      else res.destroy();
    });
  });
  server.on('clientError', (err, socket) => socket.destroy());

  const url = await listen(server, opts);

  async function close() {
    releaseHeld({ act: false });
    await closeServer(server);
  }

  return { url, close, state: mint, injections, requests, held };
}

function parseArgs(argv) {
  const opts = {};
  const intArg = (name, v) => {
    const n = Number(v);
    if (!Number.isSafeInteger(n) || n < 0) throw new Error(`${name} needs a non-negative integer`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = intArg(a, next());
    else if (a === '--host') opts.host = next();
    else if (a === '--seed') opts.seed = next();
    else if (a === '--input-fee-ppk') opts.inputFeePpk = intArg(a, next());
    else if (a === '--inactive-fee-ppk') opts.inactiveFeePpk = intArg(a, next());
    else if (a === '--no-inactive-keyset') opts.inactiveKeyset = false;
    else if (a === '--nut20-legacy') opts.nut20Legacy = true;
    else if (a === '--key-levels') opts.keyLevels = intArg(a, next());
    else if (a === '--pay-notify') opts.payNotify = next();
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

if (isMain(import.meta.url)) await runAsProgram('mint', parseArgs, startMint);
