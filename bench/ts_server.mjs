#!/usr/bin/env node
// The TypeScript SDK peer of the start-up benchmark, started the usual way:
// node loads the SDK's ES modules from node_modules at every start.
import { readFileSync } from 'node:fs';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { createServer, serveStdio } from './ts_peer.mjs';

const golden = new URL('../tests/e2e/golden/tools.json', import.meta.url);
await serveStdio(createServer(JSON.parse(readFileSync(golden, 'utf8')).tools), StdioServerTransport);
