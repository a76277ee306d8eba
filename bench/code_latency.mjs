#!/usr/bin/env node
// Code latency: how long after a site sends a one-time code does the agent
// have it? The sandbox mail service and larkpost-mcp run on loopback, the
// official MCP client drives the binary. Each round starts wait_for_code
// from the cursor, waits until the sandbox holds the long poll, then
// (t0) delivers a code mail to the alias through the admin API and measures
// until the tool result reaches the client.
//
// The floor is the loopback round trip itself, measured in the same round
// right before t0: a plain fetch of GET /_admin/polls.
//
// Where the time goes: the sandbox runs in this process, so
// node:diagnostics_channel gives the start and finish of every HTTP request
// it serves without changing it. Each round is split into: the sandbox
// taking the delivery (t0 -> long poll answered); poll answer -> message
// fetch seen by the sandbox (larkpost-mcp, loopback, and this process's
// event loop, which the sandbox shares with the client); the sandbox serving
// the fetch; fetch answer -> tool result at the client (larkpost-mcp
// unsealing and rendering, stdio, the MCP client). --trace prints the
// timeline of every round; --unsealed delivers plain mail.
//
//   node bench/code_latency.mjs [--rounds N] [--warmup N] [--pow N] [--unsealed] [--trace] [--json]
import { subscribe } from 'node:diagnostics_channel';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { generateSecretKey, nip19 } from 'nostr-tools';
import { startMailService } from '../sandbox/mail/server.js';
import { parseOptions, printTable, summary } from './stats.mjs';

const USAGE = 'usage: node bench/code_latency.mjs [--rounds N] [--warmup N] [--pow N] [--unsealed] [--trace] [--json]';
const opts = parseOptions(process.argv.slice(2),
  { rounds: 30, warmup: 2, pow: 8, unsealed: false, trace: false, json: false }, USAGE);

const here = dirname(fileURLToPath(import.meta.url));
const BINARY = process.env.LARKPOST_BINARY || join(here, '..', 'build', 'larkpost-mcp');
if (!existsSync(BINARY)) {
  process.stderr.write(`code_latency: no binary at ${BINARY} (build the larkpost-mcp target or set LARKPOST_BINARY)\n`);
  process.exit(1);
}

const SENDER = 'Example Accounts <no-reply@accounts.example.com>';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ms = (a, b) => b - a;

// HTTP timeline of the in-process sandbox.
const events = [];
const pending = new WeakMap();
subscribe('http.server.request.start', ({ request, response }) => {
  pending.set(response, { method: request.method, url: request.url, port: request.socket.remotePort, start: performance.now() });
});
subscribe('http.server.response.finish', ({ response }) => {
  const e = pending.get(response);
  if (e) events.push({ ...e, finish: performance.now() });
});

const work = mkdtempSync(join(tmpdir(), 'larkpost-bench-code-'));
const mail = await startMailService({ createPow: opts.pow });
const transport = new StdioClientTransport({
  command: BINARY,
  args: [],
  env: {
    PATH: process.env.PATH,
    HOME: work,
    LARKPOST_NSEC: nip19.nsecEncode(generateSecretKey()),
    LARKPOST_URL: mail.url,
  },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (d) => { stderr += d; });
const client = new Client({ name: 'code-latency-bench', version: '1' });

async function admin(method, path, body) {
  const r = await fetch(mail.url + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return r.json();
}

async function tool(name, args, options) {
  const r = await client.callTool({ name, arguments: args }, undefined, options);
  const text = r.content?.[0]?.text ?? '';
  if (r.isError) throw new Error(`${name}: ${text}`);
  return JSON.parse(text.split('\n\n')[0]);
}

// A six-digit code that no round repeats.
const usedCodes = new Set();
function freshCode() {
  for (;;) {
    const c = String(100000 + Math.floor(Math.random() * 900000));
    if (!usedCodes.has(c)) {
      usedCodes.add(c);
      return c;
    }
  }
}

let resultSeen = null; // when the answer reached the client's protocol layer

async function round(address, after) {
  const code = freshCode();
  const waiting = tool('wait_for_code', { after, timeout_seconds: 60 }, { timeout: 120_000 })
    .then((out) => ({ out, at: performance.now() }));
  waiting.catch(() => {}); // reported below; keeps an early failure from being unhandled
  // Only a held long poll makes the figure the push latency, not a poll's.
  const deadline = performance.now() + 10_000;
  while ((await admin('GET', '/_admin/polls')).open < 1) {
    if (performance.now() > deadline) throw new Error('the wait never opened a long poll');
    await sleep(2);
  }
  const f0 = performance.now();
  await admin('GET', '/_admin/polls');
  const floor = ms(f0, performance.now());

  events.length = 0;
  resultSeen = null;
  const t0 = performance.now();
  const delivered = admin('POST', '/_admin/deliver', {
    to: address, from: SENDER, subject: 'Your sign-in code',
    text: `Your verification code is ${code}. It expires in 10 minutes.`, spf: 'pass', dkim: ['pass'],
    ...(opts.unsealed ? { sealed: false } : {}),
  }).then((d) => ({ d, at: performance.now() }));
  const [{ out, at }, dv] = await Promise.all([waiting, delivered]);
  if (!dv.d.delivered) throw new Error(`delivery refused: ${JSON.stringify(dv.d)}`);
  if (out.code !== code || out.message_id !== dv.d.id) {
    throw new Error(`wrong answer: sent ${code} in ${dv.d.id}, got ${JSON.stringify(out)}`);
  }
  const poll = events.find((e) => e.method === 'GET' && e.url.startsWith('/v1/messages?'));
  const fetched = events.find((e) => e.method === 'GET' && e.url === `/v1/messages/${dv.d.id}`);
  if (!poll || !fetched) throw new Error(`unexpected requests: ${events.map((e) => `${e.method} ${e.url}`).join(', ')}`);
  const parts = {
    sandbox_delivery: ms(t0, poll.finish),
    poll_answer_to_fetch: ms(poll.finish, fetched.start),
    sandbox_fetch: ms(fetched.start, fetched.finish),
    fetch_answer_to_result: ms(fetched.finish, at),
  };
  const trace = {
    deliver_answered: ms(t0, dv.at),
    http: events.map((e) => ({ method: e.method, url: e.url, port: e.port, start: ms(t0, e.start), finish: ms(t0, e.finish) })),
    line_at_client: resultSeen === null ? null : ms(t0, resultSeen),
  };
  return { latency: ms(t0, at), floor, cursor: out.message_id, parts, trace };
}

const latencies = [];
const floors = [];
const parts = {};
const traces = [];
try {
  await client.connect(transport);
  const onmessage = transport.onmessage;
  transport.onmessage = (msg, extra) => {
    if (msg.id !== undefined && msg.result?.content) resultSeen = performance.now();
    onmessage?.(msg, extra);
  };
  await tool('whoami', {});
  const alias = await tool('create_alias', { allow_from: 'accounts.example.com', label: 'latency bench' });
  let cursor = alias.cursor;
  for (let i = 0; i < opts.warmup + opts.rounds; i++) {
    const r = await round(alias.address, cursor);
    cursor = r.cursor;
    if (i < opts.warmup) continue;
    latencies.push(r.latency);
    floors.push(r.floor);
    for (const [k, v] of Object.entries(r.parts)) (parts[k] ??= []).push(v);
    traces.push(r.trace);
  }
} catch (e) {
  process.stderr.write(`code_latency: ${e.message}\n${stderr ? `larkpost-mcp stderr:\n${stderr}` : ''}`);
  process.exitCode = 1;
} finally {
  await client.close().catch(() => {});
  await mail.close();
  rmSync(work, { recursive: true, force: true });
}
if (process.exitCode) process.exit();

const report = {
  rounds: opts.rounds,
  warmup: opts.warmup,
  create_pow: opts.pow,
  sealed: !opts.unsealed,
  load_average: loadavg(),
  latency_ms: summary(latencies),
  floor_ms: summary(floors),
  ratio_median: summary(latencies).median / summary(floors).median,
  goal_median_ms: 50,
  // Medians of the parts need not add up to the median of the whole.
  parts_median_ms: Object.fromEntries(Object.entries(parts).map(([k, v]) => [k, summary(v).median])),
  ...(opts.trace ? { traces } : {}),
};

if (opts.json) {
  console.log(JSON.stringify(report, null, 2));
} else {
  const f = (x) => `${x.toFixed(2)} ms`;
  const L = report.latency_ms;
  const F = report.floor_ms;
  console.log(`code latency: admin delivery -> wait_for_code result at the client, ${opts.rounds} rounds, loopback, `
    + `${opts.unsealed ? 'plain' : 'sealed'} mail`);
  printTable([
    ['measure', 'median', 'p90', 'max'],
    ['delivery -> code at client', f(L.median), f(L.p90), f(L.max)],
    ['floor: GET /_admin/polls round trip', f(F.median), f(F.p90), f(F.max)],
    ['ratio (median)', `${report.ratio_median.toFixed(1)}x`, '', ''],
    ['goal', '< 50 ms', '', ''],
  ]);
  const P = report.parts_median_ms;
  console.log('where it goes (medians):');
  printTable([
    ['part', 'median'],
    ['sandbox: delivery -> long poll answered', f(P.sandbox_delivery)],
    ['poll answer -> message fetch at the sandbox', f(P.poll_answer_to_fetch)],
    ['sandbox: serving the fetch', f(P.sandbox_fetch)],
    ['fetch answer -> tool result at the client', f(P.fetch_answer_to_result)],
  ]);
  console.log(`load average ${report.load_average.map((l) => l.toFixed(2)).join(' ')}`);
  if (opts.trace) {
    console.log('\nper round, ms after t0 (sandbox HTTP requests: start-finish):');
    for (const t of traces) {
      const http = t.http.map((h) => `${h.method} ${h.url} (port ${h.port}) ${h.start.toFixed(1)}-${h.finish.toFixed(1)}`).join(' | ');
      console.log(`  deliver answered ${t.deliver_answered.toFixed(1)}; ${http}; line at client ${t.line_at_client?.toFixed(1)}`);
    }
  }
}
