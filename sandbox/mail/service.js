// State and behaviour of the sandbox mail service, independent of HTTP.
// Handlers take the verified signer's pubkey and a parsed body and return
// { status, body }; the HTTP layer in server.js does transport and auth.
import { createHash, randomBytes } from 'node:crypto';
import { generateSecretKey, getPublicKey } from 'nostr-tools';
import * as nip19 from 'nostr-tools/nip19';
import { seal, SEAL_LABEL } from './seal.js';
import {
  authVerdict,
  bareAddress,
  computeWarnings,
  domainAllowed,
  domainOf,
  extractCodes,
  extractLinks,
} from './extract.js';
import { makeInvoice } from './payments.js';

const DAY_MS = 86_400_000;
const MAX_WAIT_S = 110;
const DEFAULT_PAGE = 50;
const MAX_PAGE = 500;
const MAX_RECIPIENTS = 10;
const NAME_RE = /^[a-z0-9](?:[a-z0-9._-]{0,62}[a-z0-9])?$/;
const ADDRESS_RE = /^[^\s@<>(),;:"]+@[^\s@<>(),;:"]+\.[^\s@<>(),;:"]+$/;
const SEND_OUTCOMES = new Set(['delivered', 'queued', 'temporary', 'permanent']);

/** RFC 3339 in UTC with only the fraction digits needed. */
export function rfc3339(ms) {
  return new Date(ms).toISOString().replace(/\.(\d*?)0*Z$/, (_, f) => (f ? `.${f}Z` : 'Z'));
}

const ok = (body) => ({ status: 200, body });
const fail = (status, error, extra = {}) => ({ status, body: { error, ...extra } });

function defaultConfig(opts) {
  return {
    domain: opts.domain ?? 'sandbox.larkpost.test',
    create_pow: opts.createPow ?? 12,
    sealed: opts.sealed ?? true,
    send_enabled: opts.sendEnabled ?? true,
    send_per_day: opts.sendPerDay ?? 50,
    price_new_recipient: opts.priceNewRecipient ?? 21,
    storage_tiers: opts.storageTiers ?? { 30: 100, 90: 250, 365: 800 },
    default_retention_days: opts.defaultRetentionDays ?? 7,
    bounce_limit: opts.bounceLimit ?? 5,
    reserved_names: opts.reservedNames ?? ['admin', 'postmaster', 'abuse', 'root', 'support', 'taken'],
    strict_auth: opts.strictAuth ?? false,
    invoice_mint: opts.invoiceMint ?? '',
    invoices_unavailable: false,
  };
}

const CONFIG_TYPES = {
  create_pow: 'int',
  send_per_day: 'int',
  price_new_recipient: 'int',
  default_retention_days: 'int',
  bounce_limit: 'int',
  sealed: 'bool',
  send_enabled: 'bool',
  strict_auth: 'bool',
  invoices_unavailable: 'bool',
  invoice_mint: 'string',
  reserved_names: 'strings',
  storage_tiers: 'tiers',
};

export class MailService {
  constructor(opts = {}) {
    this.config = defaultConfig(opts);
    this.sealSk = opts.sealKey ? Buffer.from(opts.sealKey, 'hex') : generateSecretKey();
    this.sealPub = getPublicKey(this.sealSk);
    this.mailboxes = new Map(); // pubkey -> mailbox
    this.addresses = new Map(); // lower-case address -> { pubkey, alias|null }
    this.storage = new Map(); // pubkey -> { tierDays, until }
    this.invoices = new Map(); // payment id -> invoice
    this.sendOutcomes = new Map(); // recipient (or "*") -> outcome
    this.sent = []; // accepted outgoing mail, for tests
    this.waiters = new Set();
    this.counter = 0;
    this.baseUrl = '';
  }

  nextId(prefix) {
    this.counter += 1;
    return `${prefix}${String(this.counter).padStart(10, '0')}`;
  }

  // ---- discovery -------------------------------------------------------

  discovery() {
    const c = this.config;
    return {
      service: 'larkpost',
      domain: c.domain,
      create_pow: c.create_pow,
      receive: true,
      send: c.send_enabled,
      send_per_day: c.send_per_day,
      send_policy: `new recipients cost ${c.price_new_recipient} sats each; replies to senders who wrote to you are free`,
      encrypted: c.sealed,
      retention_days: c.default_retention_days,
      payments: {
        currency: 'sat',
        method: 'lightning',
        pricing: { send_new_recipient: c.price_new_recipient, storage_per_month: this.tiers() },
      },
      docs: `${this.baseUrl}/docs`,
    };
  }

  tiers() {
    return Object.fromEntries(Object.entries(this.config.storage_tiers).map(([k, v]) => [String(k), v]));
  }

  // ---- mailbox ---------------------------------------------------------

  retentionFor(pubkey, now = Date.now()) {
    const s = this.storage.get(pubkey);
    return s && s.until > now ? s.tierDays : this.config.default_retention_days;
  }

  mailboxJSON(box) {
    const out = {
      npub: box.npub,
      addresses: box.addresses,
      created_at: rfc3339(box.createdAt),
      retention_days: this.retentionFor(box.pubkey),
    };
    if (box.lightning) out.lightning = { forwards_to: box.lightning, addresses: box.addresses };
    return out;
  }

  getMailbox(pubkey) {
    const box = this.mailboxes.get(pubkey);
    return box ? ok(this.mailboxJSON(box)) : fail(404, 'mailbox not found');
  }

  nameTaken(name) {
    return this.config.reserved_names.includes(name) || this.addresses.has(`${name}@${this.config.domain}`);
  }

  createMailbox(pubkey, body) {
    if (this.mailboxes.has(pubkey)) return fail(409, 'mailbox already exists for this key');
    if (body.name !== undefined && body.name !== null && typeof body.name !== 'string') {
      return fail(400, 'name must be a string');
    }
    let name = String(body.name ?? '').trim().toLowerCase();
    if (name === '') {
      do name = `agent-${randomBytes(4).toString('hex')}`;
      while (this.nameTaken(name));
    } else if (!NAME_RE.test(name)) {
      return fail(400, 'invalid name: use letters, digits, ".", "_" or "-"');
    } else if (this.nameTaken(name)) {
      return fail(409, 'name not available');
    }
    const npub = nip19.npubEncode(pubkey);
    const box = {
      pubkey,
      npub,
      name,
      addresses: [`${name}@${this.config.domain}`, `${npub}@${this.config.domain}`],
      createdAt: Date.now(),
      lightning: '',
      messages: [],
      aliases: [],
      correspondents: new Set(),
      sendDay: '',
      sentToday: 0,
      outbox: [],
      bounces: [], // times of bounces
    };
    this.mailboxes.set(pubkey, box);
    for (const a of box.addresses) this.addresses.set(a, { pubkey, alias: null });
    return { status: 201, body: this.mailboxJSON(box) };
  }

  setLightning(box, body) {
    if (typeof body.address !== 'string') return fail(400, 'address must be a string');
    const address = body.address.trim();
    if (address !== '' && !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address)) {
      return fail(400, 'invalid lightning address');
    }
    box.lightning = address;
    return ok(this.mailboxJSON(box));
  }

  // ---- aliases ---------------------------------------------------------

  createAlias(box, body) {
    const allow = body.allow_from ?? '';
    const label = body.label ?? '';
    const ttl = body.ttl_hours ?? 0;
    if (typeof allow !== 'string' || typeof label !== 'string') return fail(400, 'allow_from and label must be strings');
    if (!Number.isInteger(ttl) || ttl < 0 || ttl > 24 * 365) return fail(400, 'ttl_hours must be a whole number from 0 to 8760');
    const domains = allow
      .split(',')
      .map((d) => d.trim().toLowerCase().replace(/^@/, ''))
      .filter(Boolean);
    for (const d of domains) {
      if (!/^(?:[a-z0-9-]+\.)*[a-z0-9-]+$/.test(d)) return fail(400, `invalid sender domain: ${d}`);
    }
    let address;
    do address = `${randomBytes(5).toString('hex')}@${this.config.domain}`;
    while (this.addresses.has(address));
    const now = Date.now();
    const alias = {
      address,
      label,
      allowFrom: [...new Set(domains)],
      expiresAt: ttl > 0 ? now + ttl * 3_600_000 : null,
      createdAt: now,
    };
    box.aliases.push(alias);
    this.addresses.set(address, { pubkey: box.pubkey, alias });
    return { status: 201, body: aliasJSON(alias) };
  }

  // ---- messages --------------------------------------------------------

  messageJSON(box, m, withHtml) {
    if (m.sealed) {
      return {
        id: m.id,
        received_at: rfc3339(m.receivedAt),
        size: m.size,
        sealed: m.sealed.header,
        sealed_body: withHtml ? m.sealed.bodyHtml : m.sealed.body,
      };
    }
    const out = {
      id: m.id,
      to: m.to,
      mail_from: m.mailFrom,
      from: m.from,
      subject: m.subject,
      received_at: rfc3339(m.receivedAt),
      auth: m.auth,
      codes: m.codes,
      warnings: m.warnings,
      size: m.size,
    };
    if (m.date) out.date = m.date;
    if (m.links.length) out.links = m.links;
    if (m.text) out.text = m.text;
    if (withHtml && m.html) out.html = m.html;
    return out;
  }

  newerThan(box, after, limit) {
    const newer = box.messages.filter((m) => m.id > after);
    return newer.slice(-limit).reverse();
  }

  /**
   * List, newest first. With wait > 0 and nothing new, holds until mail
   * arrives or the wait ends; `signal` aborts the hold (client went away).
   */
  listMessages(box, query, signal) {
    const parse = (name, dflt) => {
      const v = query.get(name);
      if (v === null || v === '') return dflt;
      if (!/^\d+$/.test(v)) return NaN;
      return Number(v);
    };
    let after = query.get('after') ?? '';
    if (after === 'beginning') after = '';
    const limitIn = parse('limit', 0);
    const waitIn = parse('wait', 0);
    if (Number.isNaN(limitIn)) return fail(400, 'limit must be a whole number');
    if (Number.isNaN(waitIn)) return fail(400, 'wait must be a whole number of seconds');
    const limit = limitIn > 0 ? Math.min(limitIn, MAX_PAGE) : DEFAULT_PAGE;
    const wait = Math.min(waitIn, MAX_WAIT_S);
    const render = () => ok({ messages: this.newerThan(box, after, limit).map((m) => this.messageJSON(box, m, false)) });
    if (wait === 0 || box.messages.some((m) => m.id > after)) return render();
    if (signal?.aborted) return null;
    return new Promise((resolve) => {
      const waiter = { pubkey: box.pubkey, after, wake: null };
      const finish = (result) => {
        if (!this.waiters.delete(waiter)) return;
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        resolve(result);
      };
      const onAbort = () => finish(null);
      const timer = setTimeout(() => finish(render()), wait * 1000);
      waiter.wake = () => finish(render());
      this.waiters.add(waiter);
      signal?.addEventListener('abort', onAbort);
    });
  }

  get openPolls() {
    return this.waiters.size;
  }

  endAllPolls() {
    for (const w of [...this.waiters]) w.wake();
  }

  getMessage(box, id, query) {
    const m = box.messages.find((x) => x.id === id);
    if (!m) return fail(404, 'message not found');
    return ok(this.messageJSON(box, m, query.get('html') === '1'));
  }

  deleteMessage(box, id) {
    const i = box.messages.findIndex((x) => x.id === id);
    if (i < 0) return fail(404, 'message not found');
    box.messages.splice(i, 1);
    return ok({ deleted: id });
  }

  // ---- incoming mail (admin) ------------------------------------------

  deliver(input) {
    const to = typeof input.to === 'string' ? input.to.trim().toLowerCase() : '';
    if (!to) return fail(400, 'to is required');
    const local = to.replace(/\+[^@]*@/, '@');
    const target = this.addresses.get(to) ?? this.addresses.get(local);
    if (!target) return fail(404, `no such address: ${to}`);
    const box = this.mailboxes.get(target.pubkey);
    const from = String(input.from ?? '');
    const fromAddr = bareAddress(from);
    if (!fromAddr) return fail(400, 'from must hold an address');
    const fromDomain = domainOf(fromAddr);
    const alias = target.alias;
    const now = Date.now();
    if (alias) {
      if (alias.expiresAt !== null && alias.expiresAt <= now) return ok({ delivered: false, reason: 'alias expired' });
      if (alias.allowFrom.length && !alias.allowFrom.some((d) => domainAllowed(fromDomain, d))) {
        return ok({ delivered: false, reason: `sender domain ${fromDomain} not allowed` });
      }
    }
    const mailFrom = String(input.mail_from ?? fromAddr);
    const subject = String(input.subject ?? '');
    const text = String(input.text ?? '');
    const html = String(input.html ?? '');
    const auth = authVerdict({
      fromDomain,
      mailFromDomain: domainOf(bareAddress(mailFrom) || mailFrom),
      spf: String(input.spf ?? 'none').toLowerCase(),
      dkim: input.dkim,
    });
    const codes = extractCodes(subject, text, html);
    const links = extractLinks(text, html);
    const warnings = computeWarnings({ from, fromDomain, subject, text, html, auth, spfDomain: domainOf(mailFrom) });
    const date = input.date === undefined ? new Date(now).toUTCString() : String(input.date);
    const m = {
      id: this.nextId('m'),
      to,
      mailFrom,
      from,
      subject,
      date,
      receivedAt: now,
      auth,
      codes,
      links,
      warnings,
      text,
      html,
      size: Buffer.byteLength(`From: ${from}\r\nTo: ${to}\r\nSubject: ${subject}\r\nDate: ${date}\r\n\r\n${text}\r\n${html}`),
      sealed: null,
    };
    const sealIt = input.sealed === undefined ? this.config.sealed : Boolean(input.sealed);
    if (sealIt) {
      // The service keeps only the sealed form: nothing readable stays behind.
      const header = JSON.stringify({ to, mail_from: mailFrom, from, subject, date, auth, codes, warnings });
      m.sealed = {
        header: seal(this.sealSk, box.pubkey, header),
        body: seal(this.sealSk, box.pubkey, JSON.stringify({ text, html: '', links })),
        bodyHtml: seal(this.sealSk, box.pubkey, JSON.stringify({ text, html, links })),
      };
      Object.assign(m, { to: '', mailFrom: '', from: '', subject: '', date: '', text: '', html: '', codes: [], links: [], warnings: [] });
      m.auth = { spf: '', dkim: [], aligned: false };
    }
    box.messages.push(m);
    box.correspondents.add(fromAddr);
    const envelope = bareAddress(mailFrom);
    if (envelope) box.correspondents.add(envelope);
    for (const w of [...this.waiters]) if (w.pubkey === box.pubkey && m.id > w.after) w.wake();
    return ok({ id: m.id, delivered: true, sealed: sealIt });
  }

  expireAlias(address) {
    const target = this.addresses.get(String(address ?? '').toLowerCase());
    if (!target?.alias) return fail(404, 'no such alias');
    target.alias.expiresAt = Date.now() - 1;
    return ok(aliasJSON(target.alias));
  }

  // ---- payments ----------------------------------------------------------

  issueInvoice(pubkey, purpose, amountSats, fingerprint, description, extra = {}) {
    const inv = makeInvoice({ amountSats, description });
    const id = `pay_${randomBytes(8).toString('hex')}`;
    const record = {
      id,
      pubkey,
      purpose,
      amountSats,
      fingerprint,
      bolt11: inv.bolt11,
      paymentHash: inv.paymentHash,
      preimage: inv.preimage,
      createdAt: Date.now(),
      expiresAt: inv.expiresAt,
      paid: false,
      used: false,
      ...extra,
    };
    this.invoices.set(id, record);
    return record;
  }

  paymentRequired(inv) {
    if (this.config.invoices_unavailable) {
      // A payment demand the client cannot act on: the Lightning side is down.
      return fail(402, 'payment required, but no invoice can be made right now', {
        price_sats: inv.amountSats,
        bolt11: '',
        payment_id: inv.id,
      });
    }
    const body = {
      error: `payment required: ${inv.amountSats} sats`,
      price_sats: inv.amountSats,
      bolt11: inv.bolt11,
      payment_id: inv.id,
    };
    if (this.config.invoice_mint) body.invoice_mint = this.config.invoice_mint;
    if (inv.needing?.length) body.recipients_needing_payment = inv.needing;
    return { status: 402, body };
  }

  invoiceStatus(inv, now = Date.now()) {
    if (inv.paid) return 'paid';
    return inv.expiresAt <= now ? 'expired' : 'unpaid';
  }

  getInvoice(pubkey, id) {
    const inv = this.invoices.get(id);
    if (!inv || inv.pubkey !== pubkey) return fail(404, 'invoice not found');
    return ok({ id: inv.id, status: this.invoiceStatus(inv), amount_sats: inv.amountSats });
  }

  /**
   * Check a payment id offered for a request. Returns null when it may be
   * used (the caller then marks it used), else the refusal.
   */
  checkPayment(pubkey, paymentId, fingerprint) {
    const inv = this.invoices.get(paymentId);
    if (!inv || inv.pubkey !== pubkey) return fail(404, 'unknown payment_id');
    if (inv.fingerprint !== fingerprint) return fail(400, 'payment_id was issued for a different request');
    if (inv.used) return fail(409, 'payment_id already used');
    if (!inv.paid) {
      if (this.invoiceStatus(inv) === 'expired') return fail(400, 'invoice expired; ask again without payment_id');
      return this.paymentRequired(inv);
    }
    return null;
  }

  adminPay({ id, bolt11, paymentHash }) {
    let inv = id ? this.invoices.get(id) : undefined;
    if (!id) {
      for (const x of this.invoices.values()) {
        if ((bolt11 && x.bolt11 === bolt11) || (paymentHash && x.paymentHash === paymentHash)) inv = x;
      }
    }
    if (!inv) return fail(404, 'invoice not found');
    if (!inv.paid && this.invoiceStatus(inv) === 'expired') return fail(409, 'invoice expired');
    inv.paid = true;
    inv.paidAt = inv.paidAt ?? Date.now();
    return ok({ id: inv.id, status: 'paid', amount_sats: inv.amountSats, preimage: inv.preimage });
  }

  invoicesJSON() {
    return [...this.invoices.values()].map((i) => ({
      id: i.id,
      pubkey: i.pubkey,
      purpose: i.purpose,
      amount_sats: i.amountSats,
      status: this.invoiceStatus(i),
      used: i.used,
      bolt11: i.bolt11,
      payment_hash: i.paymentHash,
      preimage: i.preimage,
      recipients_needing_payment: i.needing ?? [],
    }));
  }

  // ---- sending -----------------------------------------------------------

  rollDay(box, now) {
    const day = new Date(now).toISOString().slice(0, 10);
    if (box.sendDay !== day) {
      box.sendDay = day;
      box.sentToday = 0;
    }
  }

  send(box, body) {
    const c = this.config;
    if (!c.send_enabled) return fail(403, 'sending is disabled for this service');
    const to = body.to;
    if (!Array.isArray(to) || to.length === 0) return fail(400, 'to must list at least one recipient');
    if (to.length > MAX_RECIPIENTS) return fail(400, `at most ${MAX_RECIPIENTS} recipients per message`);
    for (const r of to) {
      if (typeof r !== 'string' || !ADDRESS_RE.test(r.trim())) return fail(400, `invalid recipient: ${r}`);
    }
    for (const k of ['subject', 'text', 'from_name', 'reply_to', 'in_reply_to', 'payment_id']) {
      if (body[k] !== undefined && body[k] !== null && typeof body[k] !== 'string') return fail(400, `${k} must be a string`);
    }
    const recipients = [...new Set(to.map((r) => r.trim().toLowerCase()))];
    const now = Date.now();
    box.bounces = box.bounces.filter((t) => t > now - DAY_MS);
    if (box.bounces.length >= c.bounce_limit) return fail(403, 'sending paused: too many bounces in the last 24 hours');
    this.rollDay(box, now);
    if (box.sentToday + recipients.length > c.send_per_day) {
      return fail(429, `daily recipient quota of ${c.send_per_day} reached`);
    }
    const msg = {
      subject: body.subject ?? '',
      text: body.text ?? '',
      from_name: body.from_name ?? '',
      reply_to: body.reply_to ?? '',
      in_reply_to: body.in_reply_to ?? '',
    };
    const fingerprint = createHash('sha256')
      .update(JSON.stringify(['send', [...recipients].sort(), msg.subject, msg.text, msg.from_name, msg.reply_to, msg.in_reply_to]))
      .digest('hex');
    const needing = recipients.filter((r) => !box.correspondents.has(r) && !this.ownAddress(r, box));
    const paymentId = body.payment_id ?? '';
    let paid = null;
    if (paymentId !== '') {
      const refusal = this.checkPayment(box.pubkey, paymentId, fingerprint);
      if (refusal) return refusal;
      paid = this.invoices.get(paymentId);
    } else if (needing.length && c.price_new_recipient > 0) {
      const inv = this.issueInvoice(
        box.pubkey,
        'send',
        needing.length * c.price_new_recipient,
        fingerprint,
        `larkpost: send to ${needing.length} new recipient${needing.length === 1 ? '' : 's'}`,
        { needing },
      );
      return this.paymentRequired(inv);
    }
    if (paid) paid.used = true;
    box.sentToday += recipients.length;
    const messageId = `<${randomBytes(8).toString('hex')}@${c.domain}>`;
    const from = box.addresses[0];
    const results = recipients.map((r) => this.deliverOutgoing(box, r, messageId, from, msg, now));
    // Once paid for (or written to), a recipient is no longer new.
    for (const r of recipients) box.correspondents.add(r);
    const out = { message_id: messageId, from, results };
    if (paid) {
      out.paid_sats = paid.amountSats;
      out.payment_id = paid.id;
    }
    this.sent.push({ message_id: messageId, from, to: recipients, ...msg, paid_sats: paid?.amountSats ?? 0, results });
    const failed = results.filter((r) => !r.ok && !r.queued).length;
    if (failed) return { status: 502, body: { ...out, error: `delivery failed for ${failed} of ${results.length} recipients` } };
    return ok(out);
  }

  ownAddress(r, box) {
    const t = this.addresses.get(r);
    return t && t.pubkey === box.pubkey;
  }

  deliverOutgoing(box, rcpt, messageId, from, msg, now) {
    const domain = domainOf(rcpt);
    const mx = `mx.${domain}`;
    let outcome = this.sendOutcomes.get(rcpt) ?? this.sendOutcomes.get('*');
    if (!outcome && this.addresses.has(rcpt)) {
      // A recipient on this service: hand it to the mailbox directly.
      const shown = msg.from_name ? `"${msg.from_name.replace(/"/g, '')}" <${from}>` : from;
      const r = this.deliver({ to: rcpt, from: shown, subject: msg.subject, text: msg.text, spf: 'pass', dkim: ['pass'] });
      if (r.body.delivered) return { to: rcpt, ok: true, mx: this.config.domain, detail: `250 2.0.0 delivered as ${r.body.id}`, tls: true };
      return { to: rcpt, ok: false, mx: this.config.domain, detail: `550 5.7.1 ${r.body.reason}`, tls: true };
    }
    switch (outcome ?? 'delivered') {
      case 'queued': {
        const detail = '451 4.7.1 greylisted, try again later';
        box.outbox.push({
          id: this.nextId('q'),
          message_id: messageId,
          to: rcpt,
          subject: msg.subject,
          attempts: 1,
          next_attempt_at: rfc3339(now + 5 * 60_000),
          last_error: detail,
          queued_at: rfc3339(now),
        });
        return { to: rcpt, ok: false, mx, detail, tls: true, temporary: true, queued: true };
      }
      case 'temporary':
        return { to: rcpt, ok: false, mx, detail: '421 4.4.2 connection timed out', tls: false, temporary: true };
      case 'permanent':
        box.bounces.push(now);
        return { to: rcpt, ok: false, mx, detail: '550 5.1.1 mailbox does not exist', tls: true };
      default:
        return { to: rcpt, ok: true, mx, detail: `250 2.0.0 OK queued as ${randomBytes(5).toString('hex')}`, tls: true };
    }
  }

  outbox(box) {
    const now = Date.now();
    return ok({
      pending: box.outbox,
      bounces_24h: box.bounces.filter((t) => t > now - DAY_MS).length,
      bounce_limit: this.config.bounce_limit,
    });
  }

  setSendOutcomes(map) {
    if (map === null || typeof map !== 'object' || Array.isArray(map)) return fail(400, 'body must be an object');
    for (const [k, v] of Object.entries(map)) {
      if (v !== null && !SEND_OUTCOMES.has(v)) return fail(400, `unknown outcome for ${k}: ${v}`);
    }
    for (const [k, v] of Object.entries(map)) {
      if (v === null) this.sendOutcomes.delete(k.toLowerCase());
      else this.sendOutcomes.set(k.toLowerCase(), v);
    }
    return ok(Object.fromEntries(this.sendOutcomes));
  }

  // ---- storage -------------------------------------------------------------

  storageJSON(pubkey) {
    const s = this.storage.get(pubkey);
    const out = {
      retention_days: this.retentionFor(pubkey),
      default_days: this.config.default_retention_days,
    };
    if (s && s.until > Date.now()) out.retention_until = rfc3339(s.until);
    out.tiers_sats_per_30_days = this.tiers();
    return ok(out);
  }

  buyStorage(pubkey, body) {
    const { days, months } = body;
    const paymentId = body.payment_id ?? '';
    if (!Number.isInteger(days) || !Number.isInteger(months)) return fail(400, 'days and months must be whole numbers');
    if (typeof paymentId !== 'string') return fail(400, 'payment_id must be a string');
    const tiers = this.tiers();
    const price = tiers[String(days)];
    if (price === undefined) {
      return fail(400, `unknown storage tier: ${days} days (offered: ${Object.keys(tiers).join(', ')})`);
    }
    if (months < 1 || months > 24) return fail(400, 'months must be from 1 to 24');
    const fingerprint = createHash('sha256').update(JSON.stringify(['storage', days, months])).digest('hex');
    if (paymentId === '') {
      const inv = this.issueInvoice(pubkey, 'storage', price * months, fingerprint, `larkpost: ${days}-day storage for ${months} x 30 days`);
      return this.paymentRequired(inv);
    }
    const refusal = this.checkPayment(pubkey, paymentId, fingerprint);
    if (refusal) return refusal;
    const inv = this.invoices.get(paymentId);
    inv.used = true;
    const now = Date.now();
    const prev = this.storage.get(pubkey);
    const start = prev && prev.until > now ? prev.until : now;
    const until = start + months * 30 * DAY_MS;
    this.storage.set(pubkey, { tierDays: Math.max(days, prev && prev.until > now ? prev.tierDays : 0), until });
    return ok({ retention_days: this.retentionFor(pubkey), retention_until: rfc3339(until), paid_sats: inv.amountSats, payment_id: inv.id });
  }

  // ---- admin views -----------------------------------------------------------

  mailboxSummaries() {
    return [...this.mailboxes.values()].map((b) => ({
      pubkey: b.pubkey,
      npub: b.npub,
      name: b.name,
      addresses: b.addresses,
      created_at: rfc3339(b.createdAt),
      lightning: b.lightning,
      messages: b.messages.length,
      message_ids: b.messages.map((m) => m.id),
      aliases: b.aliases.map(aliasJSON),
      correspondents: [...b.correspondents],
      sent_today: b.sentToday,
      outbox: b.outbox.length,
    }));
  }

  updateConfig(patch) {
    if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) return fail(400, 'body must be an object');
    for (const [k, v] of Object.entries(patch)) {
      const t = CONFIG_TYPES[k];
      const good =
        (t === 'int' && Number.isInteger(v) && v >= 0) ||
        (t === 'bool' && typeof v === 'boolean') ||
        (t === 'string' && typeof v === 'string') ||
        (t === 'strings' && Array.isArray(v) && v.every((x) => typeof x === 'string')) ||
        (t === 'tiers' && v && typeof v === 'object' && Object.entries(v).every(([d, p]) => /^\d+$/.test(d) && Number.isInteger(p) && p >= 0));
      if (!good) return fail(400, t ? `bad value for ${k}` : `unknown setting: ${k}`);
    }
    Object.assign(this.config, patch);
    return ok(this.config);
  }

  sealInfo() {
    return { pubkey: this.sealPub, label: SEAL_LABEL };
  }
}

function aliasJSON(a) {
  return {
    address: a.address,
    label: a.label,
    allow_from: a.allowFrom.join(','),
    expires_at: a.expiresAt === null ? null : rfc3339(a.expiresAt),
    created_at: rfc3339(a.createdAt),
  };
}
