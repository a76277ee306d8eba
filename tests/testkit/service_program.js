// Runs a sandbox service as a program, the way the demo and the C++ tests
// start it: `use(url)` runs once it has printed its URL line, then SIGTERM.
// Resolves with the exit and everything it wrote on standard output.
import { spawn } from 'node:child_process';
import { exitWithin, firstLine } from '../e2e/lib.js';

export async function withServiceProgram(script, args, use) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  const exited = exitWithin(child);
  try {
    const { url } = JSON.parse(await firstLine(child));
    await use(url);
  } finally {
    child.kill('SIGTERM');
  }
  return { ...(await exited), stdout };
}
