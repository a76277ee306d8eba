// The sign-up flow as an agent lives it, against the local sandbox: starts the
// sandbox mail service, mint and Lightning-address service, runs
// larkpost-mcp under the official MCP client and prints every call and
// answer. The last chapter is the built-in wallet: funded by the principal
// through the agent's Lightning address, it pays the service's invoices.
//
//   node sandbox/demo.js path/to/larkpost-mcp
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { nip19 } from 'nostr-tools';
import { startMailService } from './mail/server.js';
import { startMint } from './mint/server.js';
import { startZapdock } from './zapdock/server.js';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node sandbox/demo.js path/to/larkpost-mcp');
  process.exit(2);
}

const bold = (s) => (process.stdout.isTTY ? `\x1b[1m${s}\x1b[0m` : s);
const dim = (s) => (process.stdout.isTTY ? `\x1b[2m${s}\x1b[0m` : s);

const svc = await startMailService({ createPow: 16 });
// The mint's fake Lightning node tells the mail service when one of its
// invoices is paid, as the real network would.
const mint = await startMint({ payNotify: `${svc.url}/_admin/pay-invoice` });
const zapdock = await startZapdock({ mintUrl: mint.url });
const home = mkdtempSync(join(tmpdir(), 'larkpost-demo-'));
const transport = new StdioClientTransport({
  command: binary,
  env: {
    PATH: process.env.PATH,
    HOME: home,
    LARKPOST_URL: svc.url,
    LARKPOST_NAME: 'demo-agent',
    LARKPOST_MINT: mint.url,
    LARKPOST_ZAPDOCK_URL: zapdock.url,
    LARKPOST_WALLET_FILE: join(home, 'wallet.json'),
  },
  stderr: 'pipe',
});
transport.stderr?.on('data', (d) => process.stdout.write(dim(`[larkpost-mcp stderr] ${d}`)));
const client = new Client({ name: 'larkpost-demo', version: '1.0.0' });

async function admin(path, body, base = svc.url) {
  const r = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

async function tool(name, args = {}) {
  console.log(`\n${bold(`→ ${name}`)} ${JSON.stringify(args)}`);
  const started = Date.now();
  const r = await client.callTool({ name, arguments: args });
  const ms = Date.now() - started;
  for (const item of r.content) console.log(item.text);
  console.log(dim(`  (${r.isError ? 'error-flagged, ' : ''}${ms} ms)`));
  return r;
}
const body = (r) => JSON.parse(r.content[0].text.split('\n\n')[0]);

try {
  console.log(bold(`sandbox mail service at ${svc.url} (mail sealed to the mailbox key, proof of work 16 bits)`));
  await client.connect(transport);
  const info = client.getServerVersion();
  console.log(`connected to ${info.title} ${info.version}; ${(await client.listTools()).tools.length} tools`);

  const me = body(await tool('whoami'));
  const alias = body(await tool('create_alias', { allow_from: 'accounts.example.com', label: 'example.com sign-up', ttl_hours: 2 }));

  console.log(bold(`\n… the agent enters ${alias.address} on the site and waits for the code`));
  const waiting = tool('wait_for_code', { after: alias.cursor, timeout_seconds: 60 });

  await new Promise((r) => setTimeout(r, 500));
  const spam = await admin('/_admin/deliver', {
    to: alias.address, from: 'Prize Desk <win@lottery.example>', subject: 'Your code: 000000', text: 'Claim now with code 000000', spf: 'pass',
  });
  console.log(dim(`[site] a sender from lottery.example tries the alias: ${spam.delivered ? 'delivered' : `refused (${spam.reason})`}`));
  const sentAt = Date.now();
  const mail = await admin('/_admin/deliver', {
    to: alias.address,
    from: 'Example Accounts <no-reply@accounts.example.com>',
    subject: 'Confirm your new account',
    text: 'Welcome! Your verification code is 482913.\nOr confirm here: https://accounts.example.com/confirm?token=Zx81q',
    spf: 'pass', dkim: ['pass'],
  });
  console.log(dim(`[site] accounts.example.com sends the code mail (${mail.id}, sealed: ${mail.sealed})`));
  await waiting;
  console.log(dim(`  code reached the agent ${Date.now() - sentAt} ms after delivery`));

  await tool('read_email', { id: mail.id });
  await tool('list_emails');
  await tool('delete_email', { id: mail.id });
  await tool('list_emails');

  console.log(bold('\n… the principal asks the agent to write to someone new: sending to a new recipient costs sats'));
  const message = { to: ['carol@elsewhere.example'], subject: 'Hello from your agent', text: 'Hi Carol, the sign-up is done.' };
  const demand = body(await tool('send_email', message));
  const paid = await fetch(`${svc.url}/_admin/invoices/${demand.payment_id}/pay`, { method: 'POST' }).then((r) => r.json());
  console.log(dim(`[wallet] the principal's Lightning wallet pays ${demand.price_sats} sats for ${demand.payment_id} (${paid.status})`));
  await tool('invoice_status', { id: demand.payment_id });
  await tool('send_email', { ...message, payment_id: demand.payment_id });
  await tool('outbox');

  console.log(bold('\n… the agent has no Lightning wallet of its own: it sets up the built-in one on the same key'));
  const wallet = body(await tool('wallet_setup'));
  const pubkey = nip19.decode(wallet.lightning_address.split('@')[0]).data;
  const funded = await admin('/_admin/pay', { pubkey, amount: 500 }, zapdock.url);
  console.log(dim(`[principal] pays 500 sats to ${wallet.lightning_address} (a ${funded.state} quote at the mint, locked to the agent's key: ${funded.locked})`));
  await tool('wallet_balance');

  console.log(bold('\n… writing to another new recipient: the built-in wallet pays the invoice by itself, within its limits'));
  await tool('send_email', { to: ['dave@elsewhere.example'], subject: 'Hello again', text: 'Hi Dave, paid from my own wallet.' });

  console.log(bold('\n… an invoice above the per-payment limit is refused, whatever the balance'));
  const big = await admin('/_admin/invoice', { amount: 250 }, mint.url);
  await tool('pay_invoice', { bolt11: big.bolt11 });
  await tool('whoami');
  console.log(bold(`\ndone: ${me.addresses[0]} signed up with a disposable alias, got its code, sent a paid mail, and paid the next one from its own wallet.`));
} finally {
  await client.close().catch(() => {});
  await svc.close();
  await mint.close();
  await zapdock.close();
  rmSync(home, { recursive: true, force: true });
}
