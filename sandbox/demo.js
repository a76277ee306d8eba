// The sign-up flow as an agent lives it, against the local sandbox: starts the
// sandbox mail service, runs larkpost-mcp under the official MCP client and
// prints every call and answer.
//
//   node sandbox/demo.js path/to/larkpost-mcp
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startMailService } from './mail/server.js';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node sandbox/demo.js path/to/larkpost-mcp');
  process.exit(2);
}

const bold = (s) => (process.stdout.isTTY ? `\x1b[1m${s}\x1b[0m` : s);
const dim = (s) => (process.stdout.isTTY ? `\x1b[2m${s}\x1b[0m` : s);

const svc = await startMailService({ createPow: 16 });
const home = mkdtempSync(join(tmpdir(), 'larkpost-demo-'));
const transport = new StdioClientTransport({
  command: binary,
  env: { PATH: process.env.PATH, HOME: home, LARKPOST_URL: svc.url, LARKPOST_NAME: 'demo-agent' },
  stderr: 'pipe',
});
transport.stderr?.on('data', (d) => process.stdout.write(dim(`[larkpost-mcp stderr] ${d}`)));
const client = new Client({ name: 'larkpost-demo', version: '1.0.0' });

async function admin(path, body) {
  const r = await fetch(svc.url + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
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
  console.log(bold(`\ndone: ${me.addresses[0]} signed up with a disposable alias, got its code and sent a paid mail.`));
} finally {
  await client.close().catch(() => {});
  await svc.close();
  rmSync(home, { recursive: true, force: true });
}
