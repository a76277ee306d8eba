// The headline of a run: per benchmark one row, ours against the strongest
// peer of its headline figure, as a short Markdown table and an SVG chart of
// the ratios with their ranges. bench/summary.mjs calls it for every run.
import { fmtRange } from './stats.mjs';

// The figure each benchmark leads with, by the start of its "what"; a row
// marked "headline": true in a benchmark's JSON wins, and a benchmark named
// in neither place leads with its first row that has a peer.
const LEADS = {
  cashu: 'unblind',
  json: 'parse',
  wallet: 'claim a paid quote',
  pow: 'proof of work, 1 core',
  startup: 'start-up',
  responsiveness: 'ping answer time p99, busy',
};

// The strongest peer of a row: the one ours beats by the least.
function strongest(row) {
  const ranked = row.peers.filter((p) => p.ratio && Number.isFinite(p.ratio.median));
  return ranked.sort((a, b) => a.ratio.median - b.ratio.median)[0];
}

export function headlines(benchmarks) {
  const out = [];
  for (const b of benchmarks) {
    if (b.error || !Array.isArray(b.rows)) continue;
    const lead = LEADS[b.name];
    const row = b.rows.find((r) => r.headline === true && strongest(r))
      ?? (lead && b.rows.find((r) => r.what.startsWith(lead) && strongest(r)))
      ?? b.rows.find((r) => strongest(r));
    if (!row) continue;
    out.push({ benchmark: b.name, what: row.what, unit: row.unit, ours: row.ours, peer: strongest(row) });
  }
  return out;
}

export function headlineMarkdown(list) {
  const cell = (x) => String(x).replaceAll('|', '\\|');
  const lines = ['| Benchmark | Figure | Ours | Strongest peer | Peer | Ours better by |', '|---|---|---|---|---|---|'];
  for (const h of list) {
    lines.push(`| ${h.benchmark} | ${cell(h.what)} | ${fmtRange(h.ours)} ${h.unit} | ${cell(h.peer.name)} | `
      + `${fmtRange(h.peer)} ${h.unit} | ${fmtRange(h.peer.ratio, 'x')} |`);
  }
  return lines.join('\n') + '\n';
}

const esc = (s) => String(s).replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');

// Horizontal bars on a log scale: the median ratio, a whisker from min to
// max, and a line at 1x (above it ours wins).
export function headlineSvg(list, caption) {
  const rowH = 34;
  const left = 300;
  const width = 820;
  const plotW = width - left - 70;
  const top = 40;
  const height = top + rowH * list.length + 40;
  const values = list.flatMap((h) => [h.peer.ratio.min, h.peer.ratio.max, 1]).filter((v) => v > 0);
  const lo = Math.pow(10, Math.floor(Math.log10(Math.min(...values))));
  const hi = Math.pow(10, Math.ceil(Math.log10(Math.max(...values))));
  const x = (v) => left + (Math.log10(v / lo) / Math.log10(hi / lo)) * plotW;
  const parts = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="12">`,
    `<rect width="${width}" height="${height}" fill="white"/>`,
    `<text x="${left}" y="18" font-size="13" font-weight="bold">${esc(caption)}</text>`,
  ];
  for (let d = lo; d <= hi * 1.0001; d *= 10) {
    parts.push(`<line x1="${x(d)}" y1="${top - 8}" x2="${x(d)}" y2="${height - 30}" stroke="#ddd"/>`);
    parts.push(`<text x="${x(d)}" y="${height - 14}" text-anchor="middle" fill="#555">${d >= 1 ? d : d.toPrecision(1)}x</text>`);
  }
  parts.push(`<line x1="${x(1)}" y1="${top - 8}" x2="${x(1)}" y2="${height - 30}" stroke="#c00" stroke-dasharray="4 3"/>`);
  list.forEach((h, i) => {
    const y = top + i * rowH;
    const r = h.peer.ratio;
    const win = r.median >= 1;
    parts.push(`<text x="${left - 8}" y="${y + 12}" text-anchor="end">${esc(`${h.benchmark}: ${h.what}`.slice(0, 46))}</text>`);
    parts.push(`<text x="${left - 8}" y="${y + 26}" text-anchor="end" fill="#555">vs ${esc(h.peer.name.slice(0, 40))}</text>`);
    const x0 = x(Math.min(1, r.median));
    const x1 = x(Math.max(1, r.median));
    parts.push(`<rect x="${x0}" y="${y + 4}" width="${Math.max(1, x1 - x0)}" height="18" fill="${win ? '#4a7ebb' : '#d9822b'}"/>`);
    parts.push(`<line x1="${x(r.min)}" y1="${y + 13}" x2="${x(r.max)}" y2="${y + 13}" stroke="#222"/>`);
    for (const v of [r.min, r.max]) parts.push(`<line x1="${x(v)}" y1="${y + 8}" x2="${x(v)}" y2="${y + 18}" stroke="#222"/>`);
    parts.push(`<text x="${Math.max(x1, x(r.max)) + 6}" y="${y + 17}">${esc(fmtRange(r, 'x').split(' ')[0])}</text>`);
  });
  parts.push('</svg>');
  return parts.join('\n') + '\n';
}
