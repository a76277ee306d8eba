// A forging proxy for the C++ wallet tests, in front of a sandbox mint:
//   node tests/testkit/forge_proxy.mjs TARGET_URL FORGERY
// prints {"url": ...} once it listens. FORGERY is one of forgeries.js.
import { FORGERIES, forge } from './forgeries.js';
import { startProxy } from './mint_proxy.js';

const [target, forgery] = process.argv.slice(2);
if (!FORGERIES.includes(forgery)) {
  console.error(`unknown forgery ${forgery}`);
  process.exit(2);
}
const proxy = await startProxy(target);
forge(proxy, forgery);
console.log(JSON.stringify({ url: proxy.url }));
process.on('SIGTERM', async () => {
  await proxy.close();
  process.exit(0);
});
