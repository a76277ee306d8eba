// The TypeScript SDK peer started from a V8 start-up snapshot. A snapshot's
// entry script may require only node's built-in modules, so bench/startup.mjs
// first bundles this file, the SDK, zod, ajv and the catalogue into one
// CommonJS script with esbuild, then runs
//   node --snapshot-blob snap.blob --build-snapshot bundle.cjs
// Everything up to a ready Server with its handlers and catalogue is in the
// heap image; a start deserialises it and only opens stdio, which cannot be
// captured (process.stdin does not exist while the snapshot is built).
import v8 from 'node:v8';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import golden from '../tests/e2e/golden/tools.json' with { type: 'json' };
import { createServer, serveStdio } from './ts_peer.mjs';

const server = createServer(golden.tools);
v8.startupSnapshot.setDeserializeMainFunction(() => {
  serveStdio(server, StdioServerTransport);
});
