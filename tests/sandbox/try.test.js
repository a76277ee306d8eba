// sandbox/try.js, the one command that starts the sandbox for trying the
// programs by hand: the settings it prints point at the three services, the
// Lightning-address service pays into quotes at the printed mint, and the
// command stops cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';

const TRY = fileURLToPath(new URL('../../sandbox/try.js', import.meta.url));

async function post(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}

test('try.js prints settings for three wired services and stops on SIGTERM', { timeout: 60_000 }, async () => {
  const child = spawn(process.execPath, [TRY], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  const settings = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const found = Object.fromEntries([...out.matchAll(/^export (LARKPOST_(?:URL|MINT|ZAPDOCK_URL))=(\S+)$/gm)].map((m) => [m[1], m[2]]));
      if (Object.keys(found).length === 3 && /Ctrl-C/.test(out) && /MCP host/.test(out)) resolve(found);
    });
    child.on('exit', (code) => reject(new Error(`try.js exited (${code}) before printing its settings:\n${out}`)));
  });
  try {
    for (const url of Object.values(settings)) assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);

    // The mail service's admin delivery, to an address it does not hold.
    const mail = await post(`${settings.LARKPOST_URL}/_admin/deliver`, { to: 'nobody@sandbox.larkpost.test', from: 'a@b.example', subject: 's', text: 't' });
    assert.deepEqual(mail, { status: 404, body: { error: 'no such address: nobody@sandbox.larkpost.test' } });

    // The Lightning-address service makes its quotes at the mint printed beside it.
    const npub = nip19.npubEncode(getPublicKey(generateSecretKey()));
    const paid = await post(`${settings.LARKPOST_ZAPDOCK_URL}/_admin/pay`, { pubkey: npub, amount: 21 });
    assert.equal(paid.status, 200, JSON.stringify(paid.body));
    assert.equal(paid.body.mintUrl, settings.LARKPOST_MINT);
    assert.equal(paid.body.state, 'PAID');
    const quote = await fetch(`${settings.LARKPOST_MINT}/v1/mint/quote/bolt11/${paid.body.quoteId}`);
    assert.equal(quote.status, 200, 'the quote is the mint\'s own');
    assert.equal((await quote.json()).state, 'PAID');
  } finally {
    child.kill('SIGTERM');
  }
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});
