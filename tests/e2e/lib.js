// Helpers for the end-to-end tests: start the real binary, speak to it with
// the official MCP client or with raw protocol lines.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BINARY = process.env.LARKPOST_BINARY || join(root, 'build', 'larkpost-mcp');
export const ROOT = root;

// A private directory for one test's key file and home.
export function tempHome(t) {
  const dir = mkdtempSync(join(tmpdir(), 'larkpost-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Environment for the binary: nothing inherited but PATH, a private HOME.
export function envFor(home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home, LARKPOST_URL: 'http://127.0.0.1:9', ...extra };
}

// Connects the official MCP client to a fresh larkpost-mcp process.
export async function connect(t, env) {
  const transport = new StdioClientTransport({ command: BINARY, args: [], env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport, stderr: () => stderr };
}

// Starts the binary with raw pipes: send lines, read answer lines.
export function rawProcess(t, env, args = []) {
  const child = spawn(BINARY, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    out += d;
    for (const w of [...waiters]) w();
  });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  return {
    child,
    exited,
    send(obj) { child.stdin.write((typeof obj === 'string' ? obj : JSON.stringify(obj)) + '\n'); },
    lines() { return out.split('\n').filter((l) => l.length > 0); },
    stdout() { return out; },
    stderr() { return err; },
    // Resolves with the parsed message for which pred holds.
    async next(pred, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        for (const l of out.split('\n')) {
          if (!l) continue;
          let m;
          try { m = JSON.parse(l); } catch { continue; }
          if (pred(m)) return m;
        }
        if (Date.now() > deadline) throw new Error(`no matching line; stdout so far:\n${out}\nstderr:\n${err}`);
        await new Promise((resolve) => {
          const w = () => { waiters.splice(waiters.indexOf(w), 1); resolve(); };
          waiters.push(w);
          setTimeout(w, 50);
        });
      }
    },
  };
}

export const initialize = (id = 0, protocolVersion = '2025-11-25') => ({
  jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

// Calls a sandbox's admin API.
export async function admin(svc, method, path, body) {
  const r = await fetch(svc.url + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return r.json();
}
