// The peer of bench/wallet_bench.cpp's drivers: a @cashu/cashu-ts Wallet doing
// the same job against the same mint, its proofs kept in memory only.
//
//   node bench/wallet_cashu_ts.mjs claim|pay MINT_URL JOB.json
//
// claim: mints each of the job's paid quotes. pay: mints the funding quotes,
// then pays each invoice (melt quote, its own selection and swap, melt; the
// change joins the proofs). Prints one JSON line like the C++ driver; the
// keys load and the funding are outside the timed loop, as there.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { Wallet } from '@cashu/cashu-ts';

const [mode, url, jobPath] = process.argv.slice(2);
if (!['claim', 'pay'].includes(mode) || !url || !jobPath) {
  process.stderr.write('usage: node bench/wallet_cashu_ts.mjs claim|pay MINT_URL JOB.json\n');
  process.exit(2);
}
const job = JSON.parse(readFileSync(jobPath, 'utf8'));
const total = (proofs) => proofs.reduce((s, p) => s + Number(p.amount), 0);

// Deterministic secrets from a seed, as our wallet derives its own (NUT-13);
// the counters live in the library's in-memory source.
const wallet = new Wallet(url, { bip39seed: new Uint8Array(randomBytes(64)) });
await wallet.loadMint();

async function mintAll(quotes) {
  const proofs = [];
  for (const q of quotes) {
    const got = await wallet.mintProofsBolt11(q.amount, q.quote);
    if (total(got) !== q.amount) throw new Error(`quote ${q.quote} minted ${total(got)} of ${q.amount}`);
    proofs.push(...got);
  }
  return proofs;
}

// Wall-clock and CPU seconds (user + system) of this process since a start.
function clock() {
  const wall = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  return () => {
    const used = process.cpuUsage(cpu);
    return [Number(process.hrtime.bigint() - wall) / 1e9, (used.user + used.system) / 1e6];
  };
}

let proofs;
let ops;
let seconds;
let cpuSeconds;
if (mode === 'claim') {
  const stop = clock();
  proofs = await mintAll(job.quotes);
  [seconds, cpuSeconds] = stop();
  ops = job.quotes.length;
} else {
  proofs = await mintAll(job.quotes);
  const stop = clock();
  for (const inv of job.invoices) {
    const quote = await wallet.createMeltQuoteBolt11(inv.bolt11);
    if (Number(quote.amount) !== inv.amount) throw new Error(`invoice is for ${quote.amount}, expected ${inv.amount}`);
    const { keep, send } = await wallet.send(quote.amount.add(quote.fee_reserve), proofs, { includeFees: true });
    const melted = await wallet.meltProofsBolt11(quote, send);
    if (melted.quote.state !== 'PAID') throw new Error(`invoice of ${inv.amount} sats ended ${melted.quote.state}`);
    proofs = [...keep, ...(melted.change ?? [])];
  }
  [seconds, cpuSeconds] = stop();
  ops = job.invoices.length;
}
console.log(JSON.stringify({ ops, seconds, cpu_seconds: cpuSeconds, balance: total(proofs), proofs: proofs.length }));
