// server.json, the description MCP registries read, against what it
// describes: the version CMake builds and packages, and the settings the
// README documents and the program reads. A setting added to one of them
// and not the others fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const read = (p) => readFileSync(join(root, p), 'utf8');
const server = JSON.parse(read('server.json'));

function projectVersion() {
  const m = /project\(larkpost-mcp\s+VERSION\s+(\S+)/.exec(read('CMakeLists.txt'));
  assert.ok(m, 'CMakeLists.txt declares no project version');
  return m[1];
}

// The names in the first column of the README's settings table.
function readmeSettings() {
  const lines = read('README.md').split('\n');
  const start = lines.findIndex((l) => /^\| Setting \| Meaning \|/.test(l));
  assert.notEqual(start, -1, 'README.md has no settings table');
  const names = [];
  for (const line of lines.slice(start + 2)) {
    const m = /^\| `(LARKPOST_[A-Z_]+)` \|/.exec(line);
    if (!m) break;
    names.push(m[1]);
  }
  return names;
}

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
