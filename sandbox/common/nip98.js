// Verification of the signed "Authorization: Nostr <base64 event>" header
// (NIP-98 style, kind 27235) with an optional NIP-13 proof-of-work demand.
// Shared by the sandbox services; each decides which URL the "u" tag must
// name (the mail service signs the query too, the Lightning-address service
// does not).
import { createHash } from 'node:crypto';
import { verifyEvent, validateEvent } from 'nostr-tools';
import { getPow } from 'nostr-tools/nip13';

export const HTTP_AUTH_KIND = 27235;
export const MAX_CLOCK_SKEW_S = 60;

export class AuthError extends Error {}

/** Decode the header value to an event object, or throw AuthError. */
export function decodeAuthHeader(value) {
  if (typeof value !== 'string' || value === '') throw new AuthError('missing authorization');
  const m = /^nostr (.*)$/is.exec(value);
  if (!m) throw new AuthError('authorization scheme must be Nostr');
  const b64 = m[1];
  // Buffer's decoder is lenient; re-encoding pins the text to standard base64 with padding.
  const raw = Buffer.from(b64, 'base64');
  if (raw.length === 0 || raw.toString('base64') !== b64) throw new AuthError('authorization is not standard base64');
  let event;
  try {
    event = JSON.parse(raw.toString('utf8'));
  } catch {
    throw new AuthError('authorization is not a JSON event');
  }
  if (event === null || typeof event !== 'object' || Array.isArray(event)) {
    throw new AuthError('authorization is not a JSON event');
  }
  return event;
}

function tagValue(event, name) {
  const tags = event.tags.filter((t) => t[0] === name);
  if (tags.length > 1) throw new AuthError(`duplicate ${name} tag`);
  return tags.length ? tags[0] : null;
}

/** The tag layout our client promises: u, method, n, [payload], [nonce]. */
function checkStrictLayout(event, hasBody, powRequired) {
  const names = event.tags.map((t) => t[0]);
  const want = ['u', 'method', 'n'];
  if (hasBody) want.push('payload');
  if (powRequired) want.push('nonce');
  if (names.length !== want.length || names.some((n, i) => n !== want[i])) {
    throw new AuthError(`tags must be ${want.join(', ')} in this order`);
  }
  if (!/^[0-9a-f]{16}$/.test(event.tags[2][1] ?? '')) throw new AuthError('n tag must be 16 hex digits');
  if (event.content !== '') throw new AuthError('content must be empty');
}

/**
 * Check one request's authorization. Returns the verified event.
 * opts: { header, url, method, body (Buffer), nowS, seen (Map id->expiry), pow (int), strict (bool) }
 * The event id is remembered in `seen` only when every check passed.
 */
export function verifyRequestAuth({ header, url, method, body, nowS, seen, pow = 0, strict = false }) {
  const event = decodeAuthHeader(header);
  if (!validateEvent(event) || typeof event.id !== 'string' || typeof event.sig !== 'string') {
    throw new AuthError('malformed authorization event');
  }
  if (event.kind !== HTTP_AUTH_KIND) throw new AuthError(`authorization event kind must be ${HTTP_AUTH_KIND}`);
  if (!verifyEvent(event)) throw new AuthError('bad authorization signature');

  if (!Number.isInteger(event.created_at) || Math.abs(nowS - event.created_at) > MAX_CLOCK_SKEW_S) {
    throw new AuthError('authorization expired or from the future');
  }
  const u = tagValue(event, 'u');
  if (!u || u[1] !== url) throw new AuthError('authorization url does not match request');
  const m = tagValue(event, 'method');
  if (!m || m[1] !== method) throw new AuthError('authorization method does not match request');

  const p = tagValue(event, 'payload');
  if (body.length > 0) {
    const digest = createHash('sha256').update(body).digest('hex');
    if (!p) throw new AuthError('authorization payload tag missing');
    if (p[1] !== digest) throw new AuthError('authorization payload does not match body');
  } else if (p) {
    throw new AuthError('authorization payload tag on empty body');
  }

  if (pow > 0) {
    const nonce = tagValue(event, 'nonce');
    const committed = nonce ? Number.parseInt(nonce[2] ?? '', 10) : NaN;
    if (!nonce || !Number.isFinite(committed) || committed < pow || getPow(event.id) < pow) {
      throw new AuthError(`proof of work of ${pow} bits required`);
    }
  }
  if (strict) checkStrictLayout(event, body.length > 0, pow > 0);

  if (seen.has(event.id)) throw new AuthError('authorization replayed');
  seen.set(event.id, event.created_at + 2 * MAX_CLOCK_SKEW_S + 1);
  return event;
}

/** The header's event as far as it decodes, for request logs; null otherwise. */
export function peekAuthEvent(header) {
  try {
    return JSON.parse(Buffer.from(String(header ?? '').replace(/^nostr /i, ''), 'base64').toString('utf8'));
  } catch {
    return null;
  }
}

/**
 * verifyRequestAuth at the current time, after forgetting the ids that can
 * no longer pass the time check anyway (so `seen` stays small).
 */
export function checkRequestAuth(args) {
  const nowS = Math.floor(Date.now() / 1000);
  pruneSeen(args.seen, nowS);
  return verifyRequestAuth({ ...args, nowS });
}

/** Drop remembered ids that can no longer pass the time check anyway. */
export function pruneSeen(seen, nowS) {
  for (const [id, until] of seen) if (until < nowS) seen.delete(id);
}
