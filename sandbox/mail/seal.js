// Sealing of message fields to the mailbox owner's key.
//
// Text form: "v1:" + sealer x-only pubkey (64 hex) + ":" + base64(nonce24 || ciphertext+tag).
// Key: NIP-44 v2 conversation key between the sealer's secret key and the
// owner's public key; cipher XChaCha20-Poly1305 with a fixed associated-data label.
import { randomBytes } from 'node:crypto';
import { getPublicKey } from 'nostr-tools';
import * as nip44 from 'nostr-tools/nip44';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

export const SEAL_LABEL = 'larkpost-seal-1';
const LABEL_BYTES = new TextEncoder().encode(SEAL_LABEL);
if (LABEL_BYTES.length !== 15) throw new Error('seal label must be 15 bytes');

/**
 * Seal a plaintext (string or bytes) from `sealerSk` (Uint8Array, 32 bytes)
 * to the mailbox owner `ownerPubHex` (x-only hex).
 */
export function seal(sealerSk, ownerPubHex, plaintext) {
  const { key, sealerPub } = keysFor(sealerSk, ownerPubHex);
  const nonce = new Uint8Array(randomBytes(24));
  const pt = typeof plaintext === 'string' ? new TextEncoder().encode(plaintext) : plaintext;
  const ct = xchacha20poly1305(key, nonce, LABEL_BYTES).encrypt(pt);
  const packed = Buffer.concat([Buffer.from(nonce), Buffer.from(ct)]);
  return `v1:${sealerPub}:${packed.toString('base64')}`;
}

// The curve work is the slow part of sealing in JavaScript; a service keeps
// the conversation key per mailbox rather than recompute it for every field.
const cache = new Map();
function keysFor(sealerSk, ownerPubHex) {
  const id = `${Buffer.from(sealerSk).toString('hex')}:${ownerPubHex}`;
  let entry = cache.get(id);
  if (!entry) {
    entry = { key: nip44.v2.utils.getConversationKey(sealerSk, ownerPubHex), sealerPub: getPublicKey(sealerSk) };
    if (cache.size > 1000) cache.clear();
    cache.set(id, entry);
  }
  return entry;
}
