// What the built-in wallet's end-to-end tests share: the three sandbox
// services wired together, an agent (the real binary on a fresh key and
// home) pointed at them, funding through the Lightning-address service, and
// the money check against the mint's ledger.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';
import { hashToCurve } from '@cashu/cashu-ts';
import { startMailService } from '../../sandbox/mail/server.js';
import { startMint } from '../../sandbox/mint/server.js';
import { startZapdock } from '../../sandbox/zapdock/server.js';
import { admin, connect, envFor, tempHome } from './lib.js';

export const NOT_SET_UP_ENTRY = 'not set up (optional; only needed if you have no Lightning wallet: wallet_setup)';
export const NOT_SET_UP_ERROR = 'wallet not set up (run wallet setup); it is optional \u2014 any Lightning wallet can pay larkpost invoices';
export const PENDING_KEY = '#pending:';

// Mail, mint and Lightning-address service, with the mint telling the mail
// service of every invoice it pays and the Lightning-address service paying
// users at the mint by default.
export async function startWorld(mailOpts = {}) {
  const mail = await startMailService({ createPow: 8, sealed: false, ...mailOpts });
  const mint = await startMint({ inactiveKeyset: false, payNotify: `${mail.url}/_admin/pay-invoice` });
  const zap = await startZapdock({ mintUrl: mint.url });
  return {
    mail,
    mint,
    zap,
    async close() {
      await zap.close();
      await mint.close();
      await mail.close();
    },
  };
}

export const call = (client, name, args = {}, options) => client.callTool({ name, arguments: args }, undefined, options);
// The JSON record of a result, before any note.
export const record = (r) => JSON.parse(r.content[0].text.split('\n\n')[0]);

// The real binary on a fresh key and home, pointed at the world. `env`
// (or env({home, walletFile})) overrides or adds settings; a setting given
// as undefined is left unset.
export async function startAgent(t, world, env = {}) {
  const home = tempHome(t);
  const sk = generateSecretKey();
  const pubkey = getPublicKey(sk);
  const walletFile = join(home, 'wallet', 'wallet.json');
  const settings = {
    LARKPOST_URL: world.mail.url,
    LARKPOST_NSEC: nip19.nsecEncode(sk),
    LARKPOST_MINT: world.mint.url,
    LARKPOST_ZAPDOCK_URL: world.zap.url,
    LARKPOST_WALLET_FILE: walletFile,
    ...(typeof env === 'function' ? env({ home, walletFile }) : env),
  };
  for (const [k, v] of Object.entries(settings)) if (v === undefined) delete settings[k];
  const conn = await connect(t, envFor(home, settings));
  const agent = {
    ...conn,
    home,
    pubkey,
    npub: nip19.npubEncode(pubkey),
    walletFile,
    settings,
    call: (name, args, options) => call(conn.client, name, args, options),
    // Another process on the same key and home, with some settings changed.
    again: (changes) => startAgentOn(t, agent, changes),
  };
  return agent;
}

async function startAgentOn(t, agent, changes) {
  const settings = { ...agent.settings, ...changes };
  for (const [k, v] of Object.entries(settings)) if (v === undefined) delete settings[k];
  const conn = await connect(t, envFor(agent.home, settings));
  return { ...agent, ...conn, settings, call: (name, args, options) => call(conn.client, name, args, options) };
}

// Sets the wallet up and collects `sats` paid to the agent's Lightning
// address; answers the balance status.
export async function fund(agent, world, sats) {
  const setup = await agent.call('wallet_setup', { forward_mailbox_addresses: false });
  assert.equal(setup.isError, undefined, setup.content[0].text);
  await payTo(world, agent, sats);
  const status = await agent.call('wallet_balance');
  assert.equal(status.isError, undefined, status.content[0].text);
  const s = record(status);
  assert.equal(s.collected_now_sats, sats, status.content[0].text);
  return s;
}

// A payment to the agent's Lightning address.
export async function payTo(world, agent, sats) {
  const paid = await admin(world.zap, 'POST', '/_admin/pay', { pubkey: agent.pubkey, amount: sats });
  assert.equal(paid.amount, sats, JSON.stringify(paid));
  return paid;
}

export const readWallet = (file) => JSON.parse(readFileSync(file, 'utf8'));
export const writeWallet = (file, state) => writeFileSync(file, JSON.stringify(state, null, 1));

const total = (proofs) => proofs.reduce((s, p) => s + p.amount, 0);

// What one wallet file holds: spendable proofs, proofs handed to a melt whose
// outcome is open (parked under a pending key, or inputs of a request still
// in flight), and what it recorded as spent.
export function holdings(state) {
  const spendable = [];
  const pending = [];
  for (const [key, proofs] of Object.entries(state.proofs ?? {})) (key.includes(PENDING_KEY) ? pending : spendable).push(...proofs);
  for (const r of state.inflight ?? []) pending.push(...(r.inputs ?? []));
  return {
    spendable,
    pending,
    balance: total(spendable),
    pendingSats: total(pending),
    spends: (state.spends ?? []).reduce((s, x) => s + x.sats, 0),
    inflight: state.inflight ?? [],
  };
}

const Y = (proof) => hashToCurve(new TextEncoder().encode(proof.secret)).toHex(true);

// The mint's books against the wallets, counted from now: every sat the mint
// issued since and did not see spent is held by the given wallets (spendable,
// or inside a melt still in flight), what it paid out for them is what they
// recorded as spent, and every proof a wallet holds reads at the mint as it
// should (spendable UNSPENT, parked PENDING). Cases that share a mint must
// not overlap.
export async function moneyBaseline(world) {
  const ledger = () => admin(world.mint, 'GET', '/_admin/ledger');
  const before = await ledger();
  return async function check(walletFiles) {
    const now = await ledger();
    const held = walletFiles.map((f) => holdings(readWallet(f)));
    const sum = (k) => held.reduce((s, h) => s + h[k], 0);
    const why = JSON.stringify({ before, now: { ...now, lists: undefined }, held }, null, 1);
    // The only request left open is a melt whose outcome is still open: its
    // blank outputs wait for the change.
    for (const [i, h] of held.entries()) {
      const parked = Object.keys(readWallet(walletFiles[i]).proofs ?? {}).filter((k) => k.includes(PENDING_KEY));
      const open = h.inflight.filter((r) => !(r.kind === 'melt' && parked.includes(`${r.mint}${PENDING_KEY}${r.quote}`)));
      assert.deepEqual(open, [], 'nothing is left in flight but pending melts');
    }
    assert.equal(now.outstanding - before.outstanding, sum('balance') + sum('pendingSats'), `outstanding ecash is held by the wallets\n${why}`);
    assert.equal(now.pending - before.pending, sum('pendingSats'), `the mint's pending proofs are the wallets' pending ones\n${why}`);
    assert.equal(now.wallet_spends - before.wallet_spends, sum('spends'), `what the mint paid out is what the wallets recorded\n${why}`);
    assert.ok(now.balanced, why);
    const spendable = held.flatMap((h) => h.spendable);
    const pending = held.flatMap((h) => h.pending);
    const all = [...spendable, ...pending];
    if (all.length === 0) return;
    const r = await fetch(`${world.mint.url}/v1/checkstate`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ Ys: all.map(Y) }),
    });
    const states = (await r.json()).states.map((s) => s.state);
    assert.deepEqual(states, [...spendable.map(() => 'UNSPENT'), ...pending.map(() => 'PENDING')], 'proof states at the mint');
  };
}
