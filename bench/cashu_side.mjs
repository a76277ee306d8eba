// What every JavaScript side of bench/cashu.mjs shares with cashu_bench.cpp:
// the command line (--inputs FILE [--seconds S]), the pass that yields each
// operation's outputs before it is timed, the digests, and the JSON line.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { rate } from './stats.mjs';

export function readInputs() {
  const argv = process.argv.slice(2);
  const at = argv.indexOf('--inputs');
  const s = argv.indexOf('--seconds');
  if (at < 0 || !argv[at + 1]) {
    process.stderr.write(`usage: node ${process.argv[1]} --inputs FILE [--seconds S]\n`);
    process.exit(2);
  }
  return { inputs: JSON.parse(readFileSync(argv[at + 1], 'utf8')), seconds: s >= 0 ? Number(argv[s + 1]) : 0.3 };
}

// ops: name -> {once(i): the output text for input i, timed(i)}, in the
// order cashu_bench.cpp runs them.
export function runSide(side, n, seconds, ops) {
  const report = { side, rates: {}, digests: {} };
  for (const [name, op] of Object.entries(ops)) {
    const outs = Array.from({ length: n }, (_, i) => op.once(i));
    if (name === 'sign_mint_quote') report.signatures = outs;
    report.digests[name] = createHash('sha256').update(outs.map((o) => o + '\n').join('')).digest('hex');
    report.rates[name] = rate((i) => op.timed(i % n), seconds);
  }
  process.stdout.write(JSON.stringify(report) + '\n');
}
