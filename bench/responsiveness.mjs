#!/usr/bin/env node
// Responsiveness under load: how long a ping takes to be answered by a
// larkpost-mcp that is busy with one long wait_for_email (timeout_seconds
// 600, held open by the mail service) and 50 other calls (list_emails and
// whoami, each resent as soon as it is answered), against an idle
// larkpost-mcp measured in the same run.
//
// Two servers run side by side on the same mail service (the sandbox, in a
// process of its own on loopback). Pings alternate between them one at a
// time, so the machine's load, the mail service's work and this client's own
// event loop weigh on both alike; what differs is only the load inside the
// busy server. A quiet phase first pings the idle server with no load
// anywhere, as the reference for what the load costs the whole machine.
// The long call must be in flight during the whole measurement (the mail
// service's open polls say so); it is cancelled at the end, and the script
// checks that the poll is released.
//
//   node bench/responsiveness.mjs [--rounds N] [--pings N] [--calls N] [--quick] [--json]
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { generateSecretKey, nip19 } from 'nostr-tools';
import {
  emit, fmtRange, loadAvg, parseOptions, percentile, range, tableText,
} from './stats.mjs';

const USAGE = 'usage: node bench/responsiveness.mjs [--rounds N] [--pings N] [--calls N] [--quick] [--json]';
const opts = parseOptions(process.argv.slice(2), { rounds: 7, pings: 500, calls: 50, quick: false, json: false }, USAGE);
const rounds = opts.quick ? 3 : opts.rounds;
const pings = opts.quick ? 200 : opts.pings;

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const BINARY = process.env.LARKPOST_BINARY || join(root, 'build', 'larkpost-mcp');
if (!existsSync(BINARY)) {
  process.stderr.write(`responsiveness: no binary at ${BINARY} (build larkpost-mcp or set LARKPOST_BINARY)\n`);
  process.exit(1);
}
const work = mkdtempSync(join(tmpdir(), 'larkpost-bench-resp-'));
const children = [];
function stopAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', stopAll);

// Calls a child's line-oriented stdout back with every complete line.
function lines(stream, onLine) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const text = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      onLine(text);
    }
  });
}

// The mail service in a process of its own, so that its work is not done on
// the event loop that times the pings.
async function startMail() {
  const child = spawn(process.execPath, [join(root, 'sandbox', 'mail', 'server.js'), '--port', '0', '--create-pow', '0',
    '--exit-on-stdin-close'], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  const url = await new Promise((resolve, reject) => {
    lines(child.stdout, (t) => resolve(JSON.parse(t).url));
    child.on('exit', (code) => reject(new Error(`mail service exited ${code}`)));
  });
  return {
    url,
    polls: async () => (await (await fetch(`${url}/_admin/polls`)).json()).open,
  };
}

// A larkpost-mcp spoken to with raw JSON-RPC lines: the least client work
// between a ping and its timing.
async function startServer(mailUrl, name) {
  const child = spawn(BINARY, [], {
    env: {
      PATH: process.env.PATH,
      HOME: join(work, name),
      LARKPOST_NSEC: nip19.nsecEncode(generateSecretKey()),
      LARKPOST_URL: mailUrl,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const waiting = new Map();
  let next = 1;
  lines(child.stdout, (text) => {
    const now = process.hrtime.bigint();
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    w({ msg, now });
  });
  child.on('exit', (code) => {
    for (const w of waiting.values()) w({ msg: { error: { message: `server exited ${code}: ${stderr}` } }, now: 0n });
  });
  const send = (obj) => child.stdin.write(`${JSON.stringify(obj)}\n`);
  const request = (method, params) => {
    const id = next++;
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    const t0 = process.hrtime.bigint();
    send({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
    return { id, answered, t0 };
  };
  const call = async (method, params) => {
    const { msg } = await request(method, params).answered;
    if (!msg.result) throw new Error(`${name}: ${method} failed: ${JSON.stringify(msg.error ?? msg)}`);
    return msg.result;
  };
  await call('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'responsiveness-bench', version: '1' } });
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const tool = (toolName, args = {}) => request('tools/call', { name: toolName, arguments: args });
  const ping = async () => {
    const { answered, t0 } = request('ping');
    const { msg, now } = await answered;
    if (!msg.result) throw new Error(`${name}: ping failed: ${JSON.stringify(msg)}`);
    return Number(now - t0) / 1e6;
  };
  const cancel = (id) => send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id, reason: 'benchmark over' } });
  const close = () => new Promise((resolve) => {
    child.once('exit', (code) => resolve(code));
    child.stdin.end();
  });
  return { call, tool, ping, cancel, close, pending: () => waiting.size };
}

const until = async (pred, what, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

const loadStart = await loadAvg();
const mail = await startMail();
const idle = await startServer(mail.url, 'idle');
const busy = await startServer(mail.url, 'busy');
// Each mailbox exists before the measurement: the first call creates it.
await idle.call('tools/call', { name: 'whoami', arguments: {} });
await busy.call('tools/call', { name: 'whoami', arguments: {} });

const quiet = [];
const idleRounds = [];
const busyRounds = [];
let completed = 0;
let failed = 0;
let longCallOpen = true;
try {
  // Warm both paths, then the quiet reference: no load anywhere.
  for (let i = 0; i < 50; i++) { await idle.ping(); await busy.ping(); }
  for (let r = 0; r < rounds; r++) {
    const xs = [];
    for (let i = 0; i < pings; i++) xs.push(await idle.ping());
    quiet.push(xs);
  }

  const long = busy.tool('wait_for_email', { after: 'beginning', subject: 'never sent', timeout_seconds: 600 });
  long.answered.then(() => { longCallOpen = false; });
  await until(async () => (await mail.polls()) >= 1, 'the long poll to be held');

  // 50 calls in flight all the time: each answered call is replaced at once.
  let loading = true;
  const tools = ['list_emails', 'whoami'];
  const worker = async (k) => {
    for (let j = 0; loading; j++) {
      const { msg } = await busy.tool(tools[(k + j) % 2]).answered;
      if (msg.result && !msg.result.isError) completed++;
      else failed++;
    }
  };
  const workers = Array.from({ length: opts.calls }, (_, k) => worker(k));
  await until(() => completed >= opts.calls, 'the first wave of calls');

  const held = [];
  for (let r = 0; r < rounds; r++) {
    const a = [];
    const b = [];
    for (let i = 0; i < pings; i++) {
      // Alternate which server is asked first, so neither always follows
      // the other's answer.
      if (i % 2 === 0) { a.push(await idle.ping()); b.push(await busy.ping()); }
      else { b.push(await busy.ping()); a.push(await idle.ping()); }
    }
    idleRounds.push(a);
    busyRounds.push(b);
    held.push(longCallOpen && (await mail.polls()) >= 1);
  }
  loading = false;
  await Promise.all(workers);
  if (!held.every(Boolean)) throw new Error('the long call was not in flight during every round');

  busy.cancel(long.id);
  await until(async () => (await mail.polls()) === 0, 'the cancelled wait to release its poll');
} catch (e) {
  process.stderr.write(`responsiveness: ${e.message}\n`);
  process.exitCode = 1;
}
const loadEnd = await loadAvg();
const codes = [await idle.close(), await busy.close()];
if (process.exitCode) process.exit();

// Per round: p50 and p99 of each side; ratios and differences per round.
const p = (xs, q) => percentile(xs, q);
const per = (rs, q) => rs.map((xs) => p(xs, q));
const busyP99 = per(busyRounds, 99);
const idleP99 = per(idleRounds, 99);
const quietP99 = per(quiet, 99);
const diffP99 = busyP99.map((b, i) => b - idleP99[i]);
const ratioP99 = busyP99.map((b, i) => b / idleP99[i]);
const rows = [
  {
    what: 'ping answer time p99, busy server (1 wait of 600 s + 50 calls in flight)', unit: 'ms', better: 'lower',
    ours: range(busyP99),
    peers: [{
      name: 'idle larkpost-mcp, same run, pings interleaved',
      ...range(idleP99),
      ratio: range(ratioP99.map((x) => 1 / x)),
      does_differently: 'no call in flight; the machine, the mail service and the client are as loaded as for the busy one',
    }],
    note: 'ratio = idle p99 / busy p99 per round (above 1: the busy server answers faster)',
  },
  {
    what: 'ping answer time p50, busy server', unit: 'ms', better: 'lower',
    ours: range(per(busyRounds, 50)),
    peers: [{
      name: 'idle larkpost-mcp, same run, pings interleaved', ...range(per(idleRounds, 50)),
      ratio: range(per(busyRounds, 50).map((b, i) => per(idleRounds, 50)[i] / b)),
    }],
  },
  {
    what: 'ping answer time p99, idle server, no load anywhere (before the load)', unit: 'ms', better: 'lower',
    ours: range(quietP99), peers: [],
  },
];
const goalMet = range(diffP99).median <= 1;
const report = {
  name: 'responsiveness',
  title: 'Ping answer time of a server with a 600 s wait and 50 calls in flight vs an idle one',
  command: 'node bench/responsiveness.mjs',
  rounds,
  pings_per_round: pings,
  calls_in_flight: opts.calls,
  load_avg: { start: loadStart, end: loadEnd },
  checks: [
    { what: 'the 600 s wait_for_email was held by the mail service during every round', ok: true },
    { what: 'cancelling it released the poll', ok: true },
    { what: 'both servers exited 0 at the end of their input', ok: codes.every((c) => c === 0) },
  ],
  rows,
  busy_calls: { completed, failed },
  goals: [{
    goal: 'ping p99 of the busy server within 1 ms of the idle server\'s',
    figure: `busy - idle p99: ${fmtRange(range(diffP99), ' ms')}; busy / idle ${fmtRange(range(ratioP99), 'x')}`,
    met: goalMet,
  }],
};

const table = [['what', 'busy median (range)', 'idle median (range)', 'busy / idle']];
table.push(['ping p99, ms', fmtRange(range(busyP99)), fmtRange(range(idleP99)), fmtRange(range(ratioP99), 'x')]);
table.push(['ping p50, ms', fmtRange(range(per(busyRounds, 50))), fmtRange(range(per(idleRounds, 50))),
  fmtRange(range(per(busyRounds, 50).map((b, i) => b / per(idleRounds, 50)[i])), 'x')]);
table.push(['ping max, ms', fmtRange(range(per(busyRounds, 100))), fmtRange(range(per(idleRounds, 100))), '']);
table.push(['ping p99, no load anywhere, ms', '', fmtRange(range(quietP99)), '']);
let text = `responsiveness: ${rounds} rounds x ${pings} pings per server, interleaved; busy server: one wait_for_email `
  + `(timeout_seconds 600) held by the mail service + ${opts.calls} list_emails/whoami calls kept in flight `
  + `(${completed} answered, ${failed} failed during the run)\n`;
text += tableText(table);
text += `goal: ${goalMet ? 'met' : 'NOT met'}: ${report.goals[0].goal}: ${report.goals[0].figure}\n`;
text += `load average at start ${loadStart.join(' ')}, at end ${loadEnd.join(' ')}\n`;
emit(opts.json, report, text);
if (failed > 0 || !report.checks.every((c) => c.ok)) process.exitCode = 1;
// The mail service's pipes keep the event loop alive; the exit handler stops it.
process.exit();
