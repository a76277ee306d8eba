// Invoices for the cases bolt11_test.cpp draws at random, written and signed
// by the independent bolt11 package, so that our decoder reads text it did
// not help to make. Usage: node bolt11_crosscheck.mjs <cases.json> <invoices.json>
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

const [, , inPath, outPath] = process.argv;
const cases = JSON.parse(readFileSync(inPath, 'utf8'));
const network = (bech32) => ({ bech32, pubKeyHash: 0, scriptHash: 5, validWitnessVersions: [0] });

const invoices = cases.map((c) => {
  const tags = [{ tagName: 'payment_hash', data: c.payment_hash }];
  if (c.description_hash) tags.push({ tagName: 'purpose_commit_hash', data: c.description_hash });
  else tags.push({ tagName: 'description', data: c.description });
  tags.push({ tagName: 'expire_time', data: c.expiry });
  if (c.payee) tags.push({ tagName: 'payee_node_key', data: c.payee });
  const req = { network: network(c.network), timestamp: c.timestamp, tags };
  if (c.amount_msat) req.millisatoshis = c.amount_msat;
  const text = bolt11.sign(bolt11.encode(req), c.key).paymentRequest;
  return c.upper ? text.toUpperCase() : text;
});
writeFileSync(outPath, JSON.stringify(invoices));
