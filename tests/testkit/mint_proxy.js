// A hostile middle: an HTTP proxy on loopback in front of a sandbox service
// (the mint, usually) that passes every exchange through unchanged until a
// test installs a rule for a route. A rule sees the request and may forward
// it (as is or changed), read the real answer, and answer anything it likes:
// forged signatures, another quote's state, a gateway's error page, an
// answer that never comes.
//
//   const proxy = await startProxy(mint.url);
//   proxy.rule('POST', '/v1/swap', async (ex) => {
//     const real = await ex.forward();
//     real.json.signatures[0].amount *= 1024;
//     return real;   // or { status, json } / { status, text, contentType } / 'hang'
//   });
//
// A changed json is sent as changed; give text (and no json) for exact
// bytes, such as numbers past 2^53.
//
// Every exchange is logged in proxy.log as { method, path, body, status,
// answer }, so a test can check what a counterpart received.
import { createServer } from 'node:http';

export async function startProxy(target) {
  const rules = new Map();
  const log = [];
  const hanging = new Set();

  const forward = async (method, path, headers, body) => {
    const r = await fetch(target + path, { method, headers, body: method === 'GET' || method === 'HEAD' ? undefined : body });
    const text = await r.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: r.status, text, json, contentType: r.headers.get('content-type') ?? 'application/json' };
  };

  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    let body;
    try {
      body = raw ? JSON.parse(raw) : undefined;
    } catch {
      body = undefined;
    }
    const path = req.url;
    const route = path.split('?')[0];
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) if (!['host', 'content-length', 'connection'].includes(k)) headers[k] = v;
    const entry = { method: req.method, path, body, raw };
    log.push(entry);
    const rule = rules.get(`${req.method} ${route}`) ?? rules.get(`${req.method} *`);
    let answer;
    try {
      answer = rule
        ? await rule({
            method: req.method,
            path,
            body,
            raw,
            forward: (changed) =>
              forward(req.method, path, headers, changed === undefined ? raw : typeof changed === 'string' ? changed : JSON.stringify(changed)),
          })
        : undefined;
      if (answer === undefined) answer = await forward(req.method, path, headers, raw);
    } catch (e) {
      answer = { status: 502, text: `proxy: ${e.message}`, contentType: 'text/plain' };
    }
    if (answer === 'hang') {
      // Accepts the request and never answers; close() lets go.
      hanging.add(res);
      res.on('close', () => hanging.delete(res));
      return;
    }
    // A changed json wins over the text it came with; exact text (numbers
    // past 2^53, bytes that are not JSON) is given as text without json.
    let text = answer.text;
    if (answer.json !== undefined) {
      let original;
      try {
        original = text === undefined ? undefined : JSON.stringify(JSON.parse(text));
      } catch {
        original = undefined;
      }
      if (text === undefined || JSON.stringify(answer.json) !== original) text = JSON.stringify(answer.json);
    }
    text ??= '';
    entry.status = answer.status ?? 200;
    entry.answer = text;
    res.writeHead(entry.status, { 'content-type': answer.contentType ?? 'application/json' });
    res.end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    log,
    // Installs (or, with no handler, removes) the rule for a route; '*' as
    // the path matches every route of that method without a rule of its own.
    rule(method, path, handler) {
      if (handler) rules.set(`${method} ${path}`, handler);
      else rules.delete(`${method} ${path}`);
    },
    clear() {
      rules.clear();
    },
    async close() {
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
