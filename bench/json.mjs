// Reading a page of 500 messages: json::Parse against nlohmann's own parse of
// the same text (build/json_bench), repetitions interleaved at random by
// Google Benchmark, CPU time per parse:
//   node bench/json.mjs [--rounds N] [--quick] [--json]
// The ratio is taken per repetition (each repetition runs every benchmark
// once, in a shuffled order). json_bench refuses to time anything unless both
// parsers read the same value. Set LARKPOST_BUILD for another build directory.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { emit, loadAvg, parseOptions, row, rowsTable, tableText } from './stats.mjs';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const opts = parseOptions(process.argv.slice(2), { rounds: 15, quick: false, json: false },
  'usage: node bench/json.mjs [--rounds N] [--quick] [--json]');
if (opts.quick) opts.rounds = Math.min(opts.rounds, 3);
const bin = join(process.env.LARKPOST_BUILD ?? join(root, 'build'), 'json_bench');
if (!existsSync(bin)) {
  process.stderr.write(`json.mjs: no ${bin}; build it (ninja -C build json_bench) or set LARKPOST_BUILD\n`);
  process.exit(1);
}

const loadStart = await loadAvg();
const gb = spawnSync(bin, [`--benchmark_repetitions=${opts.rounds}`, '--benchmark_enable_random_interleaving=true',
  '--benchmark_min_time=0.2', '--benchmark_format=json'], { encoding: 'utf8', maxBuffer: 1 << 26 });
if (gb.status !== 0) {
  process.stderr.write(`json.mjs: ${bin} exited ${gb.status}: ${gb.stderr}\n`);
  process.exit(1);
}
const loadEnd = await loadAvg();
const ms = {};
let pageBytes = 0;
for (const b of JSON.parse(gb.stdout).benchmarks) {
  if (b.error_occurred) {
    process.stderr.write(`json.mjs: ${b.name}: ${b.error_message}\n`);
    process.exit(1);
  }
  if (b.run_type !== 'iteration') continue;
  const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit];
  (ms[b.run_name.replace(/^BM_/, '')] ??= [])[b.repetition_index] = b.cpu_time * scale;
  pageBytes = (b.bytes_per_second * b.cpu_time * scale) / 1e3;
}

const scanShare = ms.RepairScan.map((s, i) => (100 * s) / ms.ParseOurs[i]);
const rows = [
  row(`parse a ${Math.round(pageBytes / 1e3)} kB page of 500 messages`, 'ms CPU', 'lower', ms.ParseOurs, {
    'nlohmann::ordered_json::parse': {
      values: ms.ParseNlohmann,
      does_differently: 'the same parser without our scan for lone surrogate escapes and ill-formed UTF-8 and '
        + 'without the nesting bound: it refuses such text where we repair it',
    },
  }),
  row('the repair scan alone (no repair needed)', 'ms CPU', 'lower', ms.RepairScan, {}),
  row('the scan\'s share of our parse', '%', 'lower', scanShare, {}),
];
const report = {
  name: 'json',
  title: 'json::Parse vs nlohmann\'s parse of the same valid text',
  command: 'node bench/json.mjs',
  rounds: opts.rounds,
  load_avg: { start: loadStart, end: loadEnd },
  checks: [{ what: 'json::Parse and nlohmann read the same value', ok: true }],
  rows,
};
let text = `JSON reading, ${opts.rounds} repetitions interleaved at random, CPU time; median (min–max)\n`;
text += tableText(rowsTable(rows));
text += `load average at start ${loadStart.join(' ')}, at end ${loadEnd.join(' ')} (2 cores, shared)\n`;
emit(opts.json, report, text);
