// nostr-tools' NIP-13 miner (nip13.minePow) on the event bench/pow_bench.cpp
// mines, for a fixed time. Prints JSON with attempts per second of wall time
// and per second of CPU time, and whether a mined id checks out.
//
// minePow restarts its counter whenever the clock's second changes; the
// clock is pinned to the event's created_at so that the nonce it returns
// counts its attempts exactly. That only saves it work.
import { createHash } from 'node:crypto';

import { minePow } from 'nostr-tools/nip13';

import { leadingZeroBits, rate } from './pow_rate.mjs';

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

// The check: the id of an event it mined is the plain SHA-256 of the
// serialisation and has the bits asked for.
const mined = minePow(event(0), 14);
const serialised = JSON.stringify([0, mined.pubkey, mined.created_at, mined.kind, mined.tags, mined.content]);
const id = createHash('sha256').update(serialised).digest();
const check = mined.id === id.toString('hex') && leadingZeroBits(id) >= 14;
const blocks = Math.ceil((Buffer.byteLength(serialised) + 9) / 64);

let searches = 1;
const figures = rate(seconds, (limit) => {
  let attempts = 0;
  while (process.hrtime.bigint() < limit) {
    const ev = minePow(event(searches++), 14);
    attempts += Number(ev.tags.at(-1)[1]);
  }
  return attempts;
});
console.log(JSON.stringify({ check, searches, blocks_per_attempt: blocks, ...figures }));
