// What the service reads out of an incoming mail: one-time codes, links,
// the sender-authentication verdict and safety warnings. Deliberately simple
// heuristics, in the spirit of a small real mail service.

/** "Name <a@b.c>" or "a@b.c" -> "a@b.c" (lower-cased), or "" when none. */
export function bareAddress(from) {
  if (typeof from !== 'string') return '';
  const angle = /<([^<>\s]+@[^<>\s]+)>/.exec(from);
  if (angle) return angle[1].toLowerCase();
  const plain = /[^\s<>"',;]+@[^\s<>"',;]+/.exec(from);
  return plain ? plain[0].toLowerCase() : '';
}

export function domainOf(address) {
  const at = address.lastIndexOf('@');
  return at < 0 ? '' : address.slice(at + 1).toLowerCase().replace(/\.$/, '');
}

/** Relaxed DMARC-style alignment: same last two labels. */
export function aligned(a, b) {
  if (!a || !b) return false;
  const org = (d) => d.toLowerCase().split('.').slice(-2).join('.');
  return org(a) === org(b);
}

/** True when `domain` is `allowed` or a subdomain of it. */
export function domainAllowed(domain, allowed) {
  return domain === allowed || domain.endsWith(`.${allowed}`);
}

export function htmlToText(html) {
  return String(html || '')
    .replace(/<(script|style)[^>]*>[\s\S]*?<\/\1>/gi, ' ')
    .replace(/<br\s*\/?>|<\/(p|div|tr|li|h\d)>/gi, '\n')
    .replace(/<[^>]+>/g, ' ')
    .replace(/&nbsp;/gi, ' ')
    .replace(/&amp;/gi, '&')
    .replace(/&lt;/gi, '<')
    .replace(/&gt;/gi, '>')
    .replace(/&quot;/gi, '"')
    .replace(/&#39;/gi, "'");
}

const URL_RE = /https?:\/\/[^\s<>"'`]+/gi;
const ACTION_RE = /verif|confirm|activat|validat|magic[-_]?link/i;

function trimUrl(u) {
  return u.replace(/[.,;:!?)\]}]+$/, '');
}

function anchors(html) {
  const out = [];
  const re = /<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>([\s\S]*?)<\/a>/gi;
  let m;
  while ((m = re.exec(String(html || '')))) {
    const href = (m[1] ?? m[2] ?? m[3] ?? '').replace(/&amp;/gi, '&').trim();
    out.push({ href, text: htmlToText(m[4]).replace(/\s+/g, ' ').trim() });
  }
  return out;
}

function hostOf(u) {
  try {
    return new URL(u).hostname.toLowerCase();
  } catch {
    return '';
  }
}

/** Links of the mail, text links first, then HTML anchors; each {url, action}. */
export function extractLinks(text, html) {
  const seen = new Map();
  const add = (url, hint = '') => {
    url = trimUrl(url);
    if (!/^https?:\/\//i.test(url) || !hostOf(url)) return;
    const action = ACTION_RE.test(url) || ACTION_RE.test(hint);
    const prev = seen.get(url);
    if (prev) prev.action = prev.action || action;
    else seen.set(url, { url, action });
  };
  for (const u of String(text || '').match(URL_RE) || []) add(u);
  for (const a of anchors(html)) add(a.href, a.text);
  return [...seen.values()];
}

const KEYWORD_CODE_RE =
  /\b(?:code|passcode|otp|pin|verification|verify|one[- ]time|security|login|token)\b[^A-Za-z0-9\n]{0,3}(?:(?:is|was|below|here)\b[^A-Za-z0-9\n]{0,3})?(?:[:\-]\s*)?([A-Za-z0-9]{3,10}(?:[- ][A-Za-z0-9]{3,5})?)\b/gi;
const DIGITS_RE = /(?<![\w.,$€£#+\/:-])(?<!\d[- ])(\d{3}[- ]\d{3}|\d{4,8})(?![\w%]|[.,:]\d|[- ]\d)/g;
const STOP_WORDS = new Set(['below', 'here', 'expires', 'will', 'for', 'from', 'that', 'this', 'your', 'code', 'please']);

function looksLikeCode(c) {
  if (/\d/.test(c)) return true;
  // All-capital letter codes like "QWERTY" only; ordinary words are not codes.
  return /^[A-Z]{5,10}$/.test(c) && !STOP_WORDS.has(c.toLowerCase());
}

/** One-time codes: those named by a nearby keyword first, then bare 4-8 digit numbers. */
export function extractCodes(subject, text, html) {
  const body = [subject || '', text || '', htmlToText(html)].join('\n').replace(URL_RE, ' ');
  const codes = [];
  const push = (c) => {
    const norm = c.replace(/[- ]/g, '');
    if (!codes.includes(norm)) codes.push(norm);
  };
  let m;
  KEYWORD_CODE_RE.lastIndex = 0;
  while ((m = KEYWORD_CODE_RE.exec(body))) {
    const c = m[1];
    if (c.replace(/[- ]/g, '').length >= 4 && looksLikeCode(c.replace(/[- ]/g, ''))) push(c);
  }
  DIGITS_RE.lastIndex = 0;
  while ((m = DIGITS_RE.exec(body))) {
    const c = m[1];
    const n = Number(c);
    // A lone year is far more often a date than a code.
    if (/^\d{4}$/.test(c) && n >= 1900 && n <= 2100) continue;
    push(c);
  }
  return codes;
}

const URGENCY_RE =
  /\b(urgent(ly)?|immediately|act now|final (notice|warning)|within 24 hours|account (will be |has been )?(suspended|locked|closed|disabled)|verify your account now)\b/i;
const SECRET_RE = /\b(seed phrase|recovery phrase|private key|nsec1|wallet backup)\b/i;

/**
 * Sender-authentication verdict: auth.aligned is true when SPF passed for an
 * envelope domain aligned with the From domain, or DKIM passed for a signing
 * domain aligned with it.
 */
export function authVerdict({ fromDomain, mailFromDomain, spf, dkim }) {
  const spfResult = ['pass', 'fail', 'softfail', 'neutral', 'none'].includes(spf) ? spf : 'none';
  const dkimList = (Array.isArray(dkim) ? dkim : []).map((d) => {
    if (d && typeof d === 'object') return `${String(d.result || 'none').toLowerCase()}:${String(d.domain || fromDomain).toLowerCase()}`;
    const s = String(d).trim().toLowerCase();
    return s.includes(':') ? s : `${s}:${fromDomain}`;
  });
  const spfOk = spfResult === 'pass' && aligned(mailFromDomain, fromDomain);
  const dkimOk = dkimList.some((d) => {
    const [res, dom] = d.split(':');
    return res === 'pass' && aligned(dom, fromDomain);
  });
  return { spf: spfResult, dkim: dkimList, aligned: spfOk || dkimOk };
}

export function computeWarnings({ from, fromDomain, subject, text, html, auth, spfDomain }) {
  const w = [];
  if (!auth.aligned) w.push('sender not verified: no aligned SPF or DKIM pass');
  if (auth.spf === 'fail') w.push(`spf failed for ${spfDomain || fromDomain}`);
  if (auth.dkim.some((d) => d.startsWith('fail:'))) w.push('dkim signature failed');
  const display = /^\s*"?([^"<]*)"?\s*</.exec(from || '');
  if (display) {
    const shown = bareAddress(display[1]);
    if (shown && domainOf(shown) !== fromDomain) w.push(`display name shows ${shown} but the sender is ${fromDomain}`);
  }
  for (const a of anchors(html)) {
    const hrefHost = hostOf(a.href);
    const m = /(?:https?:\/\/)?((?:[a-z0-9-]+\.)+[a-z]{2,})(?:[/:\s]|$)/i.exec(a.text);
    if (hrefHost && m && m[1].toLowerCase() !== hrefHost && !hrefHost.endsWith(`.${m[1].toLowerCase()}`)) {
      w.push(`link text shows ${m[1].toLowerCase()} but points to ${hrefHost}`);
    }
  }
  const all = `${subject || ''}\n${text || ''}\n${htmlToText(html)}`;
  for (const u of extractLinks(text, html)) {
    if (/^\d{1,3}(\.\d{1,3}){3}$|^\[/.test(hostOf(u.url))) {
      w.push(`link to a bare IP address: ${hostOf(u.url)}`);
      break;
    }
  }
  if (URGENCY_RE.test(all)) w.push('urgent or threatening language');
  if (SECRET_RE.test(all)) w.push('asks about keys or recovery phrases');
  return [...new Set(w)];
}
