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
// The owner's command.
export const CLI = process.env.LARKPOST_CLI || join(root, 'build', 'larkpost');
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

// A child may exit before, or while, its standard input is written (the
// version flag answers at once). The write then fails with EPIPE: expected
// once the child is gone, never a failure of the test.
function tolerateEarlyExit(child) {
  child.stdin.on('error', (e) => {
    if (e.code !== 'EPIPE' && e.code !== 'ECONNRESET' && e.code !== 'ERR_STREAM_DESTROYED') throw e;
  });
}

// Resolves with the child's exit, or rejects after timeoutMs and kills it.
export function exitWithin(child, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode });
      return;
    }
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`process ${child.pid} did not exit within ${timeoutMs} ms`));
    }, timeoutMs);
    child.once('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal }); });
  });
}

// Runs the binary to its end with the given input; resolves with its exit
// code and both outputs once the output pipes have drained.
export function run(args, env, input = '', timeoutMs = 15000) {
  return runProgram(BINARY, args, env, input, timeoutMs);
}

// The same for any program (CLI, say).
export function runProgram(program, args, env, input = '', timeoutMs = 15000) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  tolerateEarlyExit(child);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => child.once('close', resolve));
  child.stdin.end(input);
  return exitWithin(child, timeoutMs).then(async ({ code, signal }) => {
    await closed;
    return { code, signal, stdout, stderr };
  });
}

// Resolves with the first line a child writes to stdout; rejects if it exits
// first or writes none within timeoutMs.
export function firstLine(child, timeoutMs = 15000) {
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line within ${timeoutMs} ms: ${out}`)), timeoutMs);
    const onData = (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve(out.slice(0, nl));
    };
    child.stdout.on('data', onData);
    child.once('exit', () => { clearTimeout(timer); reject(new Error(`exited early: ${out}`)); });
  });
}

// Polls pred (sync or async) until it holds; fails with what after timeoutMs.
export async function waitUntil(pred, what, timeoutMs = 10000, everyMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Starts the binary with raw pipes: send lines, read answer lines.
// options.redirect: a shell redirection applied to the binary (such as "<&-"
// to start it with standard input closed); options.uid/gid: run it as that
// user (needs root).
export function rawProcess(t, env, args = [], options = {}) {
  const { redirect, binary = BINARY, ...spawnOptions } = options;
  const [command, argv] = redirect
    ? ['sh', ['-c', `exec "$0" "$@" ${redirect}`, binary, ...args]]
    : [binary, args];
  const child = spawn(command, argv, { env, stdio: ['pipe', 'pipe', 'pipe'], ...spawnOptions });
  tolerateEarlyExit(child);
  let out = '';
  let err = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    out += d;
    for (const w of [...waiters]) w();
  });
  child.stderr.on('data', (d) => { err += d; });
  t.after(() => { if (child.exitCode === null) child.kill('SIGKILL'); });
  return {
    child,
    // Resolves with the exit; rejects if the process lives on past timeoutMs.
    exited(timeoutMs = 15000) { return exitWithin(child, timeoutMs); },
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
