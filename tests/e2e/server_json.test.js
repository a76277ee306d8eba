// server.json, the description MCP registries read, against what it
// describes: the version CMake builds and packages, and the settings the
// README documents and the program reads, with their defaults and whether
// they are required. A setting added to one of them and not the others, or
// a default changed in one place only, fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, tempHome, envFor } from './lib.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const read = (p) => readFileSync(join(root, p), 'utf8');
const server = JSON.parse(read('server.json'));

function projectVersion() {
  const m = /project\(larkpost-mcp\s+VERSION\s+(\S+)/.exec(read('CMakeLists.txt'));
  assert.ok(m, 'CMakeLists.txt declares no project version');
  return m[1];
}

// The README's settings table: name -> the text of its Meaning column.
function readmeTable() {
  const lines = read('README.md').split('\n');
  const start = lines.findIndex((l) => /^\| Setting \| Meaning \|/.test(l));
  assert.notEqual(start, -1, 'README.md has no settings table');
  const rows = new Map();
  for (const line of lines.slice(start + 2)) {
    const m = /^\| `(LARKPOST_[A-Z_]+)` \| (.*) \|$/.exec(line);
    if (!m) break;
    rows.set(m[1], m[2]);
  }
  return rows;
}
const readmeSettings = () => [...readmeTable().keys()];

// Every "LARKPOST_..." text in the program's own sources (tests and test
// builds name theirs elsewhere).
function settingsInSources() {
  const names = new Set();
  const walk = (dir) => {
    for (const e of readdirSync(join(root, dir), { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|h)$/.test(e.name)) for (const m of read(p).matchAll(/"(LARKPOST_[A-Z_]+)"/g)) names.add(m[1]);
    }
  };
  for (const dir of ['cmd', 'client', 'internal']) walk(dir);
  return [...names];
}

const sorted = (a) => [...a].sort();

test('server.json follows the registry schema and carries the project version', () => {
  assert.match(server.$schema, /^https:\/\/static\.modelcontextprotocol\.io\/schemas\/\d{4}-\d{2}-\d{2}\/server\.schema\.json$/);
  assert.match(server.name, /^[a-zA-Z0-9.-]+\/[a-zA-Z0-9._-]+$/, 'name is namespace/server in reverse-DNS form');
  assert.ok(server.description.length >= 1 && server.description.length <= 100, 'description of 1 to 100 characters');
  const version = projectVersion();
  assert.equal(server.version, version);
  assert.ok(server.packages.length >= 1);
  for (const pkg of server.packages) {
    for (const field of ['registryType', 'identifier', 'version', 'transport']) assert.ok(pkg[field], `package without ${field}`);
    assert.equal(pkg.version, version);
    assert.ok(pkg.identifier.includes(`_${version}_`), `${pkg.identifier} names another version`);
    assert.deepEqual(pkg.transport, { type: 'stdio' });
  }
});

test('server.json lists exactly the settings the README documents and the program reads', () => {
  const readme = readmeSettings();
  const sources = settingsInSources();
  assert.deepEqual(sorted(readme), sorted(sources), 'README settings table vs the names the sources read');
  for (const pkg of server.packages) {
    const vars = pkg.environmentVariables;
    assert.deepEqual(sorted(vars.map((v) => v.name)), sorted(readme));
    for (const v of vars) {
      assert.ok(v.description, `${v.name} has no description`);
      assert.equal(typeof v.isRequired, 'boolean', `${v.name}.isRequired`);
      assert.equal(v.isSecret, v.name === 'LARKPOST_NSEC', `${v.name}: only the key itself is secret`);
      if ('default' in v && v.choices) assert.ok(v.choices.includes(v.default), `${v.name}: default outside its choices`);
    }
  }
});

test('server.json, the README and --help give each setting the same default, and none is required', async (t) => {
  const rows = readmeTable();
  // --help prints the defaults with the home directory expanded.
  const home = tempHome(t);
  const help = await run(['--help'], envFor(home));
  assert.equal(help.code, 0);
  const helpDefaults = new Map();
  for (const m of help.stdout.matchAll(/^ {2}(LARKPOST_[A-Z_]+) .*\(default ([^ )]+)\)$/gm)) helpDefaults.set(m[1], m[2].replace(home, '~'));
  assert.ok(helpDefaults.size >= 4, `--help gives defaults: ${help.stdout}`);
  for (const pkg of server.packages) {
    for (const v of pkg.environmentVariables) {
      const meaning = rows.get(v.name);
      const readmeDefault = /Default `([^`]+)`/.exec(meaning)?.[1];
      assert.equal(v.default, readmeDefault, `${v.name}: server.json's default vs the README's`);
      assert.equal(v.isRequired, /\bRequired\b/.test(meaning), `${v.name}: required in server.json exactly when the README says so`);
      if (v.isRequired) assert.equal(v.default, undefined, `${v.name}: required with a default`);
      // Paths and URLs: the program's own default, as --help prints it.
      const fromHelp = helpDefaults.get(v.name);
      if (fromHelp?.includes('/')) assert.equal(v.default, fromHelp, `${v.name}: server.json's default vs larkpost-mcp --help`);
    }
  }
});
