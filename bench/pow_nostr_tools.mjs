// nostr-tools' NIP-13 miner (nip13.minePow) on the event bench/pow_bench.cpp
// mines, for a fixed time. Prints JSON with attempts per second of wall time
// and per second of CPU time.
//
// minePow restarts its counter whenever the clock's second changes; the
// clock is pinned to the event's created_at so that the nonce it returns
// counts its attempts exactly. That only saves it work.
import { minePow } from 'nostr-tools/nip13';

const seconds = Number(process.argv[2] ?? 3);
const createdAt = 1700000000;
Date.prototype.getTime = () => createdAt * 1000;

const event = (n) => ({
  kind: 27235,
  pubkey: 'dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659',
  created_at: createdAt,
  tags: [
    ['u', 'https://mail.example/v1/mailbox'],
    ['method', 'POST'],
    ['n', n.toString(16).padStart(16, '0')],
  ],
  content: '',
});

let attempts = 0;
let searches = 0;
const cpuStart = process.cpuUsage();
const start = process.hrtime.bigint();
const limit = start + BigInt(Math.round(seconds * 1e9));
while (process.hrtime.bigint() < limit) {
  const mined = minePow(event(searches++), 14);
  attempts += Number(mined.tags.at(-1)[1]);
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
const cpu = process.cpuUsage(cpuStart);
const cpuSeconds = (cpu.user + cpu.system) / 1e6;
console.log(JSON.stringify({
  attempts,
  searches,
  seconds: elapsed,
  cpu_seconds: cpuSeconds,
  attempts_per_s: attempts / elapsed,
  attempts_per_cpu_s: attempts / cpuSeconds,
}));
