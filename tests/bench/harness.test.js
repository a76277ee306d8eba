// The benchmark harness: how bench/all.sh treats benchmarks that keep, break
// or ignore the contract of bench/README.md, the direction of its ratios, and
// the Cashu peers reproducing our outputs. No figure is checked here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { headlineMarkdown, headlineSvg, headlines } from '../../bench/headline.mjs';
import { ratios, rotate, row } from '../../bench/stats.mjs';

const root = dirname(dirname(dirname(fileURLToPath(import.meta.url))));

function tempDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'harness-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('ratios say how many times better ours is, whichever way the unit points', () => {
  assert.deepEqual(ratios([100, 300], [50, 100], 'higher'), [2, 3]);
  assert.deepEqual(ratios([2, 5], [8, 5], 'lower'), [4, 1]);
  const r = row('parse', 'ms', 'lower', [1, 2, 4], { peer: { values: [2, 2, 2], does_differently: 'd' } });
  assert.deepEqual(r.ours, { median: 2, min: 1, max: 4 });
  assert.deepEqual(r.peers[0].ratio, { median: 1, min: 0.5, max: 2 }, 'taken round by round, then ranged');
});

test('over as many rounds as sides, each side goes first once', () => {
  const sides = ['ours', 'a', 'b'];
  const firsts = [0, 1, 2].map((round) => rotate(sides, round)[0]);
  assert.deepEqual([...firsts].sort(), [...sides].sort());
  for (let round = 0; round < 3; round++) assert.deepEqual([...rotate(sides, round)].sort(), [...sides].sort());
});

test('all.sh gathers reports and fails for a benchmark that exits non-zero or prints no report', (t) => {
  const dir = tempDir(t);
  const report = {
    name: 'good',
    command: 'node good.mjs',
    rounds: 3,
    load_avg: { start: [1, 1, 1], end: [1, 1, 1] },
    rows: [row('op', 'ops/s', 'higher', [10, 12, 11], { peer: { values: [5, 6, 4], does_differently: 'works in BigInt' } })],
  };
  const scripts = {
    'good.mjs': `if (!process.argv.includes('--json')) process.exit(3);
      process.stderr.write('text for people\\n');
      console.log(${JSON.stringify(JSON.stringify(report))});`,
    'crash.mjs': "process.stderr.write('the peer is missing\\n'); process.exit(1);",
    'mute.mjs': "process.stderr.write('only text\\n');",
  };
  for (const [file, text] of Object.entries(scripts)) writeFileSync(join(dir, file), text);
  writeFileSync(join(dir, 'suite.txt'), '# a comment\n\n'
    + Object.keys(scripts).map((f) => `${f.replace('.mjs', '')}\tnode ${join(dir, f)}`).join('\n') + '\n');
  const out = join(dir, 'out');
  const r = spawnSync(join(root, 'bench', 'all.sh'), ['--suite', join(dir, 'suite.txt'), '--out', out], { encoding: 'utf8' });
  assert.equal(r.status, 1, r.stderr);

  const summary = JSON.parse(readFileSync(join(out, 'summary.json'), 'utf8'));
  assert.deepEqual(summary.benchmarks.map((b) => b.name), ['good', 'crash', 'mute']);
  assert.deepEqual(summary.benchmarks[0].rows, report.rows);
  assert.match(summary.benchmarks[1].error, /exited 1: the peer is missing/);
  assert.match(summary.benchmarks[2].error, /no JSON report/);
  assert.equal(summary.load_avg_start.length, 3);

  const md = readFileSync(join(out, 'summary.md'), 'utf8');
  // Ratios per round: 10/5, 12/6, 11/4.
  assert.ok(md.includes('| op | 11.0 (10.0–12.0) ops/s | **peer**: works in BigInt | 5.00 (4.00–6.00) ops/s | 2.00x (2.00–2.75) |'), md);
  const text = readFileSync(join(out, 'summary.txt'), 'utf8');
  assert.match(text, /FAILED: crash, mute/);
  assert.match(text, /text for people/, 'each benchmark\'s own text is kept');
  assert.equal(readFileSync(join(out, 'headline.md'), 'utf8').split('\n')[2],
    '| good | op | 11.0 (10.0–12.0) ops/s | peer | 5.00 (4.00–6.00) ops/s | 2.00x (2.00–2.75) |');
  assert.match(readFileSync(join(out, 'headline.svg'), 'utf8'), /^<svg [^]*<\/svg>\n$/);

  // --only runs the named benchmarks alone; with the good one only, all is well.
  const only = spawnSync(join(root, 'bench', 'all.sh'), ['--suite', join(dir, 'suite.txt'), '--out', out, '--only', 'good'],
    { encoding: 'utf8' });
  assert.equal(only.status, 0, only.stderr);
  assert.deepEqual(JSON.parse(readFileSync(join(out, 'summary.json'), 'utf8')).benchmarks.map((b) => b.name), ['good']);
});

test('the headline: one row per benchmark, its lead figure against the peer ours beats by the least', () => {
  const peer = (name, values, ratioOverride) => ({ name, values, does_differently: name, ...ratioOverride });
  const mk = (what, oursValues, peers) =>
    row(what, 'ops/s', 'higher', oursValues, Object.fromEntries(peers.map((p) => [p.name, p])));
  const benchmarks = [
    // A row marked headline wins over the named lead and the first row.
    { name: 'cashu', rows: [mk('hash', [10], [peer('a', [1])]), { ...mk('other', [10], [peer('a', [5])]), headline: true }, mk('unblind', [10], [peer('a', [2])])] },
    // The named lead, and of its peers the strongest (smallest ratio).
    { name: 'startup', rows: [mk('cpu', [10], [peer('x', [1])]), mk('start-up: spawn', [10], [peer('slow', [1]), peer('floor', [20]), peer('mid', [4])])] },
    // Neither: the first row that has a peer.
    { name: 'other', rows: [mk('alone', [3], []), mk('second', [6], [peer('p', [3])])] },
    // No peer anywhere, or a failed run: no headline.
    { name: 'lonely', rows: [mk('alone', [3], [])] },
    { name: 'broken', error: 'exited 1' },
  ];
  const h = headlines(benchmarks);
  assert.deepEqual(h.map((x) => [x.benchmark, x.what, x.peer.name, x.peer.ratio.median]),
    [['cashu', 'other', 'a', 2], ['startup', 'start-up: spawn', 'floor', 0.5], ['other', 'second', 'p', 2]]);
  const md = headlineMarkdown(h).split('\n');
  assert.equal(md.length, 2 + h.length + 1);
  assert.equal(md[3], '| startup | start-up: spawn | 10.0 (10.0–10.0) ops/s | floor | 20.0 (20.0–20.0) ops/s | 0.500x (0.500–0.500) |');
  const svg = headlineSvg([{ ...h[0], what: 'a <b> & "c"' }, ...h.slice(1)], 'caption & co');
  assert.equal((svg.match(/<rect x=/g) ?? []).length, h.length, 'one bar per headline');
  assert.ok(svg.includes('a &lt;b&gt; &amp; &quot;c&quot;') && svg.includes('caption &amp; co'), 'text is escaped');
});

test('all.sh stops a benchmark that does not end, and carries on', (t) => {
  const dir = tempDir(t);
  writeFileSync(join(dir, 'hang.mjs'), "process.stderr.write('figures printed\\n'); setInterval(() => {}, 1000);");
  writeFileSync(join(dir, 'stdin.mjs'), `
    // A benchmark must not read the suite as its input.
    let input = '';
    process.stdin.on('data', (d) => (input += d));
    process.stdin.on('end', () => console.log(JSON.stringify({ name: 'stdin', rows: [], input })));`);
  // stdin first: reading the suite, it would take the lines after its own.
  writeFileSync(join(dir, 'suite.txt'), `stdin\tnode ${join(dir, 'stdin.mjs')}\nhang\tnode ${join(dir, 'hang.mjs')}\n`);
  const out = join(dir, 'out');
  const r = spawnSync(join(root, 'bench', 'all.sh'), ['--suite', join(dir, 'suite.txt'), '--out', out],
    { encoding: 'utf8', env: { ...process.env, LARKPOST_BENCH_TIMEOUT: '2' }, timeout: 120_000 });
  assert.equal(r.status, 1, r.stderr);
  const [stdin, hang] = JSON.parse(readFileSync(join(out, 'summary.json'), 'utf8')).benchmarks;
  assert.match(hang.error, /did not end within the time limit: figures printed/);
  assert.equal(stdin.input, '');
});

// The release build has the benchmarks (scripts/build.sh release).
const cashuBench = join(root, 'build', 'cashu_bench');
test('the Cashu peers reproduce our outputs on the seeded inputs', { skip: !existsSync(cashuBench) && 'no build/cashu_bench' }, () => {
  const r = spawnSync('node', [join(root, 'bench', 'cashu.mjs'), '--rounds', '1', '--seconds', '1', '--seed', '7', '--json'],
    { cwd: root, encoding: 'utf8', timeout: 300_000 });
  assert.equal(r.status, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  assert.equal(report.checks.length, 3);
  assert.ok(report.checks.every((c) => c.ok));
  assert.deepEqual(report.rows.map((x) => x.peers.map((p) => p.name)),
    Array(5).fill(['@cashu/cashu-ts', 'tiny-secp256k1 + node:crypto']));
});
