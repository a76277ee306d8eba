#!/usr/bin/env node
// Start-up and memory: larkpost-mcp against four peers, all driven by the
// same client code in one run, the order of the servers rotating each round.
//
//   ours       build/larkpost-mcp
//   ts         the official TypeScript SDK with the same sixteen-tool
//              catalogue (bench/ts_server.mjs): node loads the SDK's modules
//   ts-snap    the same server started from a V8 start-up snapshot
//              (bench/ts_snapshot.mjs, bundled with esbuild, then
//              node --build-snapshot): the SDK, zod, ajv, the catalogue and a
//              ready Server are in the heap image; a start only opens stdio
//   go         kubernetes-mcp-server, a Go binary shipped through npm
//              (kubernetes-mcp-server-linux-amd64), its default 20-tool
//              catalogue, pointed by a kubeconfig at a fake API server on
//              loopback over plain http
//   floor      bench/floor.c: answers initialize and tools/list with the very
//              bytes ours answers, and does nothing else
//
// One round per server: spawn it, write an initialize request at once, time
// spawn -> initialize answer line on stdout; then notifications/initialized
// and tools/list; at the list, read the child's peak resident set (VmHWM),
// private resident set and CPU time so far from /proc ("idle"). Then the
// first real tool call: for ours whoami, which signs and sends one request
// to the sandbox mail service over http on loopback; for go namespaces_list,
// whose client first runs API discovery against the fake API server; the TS
// peers have no tool that uses the network (every call answers a fixed
// error), the floor none at all. At its answer, VmHWM again. Then close stdin
// and wait for the exit.
//
//   node bench/startup.mjs [--rounds N] [--warmup N] [--quick] [--json]
//   LARKPOST_BASELINE=old/larkpost-mcp node bench/startup.mjs   (before/after)
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { generateSecretKey, nip19 } from 'nostr-tools';
import { startMailService } from '../sandbox/mail/server.js';
import {
  emit, fmt, fmtRange, loadAvg, parseOptions, range, ratios, rotate, tableText,
} from './stats.mjs';

const USAGE = 'usage: node bench/startup.mjs [--rounds N] [--warmup N] [--quick] [--json]';
const opts = parseOptions(process.argv.slice(2), { rounds: 21, warmup: 2, quick: false, json: false }, USAGE);
const rounds = opts.quick ? 5 : opts.rounds;

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const BINARY = process.env.LARKPOST_BINARY || join(root, 'build', 'larkpost-mcp');
const GO_PEER = join(root, 'node_modules', 'kubernetes-mcp-server-linux-amd64', 'bin', 'kubernetes-mcp-server-linux-amd64');
for (const [what, path] of [['binary', BINARY], ['Go peer', GO_PEER]]) {
  if (!existsSync(path)) {
    process.stderr.write(`startup: no ${what} at ${path} (build larkpost-mcp or set LARKPOST_BINARY; npm ci for the peer)\n`);
    process.exit(1);
  }
}

const work = mkdtempSync(join(tmpdir(), 'larkpost-bench-startup-'));
const home = join(work, 'home');
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
async function cleanup() {
  for (const f of cleanups.reverse()) await f();
}

const line = (obj) => `${JSON.stringify(obj)}\n`;
const INITIALIZE = line({
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'startup-bench', version: '1' } },
});
const AFTER_INIT = line({ jsonrpc: '2.0', method: 'notifications/initialized' })
  + line({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
const callLine = (name) => line({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name, arguments: {} } });

// ---- Set-up, not timed ------------------------------------------------------

const mail = await startMailService({ createPow: 0 });
cleanups.push(() => mail.close());

// A stand-in Kubernetes API server: enough for the Go peer's client to run
// its discovery requests, over plain http like ours.
const apiServer = createServer((req, res) => {
  res.setHeader('content-type', 'application/json');
  const path = req.url.split('?')[0];
  const bodies = {
    '/api': { kind: 'APIVersions', apiVersion: 'v1', versions: ['v1'], serverAddressByClientCIDRs: [] },
    '/apis': { kind: 'APIGroupList', apiVersion: 'v1', groups: [] },
    '/api/v1': {
      kind: 'APIResourceList', groupVersion: 'v1',
      resources: [{ name: 'namespaces', singularName: 'namespace', namespaced: false, kind: 'Namespace', verbs: ['get', 'list'] }],
    },
    '/api/v1/namespaces': { kind: 'NamespaceList', apiVersion: 'v1', metadata: {}, items: [{ metadata: { name: 'default' } }] },
  };
  if (!(path in bodies)) res.statusCode = 404;
  res.end(JSON.stringify(bodies[path] ?? { kind: 'Status', status: 'Failure', code: 404 }));
});
await new Promise((r) => apiServer.listen(0, '127.0.0.1', r));
cleanups.push(() => new Promise((r) => apiServer.close(r)));
const kubeconfig = join(work, 'kubeconfig');
writeFileSync(kubeconfig, JSON.stringify({
  apiVersion: 'v1', kind: 'Config', 'current-context': 'bench',
  clusters: [{ name: 'bench', cluster: { server: `http://127.0.0.1:${apiServer.address().port}` } }],
  users: [{ name: 'bench', user: { token: 'bench' } }],
  contexts: [{ name: 'bench', context: { cluster: 'bench', user: 'bench' } }],
}));

const env = {
  PATH: process.env.PATH,
  HOME: home,
  // A valid key in the environment: no key file is read or written.
  LARKPOST_NSEC: nip19.nsecEncode(generateSecretKey()),
  LARKPOST_URL: mail.url,
};

function run(cmd, args, what) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', env: { ...process.env, HOME: home } });
  if (r.status !== 0) throw new Error(`${what} failed: ${r.stderr || r.error}`);
  return r.stdout;
}

// The snapshot peer: one CommonJS bundle, then the heap image built from it.
const bundle = join(work, 'ts_snapshot.cjs');
const blob = join(work, 'ts_snapshot.blob');
run(join(root, 'node_modules', '.bin', 'esbuild'), [join(here, 'ts_snapshot.mjs'), '--bundle', '--platform=node',
  '--format=cjs', '--target=node20', `--outfile=${bundle}`, '--log-level=warning'], 'esbuild');
run(process.execPath, ['--snapshot-blob', blob, '--build-snapshot', bundle], 'node --build-snapshot');

// The floor answers with ours' own bytes: capture them once, compile them in.
const captured = spawnSync(BINARY, [], { input: INITIALIZE + AFTER_INIT, env, encoding: 'utf8' });
const answers = captured.stdout.split('\n').filter(Boolean);
const byId = (id) => answers.find((a) => JSON.parse(a).id === id);
if (captured.status !== 0 || !byId(0) || !byId(1)) {
  process.stderr.write(`startup: could not capture the answers of ${BINARY}: ${captured.stderr}\n`);
  process.exit(1);
}
const cString = (s) => JSON.stringify(`${s}\n`).replace(/\?/g, '\\?');  // no trigraphs
writeFileSync(join(work, 'floor_answers.h'),
  `static const char kInitialize[] = ${cString(byId(0))};\nstatic const char kToolsList[] = ${cString(byId(1))};\n`);
const FLOOR = join(work, 'floor');
run(process.env.CC || 'cc', ['-O2', '-I', work, '-o', FLOOR, join(here, 'floor.c')], 'compiling bench/floor.c');

const SERVERS = {
  ours: { label: 'larkpost-mcp (C++)', cmd: BINARY, args: [], call: 'whoami', network: true },
  ts: {
    label: 'TypeScript SDK', cmd: process.execPath, args: [join(here, 'ts_server.mjs')], call: 'whoami', network: false,
    does_differently: 'node 20 loads the SDK (ES modules), zod and ajv from node_modules at every start; same catalogue; its tools answer a fixed error',
  },
  'ts-snap': {
    label: 'TypeScript SDK, V8 snapshot', cmd: process.execPath, args: ['--snapshot-blob', blob], call: 'whoami', network: false,
    does_differently: 'the same server bundled by esbuild and built into a V8 start-up snapshot: SDK, zod, ajv, catalogue and Server deserialised, only stdio opened at start; its tools answer a fixed error',
  },
  go: {
    label: 'kubernetes-mcp-server (Go)', cmd: GO_PEER, args: ['--kubeconfig', kubeconfig], call: 'namespaces_list', network: true,
    does_differently: 'kubernetes-mcp-server 0.0.67 from npm, a static Go binary; its own 20-tool catalogue (core, config); first call: API discovery and a list over plain http to a fake API server on loopback',
  },
  floor: {
    label: 'floor (C)', cmd: FLOOR, args: [], call: null, network: false,
    does_differently: 'bench/floor.c writes ours\' initialize and tools/list answers as fixed bytes; no JSON parsing, no key, no tools',
  },
};
// A second build of ours in the same rounds, to measure a change of the
// program before and after: LARKPOST_BASELINE=/path/to/older/larkpost-mcp.
if (process.env.LARKPOST_BASELINE) {
  SERVERS.baseline = {
    label: 'larkpost-mcp, baseline build', cmd: process.env.LARKPOST_BASELINE, args: [], call: 'whoami', network: true,
    does_differently: `an earlier build of ours (${process.env.LARKPOST_BASELINE})`,
  };
}
const NAMES = Object.keys(SERVERS);

// ---- One round ----------------------------------------------------------------

// Peak resident set and the private (anonymous) part of the current one, in
// KiB. Most of a small native process's resident set is shared library code.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => {
    const m = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status);
    if (!m) throw new Error(`no ${name} for pid ${pid}`);
    return Number(m[1]);
  };
  return { hwm: field('VmHWM'), anon: field('RssAnon') };
}

// Time on CPU so far, in ms, summed over the live threads of pid.
function cpuMs(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return ns / 1e6;
}

function runOnce(name) {
  const server = SERVERS[name];
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(server.cmd, server.args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.write(INITIALIZE);
    child.stdout.setEncoding('utf8');
    const out = { startMs: null, tools: null, listBytes: 0, idle: null, cpu: null, callMs: null, call: null, callText: null };
    let pending = '';
    let stderr = '';
    let tCall = 0n;
    let ending = null;
    const fail = (err) => {
      child.kill('SIGKILL');
      reject(err);
    };
    const finish = () => {
      child.stdin.end();
      // The Go peer does not always leave at the end of its input at once.
      ending = setTimeout(() => child.kill('SIGTERM'), 3000);
    };
    const timer = setTimeout(() => fail(new Error(`${name}: no answer within 30 s; stderr:\n${stderr}`)), 30_000);
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (chunk) => {
      const now = process.hrtime.bigint();
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const text = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        let msg;
        try { msg = JSON.parse(text); } catch { continue; }
        if (msg.id === 0 && out.startMs === null) {
          if (!msg.result) return fail(new Error(`${name}: initialize failed: ${text}`));
          out.startMs = Number(now - t0) / 1e6;
          child.stdin.write(AFTER_INIT);
        } else if (msg.id === 1 && out.tools === null) {
          if (!msg.result) return fail(new Error(`${name}: tools/list failed: ${text}`));
          out.tools = msg.result.tools;
          out.listBytes = text.length;
          out.idle = memory(child.pid);
          out.cpu = cpuMs(child.pid);
          if (!server.call) return finish();
          tCall = process.hrtime.bigint();
          child.stdin.write(callLine(server.call));
        } else if (msg.id === 2 && out.call === null) {
          if (!msg.result) return fail(new Error(`${name}: ${server.call} failed: ${text}`));
          out.callMs = Number(now - tCall) / 1e6;
          out.call = memory(child.pid);
          out.callText = msg.result.content?.[0]?.text ?? '';
          out.callError = msg.result.isError === true;
          finish();
        }
      }
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      clearTimeout(ending);
      const byUs = signal === 'SIGTERM' && ending !== null && name !== 'ours';
      if (code !== 0 && !byUs) return reject(new Error(`${name}: exit ${code ?? signal}; stderr:\n${stderr}`));
      if (out.startMs === null || out.tools === null) return reject(new Error(`${name}: ended before answering`));
      resolve(out);
    });
  });
}

// ---- The rounds ------------------------------------------------------------------

const loadStart = await loadAvg();
const results = Object.fromEntries(NAMES.map((n) => [n, { start: [], idle: [], anon: [], cpu: [], call: [], callMs: [] }]));
const seen = {};
try {
  for (let i = 0; i < opts.warmup; i++) {
    for (const name of NAMES) await runOnce(name);
  }
  for (let i = 0; i < rounds; i++) {
    for (const name of rotate(NAMES, i)) {
      const r = await runOnce(name);
      const into = results[name];
      into.start.push(r.startMs);
      into.idle.push(r.idle.hwm);
      into.anon.push(r.idle.anon);
      into.cpu.push(r.cpu);
      if (r.call) {
        into.call.push(r.call.hwm);
        into.callMs.push(r.callMs);
      }
      seen[name] ??= r;
    }
  }
} catch (e) {
  process.stderr.write(`startup: ${e.message}\n`);
  process.exitCode = 1;
}
const loadEnd = await loadAvg();
const keyFiles = existsSync(home) ? readdirSync(home, { recursive: true }) : [];
await cleanup();
if (process.exitCode) process.exit();

// ---- Checks and report ---------------------------------------------------------

const sameCatalogue = (n) => isDeepStrictEqual(seen[n].tools, seen.ours.tools);
const whoami = (() => { try { return JSON.parse(seen.ours.callText); } catch { return null; } })();
const checks = [
  { what: 'ts, ts-snap and floor list the same catalogue as ours', ok: ['ts', 'ts-snap', 'floor'].every(sameCatalogue) },
  { what: 'the first call of ours (whoami) answered from the mail service', ok: !seen.ours.callError && whoami?.addresses?.length > 0 },
  { what: 'the servers wrote no files under HOME', ok: keyFiles.length === 0 },
];

const contractRow = (what, unit, key, names, note) => {
  const ours = results.ours[key];
  return {
    what, unit, better: 'lower', ours: range(ours),
    peers: names.map((n) => ({
      name: SERVERS[n].label,
      ...range(results[n][key]),
      ratio: range(ratios(ours, results[n][key], 'lower')),
      does_differently: SERVERS[n].does_differently,
    })),
    ...(note ? { note } : {}),
  };
};
const PEERS = ['ts', 'ts-snap', 'go', 'floor', ...(SERVERS.baseline ? ['baseline'] : [])];
const CALLERS = ['ts', 'ts-snap', 'go', ...(SERVERS.baseline ? ['baseline'] : [])];
const kib2mib = (xs) => xs.map((x) => x / 1024);
for (const n of NAMES) {
  for (const k of ['idle', 'anon', 'call']) results[n][k] = kib2mib(results[n][k]);
}
const rows = [
  contractRow('start-up: spawn -> initialize answer', 'ms', 'start', PEERS),
  contractRow('CPU time to the tools/list answer (all threads)', 'ms', 'cpu', PEERS),
  contractRow('peak RSS (VmHWM) idle, after tools/list', 'MiB', 'idle', PEERS),
  contractRow('private RSS (RssAnon) after tools/list', 'MiB', 'anon', PEERS),
  contractRow('peak RSS (VmHWM) after the first real tool call', 'MiB', 'call', CALLERS,
    'ours: whoami, one signed request to the sandbox mail service over http on loopback; go: namespaces_list against '
    + 'a fake API server over http on loopback; the TS peers: whoami, which answers a fixed error without the network'),
  contractRow('first real tool call: request -> answer', 'ms', 'callMs', CALLERS),
];

// Goals: start-up within 1.5x of the floor (ours / floor <= 1.5, i.e. the
// ratio "floor / ours" >= 1/1.5), at least 2x faster than the compiled peer,
// and a lower peak RSS than the compiled peer after the first real call.
const ratioOf = (what, peer) => rows.find((r) => r.what.startsWith(what)).peers.find((p) => p.name === SERVERS[peer].label).ratio;
const floorRatio = ratioOf('start-up', 'floor');
const goStart = ratioOf('start-up', 'go');
const goCall = ratioOf('peak RSS (VmHWM) after', 'go');
const goals = [
  { goal: 'start-up within 1.5x of the C floor', figure: `ours / floor ${fmt(1 / floorRatio.median)}x (${fmt(1 / floorRatio.max)}–${fmt(1 / floorRatio.min)})`, met: 1 / floorRatio.median <= 1.5 },
  { goal: 'start-up >= 2x faster than the compiled peer', figure: `go / ours ${fmtRange(goStart, 'x')}`, met: goStart.median >= 2 },
  { goal: 'peak RSS after the first real call below the compiled peer', figure: `go / ours ${fmtRange(goCall, 'x')}`, met: goCall.median > 1 },
];

const report = {
  name: 'startup',
  title: 'Start-up and memory vs the TypeScript SDK (plain and V8 snapshot), a Go server from npm and a C floor',
  command: 'node bench/startup.mjs',
  rounds,
  warmup: opts.warmup,
  load_avg: { start: loadStart, end: loadEnd },
  checks,
  rows,
  goals,
  catalogues: Object.fromEntries(NAMES.map((n) => [n, { tools: seen[n].tools.length, tools_list_bytes: seen[n].listBytes }])),
  first_call_answers: Object.fromEntries(NAMES.filter((n) => seen[n].callText !== null)
    .map((n) => [n, `${seen[n].callError ? 'error: ' : ''}${seen[n].callText.replace(/\s+/g, ' ').slice(0, 120)}`])),
};

const table = [['what', 'unit', ...NAMES.map((n) => SERVERS[n].label)]];
for (const r of rows) {
  const cell = (n) => {
    if (n === 'ours') return fmtRange(r.ours);
    const p = r.peers.find((x) => x.name === SERVERS[n].label);
    return p ? `${fmtRange(p)} = ${fmt(p.ratio.median)}x` : '-';
  };
  table.push([r.what, r.unit, ...NAMES.map(cell)]);
}
let text = `start-up and memory: ${rounds} rounds (+${opts.warmup} warm-up), order rotating; median (min–max); `
  + '"= Nx": the peer\'s figure / ours, per round, median\n';
text += tableText(table);
text += '\ngoals:\n' + goals.map((g) => `  ${g.met ? 'met    ' : 'NOT met'}  ${g.goal}: ${g.figure}`).join('\n') + '\n';
text += 'catalogues: ' + NAMES.map((n) => `${n} ${report.catalogues[n].tools} tools, ${report.catalogues[n].tools_list_bytes} B`).join('; ') + '\n';
text += 'first call answers: ' + Object.entries(report.first_call_answers).map(([n, a]) => `${n}: ${a.slice(0, 70)}`).join(' | ') + '\n';
text += 'checks: ' + checks.map((c) => `${c.ok ? 'ok' : 'FAILED'}: ${c.what}`).join('; ') + '\n';
text += `load average at start ${loadStart.join(' ')}, at end ${loadEnd.join(' ')} (2 cores shared: times follow the load)\n`;
emit(opts.json, report, text);
if (!checks.every((c) => c.ok)) process.exitCode = 1;
