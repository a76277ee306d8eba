// Small helpers shared by the whole-process benchmarks.

// Nearest-rank percentile (p in 0..100) of a list of numbers.
export function percentile(xs, p) {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const rank = Math.ceil((p / 100) * s.length);
  return s[Math.min(s.length, Math.max(1, rank)) - 1];
}

export const median = (xs) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

export function summary(xs) {
  return {
    n: xs.length,
    min: Math.min(...xs),
    median: median(xs),
    p90: percentile(xs, 90),
    max: Math.max(...xs),
  };
}

// Reads "--name value" and "--flag" options; `spec` maps names to defaults
// (a boolean default makes a flag). Unknown options are an error, and so is
// a --rounds below 1 (other counts may be 0).
export function parseOptions(argv, spec, usage) {
  const out = { ...spec };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (!argv[i].startsWith('--') || !(name in spec)) {
      process.stderr.write(`unknown argument: ${argv[i]}\n${usage}\n`);
      process.exit(2);
    }
    if (typeof spec[name] === 'boolean') {
      out[name] = true;
      continue;
    }
    const v = argv[++i];
    const least = name === 'rounds' ? 1 : 0;
    if (v === undefined || !/^\d+$/.test(v) || Number(v) < least) {
      process.stderr.write(`--${name} needs a whole number of at least ${least}\n${usage}\n`);
      process.exit(2);
    }
    out[name] = Number(v);
  }
  return out;
}

// Prints rows of cells as a left-aligned table with a header rule.
export function printTable(rows) {
  process.stdout.write(tableText(rows));
}

// ---- The contract of bench/README.md ---------------------------------------

// {median, min, max} of a list: the figure and its range over the rounds.
export function range(xs) {
  return { median: median(xs), min: Math.min(...xs), max: Math.max(...xs) };
}

// The 1, 5 and 15 minute load averages, rounded for printing.
export async function loadAvg() {
  const { loadavg } = await import('node:os');
  return loadavg().map((x) => Math.round(x * 100) / 100);
}

// The sides in the order of one round: rotated by one each round, so that
// no side is always first (cold caches, a quieter machine) or always last.
export function rotate(sides, round) {
  const k = round % sides.length;
  return [...sides.slice(k), ...sides.slice(0, k)];
}

// Per-round ratios "how many times better ours is" (bench/README.md):
// ours / peer for rates, peer / ours for times and sizes.
export function ratios(ours, peer, better) {
  return ours.map((o, i) => (better === 'lower' ? peer[i] / o : o / peer[i]));
}

// A row of the contract from per-round figures: `peers` maps a name to
// {values, does_differently}.
export function row(what, unit, better, ours, peers, note) {
  return {
    what,
    unit,
    better,
    ours: range(ours),
    peers: Object.entries(peers).map(([name, p]) => ({
      name,
      ...range(p.values),
      ratio: range(ratios(ours, p.values, better)),
      does_differently: p.does_differently,
    })),
    ...(note ? { note } : {}),
  };
}

// Prints as the contract asks: with --json the report alone on stdout and
// the text on stderr, without it the text on stdout.
export function emit(json, report, text) {
  if (json) {
    process.stderr.write(text.endsWith('\n') ? text : text + '\n');
    process.stdout.write(JSON.stringify(report) + '\n');
  } else {
    process.stdout.write(text.endsWith('\n') ? text : text + '\n');
  }
}

// Three significant figures, thousands separated: 97,300 or 0.0912.
export function fmt(x) {
  if (x === null || x === undefined || Number.isNaN(x)) return '-';
  const a = Math.abs(x);
  if (a >= 1000) return Math.round(x).toLocaleString('en-US');
  return Number(x.toPrecision(3)).toString();
}

// "median (min–max)" of a {median, min, max}.
export const fmtRange = (r, suffix = '') => `${fmt(r.median)}${suffix} (${fmt(r.min)}–${fmt(r.max)})`;

// Contract rows as text table lines, one line per peer; a row without peers
// takes one line of its own.
export function rowsTable(rows) {
  const lines = [['what', 'unit', 'ours median (range)', 'peer', 'peer median (range)', 'ours better by (range)']];
  for (const r of rows) {
    if (r.peers.length === 0) lines.push([r.what, r.unit, fmtRange(r.ours), '', '', '']);
    for (const p of r.peers) {
      lines.push([r.what, r.unit, fmtRange(r.ours), p.name, fmtRange(p),
        p.ratio ? fmtRange(p.ratio, 'x') : '-']);
    }
  }
  return lines;
}

// printTable's layout as a string.
export function tableText(rows) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c]).length)));
  const line = (r) => r.map((cell, c) => String(cell).padEnd(widths[c])).join('  ').trimEnd();
  return [line(rows[0]), widths.map((w) => '-'.repeat(w)).join('  '), ...rows.slice(1).map(line)].join('\n') + '\n';
}

// Runs fn(i) for about `seconds`; operations per second. Batches of 64
// keep the clock reads out of the figure; cashu_bench.cpp times the same way.
export function rate(fn, seconds) {
  let n = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < budget) {
    for (let j = 0; j < 64; j++) fn(n++);
    elapsed = process.hrtime.bigint() - start;
  }
  return (n * 1e9) / Number(elapsed);
}
