// A forging proxy for the C++ wallet tests, in front of a sandbox mint:
//   node tests/testkit/forge_proxy.mjs TARGET_URL FORGERY
// prints {"url": ...} once it listens. FORGERY names what it does to the
// blind signatures of minting, swap and melt-change answers (amount_x1024,
// amount_x2p20, generator, keyset, dleq) or to melt change only
// (change_2p40, change_invent). The mint's NUT-09 record (/v1/restore) and
// everything else pass unchanged, so the real signatures stay findable.
import { startProxy } from './mint_proxy.js';

const [target, forgery] = process.argv.slice(2);
const G = '0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798';

const signatures = {
  amount_x1024: (sigs) => { sigs[0].amount *= 1024; },
  amount_x2p20: (sigs) => { for (const s of sigs) s.amount *= 2 ** 20; },
  generator: (sigs) => { sigs[0].C_ = G; },
  keyset: (sigs) => { sigs[0].id = '01' + 'a'.repeat(64); },
  dleq: (sigs) => { if (sigs[0].dleq) sigs[0].dleq.s = sigs[0].dleq.e; },
};
const change = {
  change_2p40: (c) => { c[0].amount = 2 ** 40; },
  change_invent: (c) => { c.push({ ...c[0], amount: 1024 }); },
};
if (!signatures[forgery] && !change[forgery]) {
  console.error(`unknown forgery ${forgery}`);
  process.exit(2);
}

const proxy = await startProxy(target);
const forge = (member, table) => async (ex) => {
  const real = await ex.forward();
  const list = real.status === 200 ? real.json?.[member] : undefined;
  if (Array.isArray(list) && list.length > 0 && table[forgery]) table[forgery](list);
  return real;
};
proxy.rule('POST', '/v1/mint/bolt11', forge('signatures', signatures));
proxy.rule('POST', '/v1/swap', forge('signatures', signatures));
proxy.rule('POST', '/v1/melt/bolt11', forge('change', { ...signatures, ...change }));
console.log(JSON.stringify({ url: proxy.url }));
process.on('SIGTERM', async () => {
  await proxy.close();
  process.exit(0);
});
