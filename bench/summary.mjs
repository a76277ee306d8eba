// The end of bench/all.sh: gathers each benchmark's JSON (bench/README.md)
// into summary.json and prints one table of every row, with each peer's
// difference, into summary.txt as well; the headline (one row per benchmark
// against its strongest peer) goes to headline.md and headline.svg.
//   node bench/summary.mjs --out DIR --started TIME --load "L1 L5 L15" NAME...
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { headlineMarkdown, headlineSvg, headlines } from './headline.mjs';
import { fmtRange, loadAvg, rowsTable, tableText } from './stats.mjs';

const argv = process.argv.slice(2);
const take = (flag) => argv.splice(argv.indexOf(flag), 2)[1];
const dir = take('--out');
const started = take('--started');
const loadStart = take('--load').split(' ').map(Number);
const names = argv;

const read = (file) => (existsSync(join(dir, file)) ? readFileSync(join(dir, file), 'utf8') : '');
const benchmarks = names.map((name) => {
  const rc = Number(read(`${name}.rc`).trim() || 1);
  const tail = read(`${name}.txt`).trim().split('\n').slice(-3).join(' / ');
  // 124 and 137: timeout(1) stopped it (bench/all.sh, LARKPOST_BENCH_TIMEOUT).
  if (rc === 124 || rc === 137) return { name, error: `did not end within the time limit: ${tail}` };
  if (rc !== 0) return { name, error: `exited ${rc}: ${tail}` };
  try {
    const report = JSON.parse(read(`${name}.json`));
    if (!Array.isArray(report.rows)) return { name, error: 'its JSON has no rows (see bench/README.md)' };
    return report;
  } catch {
    return { name, error: `no JSON report on stdout (see bench/README.md): ${tail}` };
  }
});
// The README's performance table: one line per peer (or per figure of ours
// alone), what that peer does differently beside its name the first time it
// appears in a benchmark.
function markdown(list) {
  const cell = (x) => String(x).replaceAll('|', '\\|');
  const lines = ['| Benchmark | What | Ours | Peer, and what it does differently | Peer | Ours better by |',
    '|---|---|---|---|---|---|'];
  for (const b of list) {
    if (b.error) {
      lines.push(`| ${b.name} | failed: ${cell(b.error)} | | | | |`);
      continue;
    }
    const load = b.load_avg ? `, load ${b.load_avg.start?.[0]}→${b.load_avg.end?.[0]}` : '';
    let head = `\`${b.command}\`: ${b.rounds} rounds${load}`;
    const seen = new Set();
    for (const r of b.rows) {
      const ours = `${fmtRange(r.ours)} ${r.unit}`;
      const peers = r.peers.length ? r.peers : [null];
      for (const p of peers) {
        let who = '';
        if (p) {
          who = seen.has(p.name) ? `${p.name} (as above)` : `**${p.name}**: ${p.does_differently ?? ''}`;
          seen.add(p.name);
        }
        lines.push(`| ${cell(head)} | ${cell(r.what)}${r.note ? ` (${cell(r.note)})` : ''} | ${ours} | ${cell(who)} | `
          + `${p ? `${fmtRange(p)} ${r.unit}` : ''} | ${p?.ratio ? fmtRange(p.ratio, 'x') : ''} |`);
        head = '';
      }
    }
  }
  const goals = list.flatMap((b) => (b.goals ?? []).map((g) => `- ${b.name}: ${g.goal}: **${g.met ? 'met' : 'not met'}**, ${g.figure}`));
  return lines.join('\n') + '\n' + (goals.length ? `\nGoals, from the same run:\n\n${goals.join('\n')}\n` : '');
}

const summary = {
  started,
  finished: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
  host: hostname(),
  load_avg_start: loadStart,
  load_avg_end: await loadAvg(),
  benchmarks,
};
writeFileSync(join(dir, 'summary.json'), JSON.stringify(summary, null, 2) + '\n');

let text = `bench/all.sh, ${summary.started} to ${summary.finished}; load average at start ${loadStart.join(' ')},`
  + ` at end ${summary.load_avg_end.join(' ')} (2 cores, shared)\n`;
text += 'Figures: median (min–max) over the rounds; "ours better by" is per round, above 1 when ours wins.\n';
const differences = [];
for (const b of benchmarks) {
  text += `\n## ${b.name}${b.title ? `: ${b.title}` : ''}\n`;
  if (b.error) {
    text += `FAILED: ${b.error}\n`;
    continue;
  }
  const load = b.load_avg ? ` load average ${b.load_avg.start?.join(' ')} -> ${b.load_avg.end?.join(' ')}` : '';
  text += `${b.command ?? ''}, ${b.rounds ?? '?'} rounds;${load}\n`;
  text += tableText(rowsTable(b.rows));
  for (const c of b.checks ?? []) text += `check: ${c.what}: ${c.ok ? 'ok' : 'FAILED'}\n`;
  for (const g of b.goals ?? []) text += `goal ${g.met ? 'met' : 'NOT met'}: ${g.goal}: ${g.figure}\n`;
  for (const r of b.rows) {
    if (r.note) text += `note (${r.what}): ${r.note}\n`;
    for (const p of r.peers) {
      if (p.does_differently && !differences.some(([n, d]) => n === p.name && d === p.does_differently)) {
        differences.push([p.name, p.does_differently]);
      }
    }
  }
}
text += '\nWhat each peer does differently from ours:\n';
for (const [name, d] of differences) text += `- ${name}: ${d}\n`;
const failed = benchmarks.filter((b) => b.error).map((b) => b.name);
text += failed.length ? `\nFAILED: ${failed.join(', ')}\n` : `\nall ${benchmarks.length} benchmarks ran\n`;
for (const name of names) text += `\n---- ${name}: its own output ----\n${read(`${name}.txt`)}`;
writeFileSync(join(dir, 'summary.txt'), text);
writeFileSync(join(dir, 'summary.md'), markdown(benchmarks));
const heads = headlines(benchmarks);
writeFileSync(join(dir, 'headline.md'), headlineMarkdown(heads));
if (heads.length) {
  writeFileSync(join(dir, 'headline.svg'), headlineSvg(heads, `ours / strongest peer, median and range over rounds, ${summary.started}`));
}
process.stdout.write(text.split('\n---- ')[0]);
process.stdout.write(`\nwritten: ${join(dir, 'summary.json')}, ${join(dir, 'summary.txt')}, ${join(dir, 'summary.md')},`
  + ` ${join(dir, 'headline.md')}${heads.length ? `, ${join(dir, 'headline.svg')}` : ''}\n`);
process.exit(failed.length ? 1 : 0);
