// Checks what our C++ produced with nostr-tools, an independent Nostr
// implementation: `node crosscheck.mjs <keys|events|headers> <input.json>`.
// Prints one JSON line {"checked": n, "failures": [...]}; exits 0 only when
// every case passed, 2 when nostr-tools cannot be loaded.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';

let nt;
try {
  nt = {
    pure: await import('nostr-tools/pure'),
    nip19: await import('nostr-tools/nip19'),
    nip44: await import('nostr-tools/nip44'),
    nip98: await import('nostr-tools/nip98'),
    nip13: await import('nostr-tools/nip13'),
  };
} catch (err) {
  console.log(JSON.stringify({ checked: 0, failures: [`cannot load nostr-tools: ${err.message}`] }));
  process.exit(2);
}

const [mode, file] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(file, 'utf8'));
const failures = [];
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const expect = (i, what, got, want) => {
  if (got !== want) failures.push(`case ${i}: ${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
};

function checkKeys(c, i) {
  const nsec = nt.nip19.decode(c.nsec);
  expect(i, 'nsec type', nsec.type, 'nsec');
  expect(i, 'nsec data', hex(nsec.data), c.sk);
  expect(i, 'nsecEncode', nt.nip19.nsecEncode(Buffer.from(c.sk, 'hex')), c.nsec);
  const npub = nt.nip19.decode(c.npub);
  expect(i, 'npub type', npub.type, 'npub');
  expect(i, 'npub data', npub.data, c.pubkey);
  expect(i, 'npubEncode', nt.nip19.npubEncode(c.pubkey), c.npub);
  expect(i, 'getPublicKey', nt.pure.getPublicKey(Buffer.from(c.sk, 'hex')), c.pubkey);
  const conv = nt.nip44.getConversationKey(Buffer.from(c.sk, 'hex'), c.peer_pubkey);
  expect(i, 'getConversationKey', hex(conv), c.conversation_key);
}

function checkEvent(c, i) {
  const ev = JSON.parse(c.json);
  expect(i, 'content survives JSON', ev.content, c.content);
  expect(i, 'getEventHash', nt.pure.getEventHash(ev), ev.id);
  expect(i, 'verifyEvent', nt.pure.verifyEvent(ev), true);
}

async function checkHeader(c, i) {
  // validateToken: signature, kind 27235, created_at within 60 s, "u" and "method".
  try {
    await nt.nip98.validateToken(c.header, c.url, c.method);
  } catch (err) {
    failures.push(`case ${i}: validateToken: ${err.message}`);
    return;
  }
  if (!c.header.startsWith('Nostr ')) failures.push(`case ${i}: no "Nostr " scheme`);
  const ev = await nt.nip98.unpackEventFromToken(c.header);
  const names = ev.tags.map((t) => t[0]).join(',');
  const want = ['u', 'method', 'n'];
  if (c.body.length > 0) want.push('payload');
  if (c.difficulty > 0) want.push('nonce');
  expect(i, 'tag names', names, want.join(','));
  // method_tag: the exact value expected, for a header that keeps the
  // method as given; else the mail service's upper-cased form.
  expect(i, 'method tag', ev.tags[1][1], c.method_tag ?? c.method.toUpperCase());
  expect(i, 'getEventHash', nt.pure.getEventHash(ev), ev.id);
  expect(i, 'content', ev.content, '');
  if (!/^[0-9a-f]{16}$/.test(ev.tags[2][1])) failures.push(`case ${i}: n tag ${ev.tags[2][1]}`);
  if (c.body.length > 0) {
    expect(i, 'payload', ev.tags[3][1], createHash('sha256').update(Buffer.from(c.body, 'utf8')).digest('hex'));
  }
  if (c.difficulty > 0) {
    const nonce = ev.tags[ev.tags.length - 1];
    expect(i, 'nonce tag length', nonce.length, 3);
    expect(i, 'nonce target', nonce[2], String(c.difficulty));
    if (!/^[1-9][0-9]*$/.test(nonce[1])) failures.push(`case ${i}: nonce ${nonce[1]} is not decimal`);
    if (nt.nip13.getPow(ev.id) < c.difficulty) failures.push(`case ${i}: getPow ${nt.nip13.getPow(ev.id)} < ${c.difficulty}`);
  }
}

const check = { keys: checkKeys, events: checkEvent, headers: checkHeader }[mode];
if (!check) {
  console.log(JSON.stringify({ checked: 0, failures: [`unknown mode ${mode}`] }));
  process.exit(1);
}
for (const [i, c] of cases.entries()) {
  try {
    await check(c, i);
  } catch (err) {
    failures.push(`case ${i}: ${err.message}`);
  }
}
console.log(JSON.stringify({ checked: cases.length, failures }));
process.exit(failures.length === 0 ? 0 : 1);
