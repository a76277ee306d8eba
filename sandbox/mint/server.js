// HTTP face of the sandbox mint: the Cashu v1 API on loopback, an unsigned
// admin API under /_admin/ for tests, fault injection and a request log.
//
//   node sandbox/mint/server.js [--port N] [--host H] [--seed HEX]
//        [--input-fee-ppk N] [--inactive-fee-ppk N] [--no-inactive-keyset]
//        [--nut20-legacy] [--key-levels N]
// prints one line {"url": "http://127.0.0.1:PORT"} once it listens.
import http from 'node:http';
import { realpathSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { MintRefusal } from './errors.js';
import { AdminError, SandboxMint } from './mint.js';

const MAX_REQUEST_BYTES = 1 << 20;
const REQUEST_LOG_LIMIT = 2000;
// Just past the 4 MiB that clients are expected to read of an answer.
const DEFAULT_OVERSIZE = 4 * 1024 * 1024 + 64 * 1024;

class BadBody extends Error {}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_REQUEST_BYTES) {
        reject(new BadBody('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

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

function validateRule(body, nextId) {
  if (body === null || typeof body !== 'object' || typeof body.path !== 'string' || !body.path.startsWith('/')) {
    throw new AdminError(400, 'give at least {"path": "/v1/..."}');
  }
  const status = body.status ?? 500;
  if (!Number.isInteger(status) || status < 200 || status > 599) throw new AdminError(400, 'status must be 200..599');
  const oversize = body.oversize ?? false;
  if (!(oversize === false || oversize === true || (Number.isSafeInteger(oversize) && oversize > 0))) {
    throw new AdminError(400, 'oversize must be true or a byte count');
  }
  const delay = body.delay_ms ?? 0;
  if (!Number.isFinite(delay) || delay < 0) throw new AdminError(400, 'delay_ms must be a non-negative number');
  return {
    id: nextId,
    path: body.path,
    method: typeof body.method === 'string' ? body.method.toUpperCase() : undefined,
    status,
    body: body.body,
    contentType: typeof body.contentType === 'string' ? body.contentType : undefined,
    once: body.once !== false,
    delay_ms: delay,
    oversize,
    drop: body.drop === true,
  };
}

export async function startMint(opts = {}) {
  const mint = new SandboxMint(opts);
  const injections = [];
  const requests = [];
  let nextRuleId = 1;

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
  ];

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
    ['GET', /^\/_admin\/inject$/, () => ({ rules: injections })],
    [
      'POST',
      /^\/_admin\/inject$/,
      (m, body) => {
        const rule = validateRule(body, nextRuleId++);
        injections.push(rule);
        return rule;
      },
    ],
    ['DELETE', /^\/_admin\/inject$/, () => ({ removed: injections.splice(0).length })],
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

  async function handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    const path = url.pathname;
    let text;
    try {
      text = await readBody(req);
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
    const ruleIndex = injections.findIndex((r) => pathMatches(r.path, path) && (!r.method || r.method === req.method));
    if (ruleIndex >= 0) {
      const rule = injections[ruleIndex];
      if (rule.once) injections.splice(ruleIndex, 1);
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
    try {
      let result = await r.fn(r.match, parseJson(text));
      if (result && Object.hasOwn(result, 'drop') && Object.hasOwn(result, 'answer')) {
        if (result.drop) {
          entry.status = 'dropped';
          req.socket.destroy();
          return;
        }
        result = result.answer;
      }
      entry.status = 200;
      return send(res, 200, result);
    } catch (e) {
      if (e instanceof MintRefusal) {
        entry.status = e.status;
        entry.code = e.code;
        return send(res, e.status, e.body());
      }
      if (e instanceof BadBody) {
        entry.status = 400;
        entry.code = 10000;
        return send(res, 400, { detail: e.message, code: 10000 });
      }
      throw e;
    }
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

  const host = opts.host ?? '127.0.0.1';
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port ?? 0, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const { port } = server.address();
  const url = `http://${host.includes(':') ? `[${host}]` : host}:${port}`;

  async function close() {
    await new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  }

  return { url, close, state: mint, injections, requests };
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
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

function runAsProgram() {
  if (!process.argv[1]) return false;
  try {
    return realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (runAsProgram()) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`sandbox mint: ${e.message}\n`);
    process.exit(2);
  }
  const mint = await startMint(opts);
  process.stdout.write(`${JSON.stringify({ url: mint.url })}\n`);
  const stop = () => mint.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
