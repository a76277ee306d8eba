// Seals texts the way the mail service does, with libraries independent of
// ours: nostr-tools' NIP-44 v2 conversation key and @noble/ciphers'
// XChaCha20-Poly1305. `node seal_crosscheck.mjs <input.json>` where the input
// is {"mailbox_pubkey": hex, "label": text, "plaintexts_hex": [hex, ...]};
// prints one JSON line {"sealed": [text, ...]}. Exits 2 when the libraries
// cannot be loaded.
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';

let nip44, pure, xchacha20poly1305;
try {
  nip44 = await import('nostr-tools/nip44');
  pure = await import('nostr-tools/pure');
  ({ xchacha20poly1305 } = await import('@noble/ciphers/chacha.js'));
} catch (err) {
  console.log(JSON.stringify({ error: `cannot load nostr-tools or @noble/ciphers: ${err.message}` }));
  process.exit(2);
}

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const label = new TextEncoder().encode(input.label);
const sealed = input.plaintexts_hex.map((hex) => {
  // A fresh sealing key per text, as a service sealing each delivery might.
  const sk = pure.generateSecretKey();
  const key = nip44.getConversationKey(sk, input.mailbox_pubkey);
  const nonce = new Uint8Array(randomBytes(24));
  const ct = xchacha20poly1305(key, nonce, label).encrypt(Buffer.from(hex, 'hex'));
  const payload = Buffer.concat([Buffer.from(nonce), Buffer.from(ct)]);
  return `v1:${pure.getPublicKey(sk)}:${payload.toString('base64')}`;
});
console.log(JSON.stringify({ sealed }));
