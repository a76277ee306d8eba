// HTTP plumbing the sandbox services share: bounded request bodies, listening
// on loopback and the command-line life cycle (one URL line on standard
// output, a clean exit on SIGINT/SIGTERM).
import { realpathSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const MAX_REQUEST_BYTES = 1 << 20;

export class BodyTooLarge extends Error {
  constructor() {
    super('request body too large');
    this.status = 413;
  }
}

/** The raw request body as a Buffer; rejects with BodyTooLarge past `limit` bytes. */
export function readBody(req, limit = MAX_REQUEST_BYTES) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new BodyTooLarge());
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

/** The request target as received: the raw target, its path (not decoded) and its query. */
export function splitTarget(req) {
  const rawUrl = req.url || '/';
  const qi = rawUrl.indexOf('?');
  return {
    rawUrl,
    path: qi < 0 ? rawUrl : rawUrl.slice(0, qi),
    query: new URLSearchParams(qi < 0 ? '' : rawUrl.slice(qi + 1)),
  };
}

/** Listens and answers the base URL (port 0 picks a free port). */
export async function listen(server, { host = '127.0.0.1', port = 0 } = {}) {
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const addr = server.address();
  const shown = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
  return `http://${shown}:${addr.port}`;
}

/** Stops listening and cuts the open connections, keep-alive ones included. */
export function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

/** True when the module at `moduleUrl` is the script node was started with. */
export function isMain(moduleUrl) {
  try {
    return Boolean(process.argv[1]) && realpathSync(process.argv[1]) === realpathSync(fileURLToPath(moduleUrl));
  } catch {
    return false;
  }
}

/**
 * Runs a service as a program: prints exactly one line {"url": ...} once it
 * listens and exits 0 on SIGINT or SIGTERM (and at the end of standard input
 * when asked). `start(opts)` answers {url, close}.
 */
export async function serveAsProgram(start, opts, { exitOnStdinClose = false } = {}) {
  const service = await start(opts);
  process.stdout.write(`${JSON.stringify({ url: service.url })}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  return service;
}

/** serveAsProgram after parsing the command line; a bad argument exits 2. */
export async function runAsProgram(name, parseArgs, start) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`sandbox ${name}: ${e.message}\n`);
    process.exit(2);
  }
  return serveAsProgram(start, opts);
}
