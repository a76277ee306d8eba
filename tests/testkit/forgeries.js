// Forged blind signatures, for a mint_proxy.js proxy in front of a sandbox
// mint. Each forgery changes the signatures of minting, swap and melt-change
// answers, or (change_*) the melt change only. The mint's NUT-09 record
// (/v1/restore) and everything else pass unchanged, so the real signatures
// stay findable.
export const GENERATOR = '0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798';

const signatures = {
  amount_x1024: (sigs) => { sigs[0].amount *= 1024; },
  amount_x2p20: (sigs) => { for (const s of sigs) s.amount *= 2 ** 20; },
  generator: (sigs) => { sigs[0].C_ = GENERATOR; },
  keyset: (sigs) => { sigs[0].id = '01' + 'a'.repeat(64); },
  dleq: (sigs) => { if (sigs[0].dleq) sigs[0].dleq.s = sigs[0].dleq.e; },
};
const change = {
  change_2p40: (c) => { c[0].amount = 2 ** 40; },
  change_invent: (c) => { c.push({ ...c[0], amount: 1024 }); },
};

export const FORGERIES = [...Object.keys(signatures), ...Object.keys(change)];

// Installs the named forgery on the proxy's routes; the proxy's log shows
// what was answered.
export function forge(proxy, name) {
  if (!signatures[name] && !change[name]) throw new Error(`unknown forgery ${name}`);
  const rule = (member, table) => async (ex) => {
    const real = await ex.forward();
    const list = real.status === 200 ? real.json?.[member] : undefined;
    if (Array.isArray(list) && list.length > 0 && table[name]) table[name](list);
    return real;
  };
  proxy.rule('POST', '/v1/mint/bolt11', rule('signatures', signatures));
  proxy.rule('POST', '/v1/swap', rule('signatures', signatures));
  proxy.rule('POST', '/v1/melt/bolt11', rule('change', { ...signatures, ...change }));
}
