// The README's tables against the programs they describe: the tool table
// lists exactly the tools larkpost-mcp serves, and the principal's command
// table exactly the command lines, options included, of larkpost --help.
//   node --test tests/e2e/readme.test.js  (binaries: LARKPOST_BINARY, LARKPOST_CLI)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, connect, envFor, tempHome } from './lib.js';

const CLI = process.env.LARKPOST_CLI || join(ROOT, 'build', 'larkpost');

// The first column of the README table whose header row starts with `header`.
function firstColumn(header) {
  const lines = readFileSync(join(ROOT, 'README.md'), 'utf8').split('\n');
  const start = lines.findIndex((l) => l.startsWith(`| ${header} |`));
  assert.notEqual(start, -1, `README.md has no table headed "${header}"`);
  const cells = [];
  for (const line of lines.slice(start + 2)) {
    const m = /^\| `([^`]+)` \|/.exec(line);
    if (!m) break;
    // A "|" inside a table cell is written "\|", code spans included.
    cells.push(m[1].replaceAll('\\|', '|'));
  }
  return cells;
}

test('the README\'s tool table lists the tools the server serves', async (t) => {
  const { client } = await connect(t, envFor(tempHome(t)));
  const served = (await client.listTools()).tools.map((tool) => tool.name);
  assert.deepEqual([...firstColumn('Tool')].sort(), [...served].sort());
});

test('the README\'s command table lists larkpost --help\'s command lines', (t) => {
  const r = spawnSync(CLI, ['--help'], { env: envFor(tempHome(t)), encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const commands = [...r.stdout.matchAll(/^ {2}(larkpost [a-z].*)$/gm)].map((m) => m[1]);
  assert.ok(commands.length > 0, `no command lines in:\n${r.stdout}`);
  assert.deepEqual(firstColumn('Command'), commands);
});
