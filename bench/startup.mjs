#!/usr/bin/env node
// Start-up benchmark: larkpost-mcp against the same sixteen-tool catalogue
// served by the official TypeScript SDK (bench/ts_server.mjs), both driven
// by the same client code in one run, rounds alternating which goes first.
//
// One round per server: spawn it, write an initialize request at once, time
// spawn -> initialize answer line on stdout; then notifications/initialized
// and tools/list, wait for the list, read the child's peak resident set
// (VmHWM) and CPU time so far (all its threads) from /proc, close stdin and
// wait for exit 0.
//
// The measured rounds run the servers directly: a /usr/bin/time wrapper
// would add its own fork and exec to every start (about 10 ms on a small
// VM, a fifth of ours). The warm-up rounds do run under /usr/bin/time -f %M
// when it is there, and its maximum resident set is printed next to VmHWM
// as a check; --wrap runs every round under it instead.
//
//   node bench/startup.mjs [--rounds N] [--warmup N] [--wrap] [--json]
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { generateSecretKey, nip19 } from 'nostr-tools';
import { parseOptions, printTable, summary } from './stats.mjs';

const USAGE = 'usage: node bench/startup.mjs [--rounds N] [--warmup N] [--wrap] [--json]';
const opts = parseOptions(process.argv.slice(2), { rounds: 30, warmup: 2, wrap: false, json: false }, USAGE);

const here = dirname(fileURLToPath(import.meta.url));
const BINARY = process.env.LARKPOST_BINARY || join(here, '..', 'build', 'larkpost-mcp');
if (!existsSync(BINARY)) {
  process.stderr.write(`startup: no binary at ${BINARY} (build the larkpost-mcp target or set LARKPOST_BINARY)\n`);
  process.exit(1);
}

const SERVERS = {
  ours: { label: 'larkpost-mcp (C++)', cmd: BINARY, args: [] },
  ts: { label: 'TypeScript SDK server', cmd: process.execPath, args: [join(here, 'ts_server.mjs')] },
};

const work = mkdtempSync(join(tmpdir(), 'larkpost-bench-startup-'));
const home = join(work, 'home');
const env = {
  PATH: process.env.PATH,
  HOME: home,
  // A valid key in the environment: no key file is read or written.
  LARKPOST_NSEC: nip19.nsecEncode(generateSecretKey()),
  // Nothing is sent at start-up; a closed port makes sure of it.
  LARKPOST_URL: 'http://127.0.0.1:9',
};

function gnuTimeWorks() {
  if (!existsSync('/usr/bin/time')) return false;
  const out = join(work, 'probe');
  const r = spawnSync('/usr/bin/time', ['-f', '%M', '-o', out, 'true']);
  return r.status === 0 && existsSync(out) && /^\d+\s*$/.test(readFileSync(out, 'utf8'));
}
const haveTime = gnuTimeWorks();
if (opts.wrap && !haveTime) {
  process.stderr.write('startup: --wrap needs GNU time at /usr/bin/time\n');
  process.exit(1);
}

const line = (obj) => `${JSON.stringify(obj)}\n`;
const INITIALIZE = line({
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'startup-bench', version: '1' } },
});
const AFTER_INIT = line({ jsonrpc: '2.0', method: 'notifications/initialized' })
  + line({ jsonrpc: '2.0', id: 1, method: 'tools/list' });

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

let seq = 0;
function runOnce(name, useTime) {
  const server = SERVERS[name];
  const rssFile = join(work, `rss-${seq++}`);
  const [cmd, args] = useTime
    ? ['/usr/bin/time', ['-f', '%M', '-o', rssFile, server.cmd, ...server.args]]
    : [server.cmd, server.args];
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.write(INITIALIZE);
    child.stdout.setEncoding('utf8');
    const fail = (err) => {
      child.kill('SIGKILL');
      reject(err);
    };
    let startMs = null;
    let tools = null;
    let mem = null;
    let cpu = null;
    let pending = '';
    let stderr = '';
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
        if (msg.id === 0 && startMs === null) {
          if (!msg.result) return fail(new Error(`${name}: initialize failed: ${text}`));
          startMs = Number(now - t0) / 1e6;
          child.stdin.write(AFTER_INIT);
        } else if (msg.id === 1 && tools === null) {
          if (!msg.result) return fail(new Error(`${name}: tools/list failed: ${text}`));
          tools = msg.result.tools;
          if (!useTime) {
            mem = memory(child.pid);
            cpu = cpuMs(child.pid);
          }
          child.stdin.end();
        }
      }
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`${name}: exit ${code ?? signal}; stderr:\n${stderr}`));
      if (startMs === null || tools === null) return reject(new Error(`${name}: ended before answering`));
      const rssKiB = useTime ? Number(readFileSync(rssFile, 'utf8').trim()) : mem.hwm;
      resolve({ startMs, rssKiB, anonKiB: mem?.anon ?? null, cpuMs: cpu, tools });
    });
  });
}

const results = {
  ours: { start: [], rss: [], anon: [], cpu: [], timeRss: [] },
  ts: { start: [], rss: [], anon: [], cpu: [], timeRss: [] },
};
const catalogues = {};
try {
  for (let i = 0; i < opts.warmup; i++) {
    for (const name of ['ours', 'ts']) {
      const r = await runOnce(name, haveTime);
      if (haveTime) results[name].timeRss.push(r.rssKiB);
    }
  }
  for (let i = 0; i < opts.rounds; i++) {
    const order = i % 2 === 0 ? ['ours', 'ts'] : ['ts', 'ours'];
    for (const name of order) {
      const r = await runOnce(name, opts.wrap);
      results[name].start.push(r.startMs);
      results[name].rss.push(r.rssKiB);
      if (r.cpuMs !== null) results[name].cpu.push(r.cpuMs);
      if (r.anonKiB !== null) results[name].anon.push(r.anonKiB);
      catalogues[name] ??= r.tools;
    }
  }
} catch (e) {
  process.stderr.write(`startup: ${e.message}\n`);
  process.exitCode = 1;
}
const keyFiles = existsSync(home) ? readdirSync(home, { recursive: true }) : [];
rmSync(work, { recursive: true, force: true });
if (process.exitCode) process.exit();
if (keyFiles.length) {
  process.stderr.write(`startup: the servers wrote files under HOME: ${keyFiles.join(', ')}\n`);
  process.exit(1);
}

const figures = (r) => ({
  start_ms: summary(r.start),
  peak_rss_kib: summary(r.rss),
  ...(r.anon.length ? { private_rss_kib_at_tools_list: summary(r.anon) } : {}),
  ...(r.cpu.length ? { cpu_ms_to_tools_list: summary(r.cpu) } : {}),
  ...(r.timeRss.length ? { warmup_max_rss_kib_gnu_time: r.timeRss } : {}),
});
const ours = figures(results.ours);
const ts = figures(results.ts);
const report = {
  rounds: opts.rounds,
  warmup: opts.warmup,
  wrapped: opts.wrap,
  memory_source: opts.wrap ? '/usr/bin/time -f %M' : '/proc/<pid>/status VmHWM after tools/list',
  catalogue_identical: isDeepStrictEqual(catalogues.ours, catalogues.ts),
  tools: catalogues.ours.length,
  load_average: loadavg(),
  ours,
  ts,
  ratio: {
    start_median: ts.start_ms.median / ours.start_ms.median,
    start_p90: ts.start_ms.p90 / ours.start_ms.p90,
    peak_rss_median: ts.peak_rss_kib.median / ours.peak_rss_kib.median,
    ...(ours.private_rss_kib_at_tools_list
      ? { private_rss_median: ts.private_rss_kib_at_tools_list.median / ours.private_rss_kib_at_tools_list.median }
      : {}),
    ...(ours.cpu_ms_to_tools_list
      ? { cpu_median: ts.cpu_ms_to_tools_list.median / ours.cpu_ms_to_tools_list.median }
      : {}),
  },
  goal: { start: 20, peak_rss: 5 },
};

if (opts.json) {
  console.log(JSON.stringify(report, null, 2));
} else {
  const ms = (x) => `${x.toFixed(1)} ms`;
  const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
  const x = (r) => `${r.toFixed(1)}x`;
  const cpu = (f) => (f.cpu_ms_to_tools_list ? ms(f.cpu_ms_to_tools_list.median) : '-');
  const anon = (f) => (f.private_rss_kib_at_tools_list ? mib(f.private_rss_kib_at_tools_list.median) : '-');
  const opt = (r) => (r ? x(r) : '-');
  const check = (f) => (f.warmup_max_rss_kib_gnu_time ? f.warmup_max_rss_kib_gnu_time.map(mib).join(', ') : '-');
  console.log(`start-up: spawn -> initialize answer, ${opts.rounds} rounds each (alternating)`
    + `${opts.wrap ? ', every run under /usr/bin/time' : ''}; peak RSS = ${report.memory_source}`);
  printTable([
    ['server', 'start median', 'start p90', 'peak RSS median', 'private RSS', 'CPU to tools/list',
      'max RSS by GNU time (warm-up)'],
    [SERVERS.ours.label, ms(ours.start_ms.median), ms(ours.start_ms.p90), mib(ours.peak_rss_kib.median), anon(ours),
      cpu(ours), check(ours)],
    [SERVERS.ts.label, ms(ts.start_ms.median), ms(ts.start_ms.p90), mib(ts.peak_rss_kib.median), anon(ts),
      cpu(ts), check(ts)],
    ['ratio ts / ours', x(report.ratio.start_median), x(report.ratio.start_p90), x(report.ratio.peak_rss_median),
      opt(report.ratio.private_rss_median), opt(report.ratio.cpu_median), ''],
    ['goal', '>= 20x', '', '>= 5x', '', '', ''],
  ]);
  console.log(`tools/list: ${report.tools} tools, ${report.catalogue_identical ? 'identical' : 'DIFFERENT'} in both;`
    + ` load average ${report.load_average.map((l) => l.toFixed(2)).join(' ')} (2 cores shared: start times follow the load)`);
}
if (!report.catalogue_identical) process.exitCode = 1;
