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
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c]).length)));
  const line = (r) => r.map((cell, c) => String(cell).padEnd(widths[c])).join('  ').trimEnd();
  console.log(line(rows[0]));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of rows.slice(1)) console.log(line(r));
}
