// The three sandbox services wired together, for trying larkpost-mcp and
// larkpost by hand: the mail service, the mint (its fake Lightning node
// tells the mail service when one of its invoices is paid, as the real
// network would) and the Lightning-address service using that mint. Prints
// the settings to export and the admin calls that stand in for the outside
// world, then runs until Ctrl-C (or SIGTERM).
//
//   node sandbox/try.js
//
// The services and their admin APIs are described in sandbox/README.md and
// sandbox/mint/README.md.
import { startMailService } from './mail/server.js';
import { startMint } from './mint/server.js';
import { startZapdock } from './zapdock/server.js';

if (process.argv.length > 2) {
  console.error('usage: node sandbox/try.js');
  process.exit(2);
}

const mail = await startMailService();
const mint = await startMint({ payNotify: `${mail.url}/_admin/pay-invoice` });
const zapdock = await startZapdock({ mintUrl: mint.url });

process.stdout.write(`Sandbox running; Ctrl-C stops it. In another shell, from the source tree:

export LARKPOST_URL=${mail.url}
export LARKPOST_MINT=${mint.url}
export LARKPOST_ZAPDOCK_URL=${zapdock.url}
export LARKPOST_KEY_FILE=/tmp/larkpost-try/nsec LARKPOST_WALLET_FILE=/tmp/larkpost-try/wallet.json
export LARKPOST_NAME=me                       # before the first whoami, which creates the mailbox
build/larkpost keygen -o $LARKPOST_KEY_FILE   # the agent's key, once
build/larkpost whoami                         # your addresses
build/larkpost wallet setup                   # the wallet and its Lightning address

What the outside world does, by hand:
  mail arrives:     curl -s -XPOST ${mail.url}/_admin/deliver -H 'content-type: application/json' \\
                      -d '{"to":"me@sandbox.larkpost.test","from":"Site <no-reply@accounts.example.com>","subject":"Your code","text":"Your code is 482913","spf":"pass"}'
  someone pays you: curl -s -XPOST ${zapdock.url}/_admin/pay -H 'content-type: application/json' -d '{"pubkey":"NPUB","amount":500}'
                    (NPUB from larkpost whoami), then: build/larkpost wallet balance
  an invoice to pay: curl -s -XPOST ${mint.url}/_admin/invoice -H 'content-type: application/json' -d '{"amount":21}'
                    then: build/larkpost wallet pay BOLT11
  a mail-service invoice paid from outside: curl -s -XPOST ${mail.url}/_admin/invoices/PAYMENT_ID/pay

The agent's side: run build/larkpost-mcp from your MCP host with the same settings.
`);

const stop = async () => {
  await Promise.allSettled([mail.close(), mint.close(), zapdock.close()]);
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
