// What many cancelled waits leave behind in the server process: resident
// memory, open descriptors and threads, read from /proc before the burst,
// while every wait is held, and after all were cancelled and the process
// has settled. Not part of the test suite; a figure for the README.
//
//   node bench/cancelled_waits.mjs [binary] [waits]
//   node bench/cancelled_waits.mjs build-before/larkpost-mcp 2000
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startHostileService } from '../tests/testkit/hostile_service.js';

const binary = resolve(process.argv[2] ?? 'build/larkpost-mcp');
const waits = Number(process.argv[3] ?? 2000);

function figures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return {
    rss_mib: +(kib('VmRSS') / 1024).toFixed(1),
    peak_rss_mib: +(kib('VmHWM') / 1024).toFixed(1),
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: kib('Threads'),
  };
}

const until = async (pred, ms) => {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return pred();
};

const svc = await startHostileService();
const home = mkdtempSync(join(tmpdir(), 'larkpost-bench-'));
const transport = new StdioClientTransport({
  command: binary,
  args: [],
  env: { PATH: process.env.PATH, HOME: home, LARKPOST_URL: svc.url },
  stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(transport);
const pid = transport.pid;
try {
  await client.callTool({ name: 'whoami', arguments: {} });
  const before = figures(pid);

  const abort = new AbortController();
  const calls = [];
  for (let i = 0; i < waits; i++) {
    calls.push(client.callTool({ name: 'wait_for_email', arguments: { after: 'beginning', timeout_seconds: 600 } }, undefined,
      { signal: abort.signal, timeout: 900000 }).catch(() => {}));
  }
  const held = await until(() => svc.openSockets >= waits, 120000);
  const during = { ...figures(pid), held_polls: svc.openSockets };
  abort.abort();
  await Promise.all(calls);
  // Settled: the service sees the polls closed and the descriptor count has
  // stopped falling for a second.
  await until(() => svc.openSockets <= 8, 30000);
  let last = -1;
  for (let i = 0; i < 60 && figures(pid).fds !== last; i++) {
    last = figures(pid).fds;
    await new Promise((r) => setTimeout(r, 1000));
  }
  const after = { ...figures(pid), open_polls_at_service: svc.openSockets };
  console.log(JSON.stringify({ binary, waits, all_held: held, before, during, after }, null, 1));
} finally {
  await client.close();
  await svc.close();
  rmSync(home, { recursive: true, force: true });
}
