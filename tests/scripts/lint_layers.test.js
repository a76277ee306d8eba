// The check that includes point down the layers: which includes break which
// rule, where the Cashu math's file list comes from, and the verdict on
// small trees written to a temporary directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { breaks, clashes, includes, lintTree, mathFiles, moduleFiles } from '../../scripts/lint-layers.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/lint-layers.mjs');

const CMAKE = `larkpost_module(lp_base internal/base)
# The math: no network (lp_cashu_math FILES mint would be wrong here).
larkpost_module_files(lp_cashu_math client/cashu
  FILES crypto records   # records is a header only
  DEPENDS lp_nostr)
larkpost_module(lp_cashu client/cashu lp_cashu_math lp_http)
`;
const math = mathFiles(CMAKE);

test('the math files come from the lp_cashu_math call of CMakeLists.txt', () => {
  assert.deepEqual([...math].sort(), ['client/cashu/crypto.cpp', 'client/cashu/crypto.h', 'client/cashu/records.cpp', 'client/cashu/records.h']);
  assert.deepEqual(moduleFiles('larkpost_module_files(lp_x a/b FILES c)').get('lp_x'), { dir: 'a/b', stems: ['c'] }, 'DEPENDS is optional');
  assert.throws(() => mathFiles('larkpost_module(lp_cashu client/cashu lp_http)'), /no larkpost_module_files\(lp_cashu_math/);
  assert.throws(() => mathFiles('larkpost_module_files(lp_cashu_math client/cashu DEPENDS lp_nostr)'), /no larkpost_module_files/);
});

test('includes are read with their lines, quoted ones only', () => {
  const text = '#include "a/b.h"\n#include <vector>\n  #  include "c/d.h"  // why\n// #include "e.h" is not read\nint x;\n';
  assert.deepEqual(includes(text), [{ path: 'a/b.h', line: 1 }, { path: 'c/d.h', line: 3 }]);
});

test('which includes break a rule', () => {
  const cases = [
    // file, include, the rule it breaks (null: allowed)
    ['internal/base/a.cpp', 'internal/json/json.h', null],
    ['internal/http/client.h', 'client/mail_client.h', /internal\/ is the lowest layer/],
    ['internal/mcp/server.cpp', 'cmd/common/setup.h', /internal\/ is the lowest layer/],
    ['client/send.cpp', 'internal/http/client.h', null],
    ['client/send.cpp', 'client/cashu/mint.h', null],
    ['client/wallet.h', 'cmd/larkpost-mcp/inputs.h', /client\/ includes nothing from cmd\//],
    ['client/cashu/wallet/pay.cpp', 'cmd/common/version.h', /client\/ includes nothing from cmd\//],
    ['cmd/larkpost/main.cpp', 'client/mail_client.h', null],
    ['cmd/common/setup.cpp', 'internal/fs/fs.h', null],
    // the Cashu math
    ['client/cashu/crypto.cpp', 'client/cashu/records.h', null],
    ['client/cashu/crypto.cpp', 'internal/nostr/keys.h', null],
    ['client/cashu/crypto.h', 'internal/http/client.h', /builds without the network/],
    ['client/cashu/records.h', 'internal/http/escape.h', /builds without the network/],
    ['client/cashu/crypto.cpp', 'client/cashu/mint.h', /includes only itself/],
    ['client/cashu/crypto.cpp', 'client/cashu/wallet/wallet.h', /includes only itself/],
    // the network side of client/cashu may use the math and the network
    ['client/cashu/mint.cpp', 'client/cashu/crypto.h', null],
    ['client/cashu/mint.cpp', 'internal/http/client.h', null],
    ['client/cashu/mint.h', 'client/cashu/wallet/wallet.h', /below the wallet/],
    ['client/cashu/zapdock.cpp', 'client/mail_records.h', /knows nothing of client\//],
    ['client/cashu/wallet/pay.cpp', 'client/cashu/mint.h', null],
    ['client/cashu/wallet/pay.cpp', 'internal/http/client.h', null],
  ];
  for (const [file, target, want] of cases) {
    const why = breaks(file, target, math);
    if (want === null) assert.equal(why, null, `${file} -> ${target}`);
    else assert.match(why ?? '', want, `${file} -> ${target}`);
  }
});

// A tree of the given files (path -> text) with the CMakeLists.txt above.
function tree(files) {
  const dir = mkdtempSync(join(tmpdir(), 'lint-layers-'));
  for (const [p, text] of Object.entries({ 'CMakeLists.txt': CMAKE, ...files })) {
    mkdirSync(dirname(join(dir, p)), { recursive: true });
    writeFileSync(join(dir, p), text);
  }
  return dir;
}

test('a tree is checked file by file, naming file:line, and the command fails on it', (t) => {
  const good = {
    'internal/base/error.h': '#pragma once\n#include <string>\n',
    'internal/http/client.h': '#pragma once\n#include "internal/base/error.h"\n',
    'client/cashu/crypto.h': '#pragma once\n#include "client/cashu/records.h"\n',
    'client/cashu/records.h': '#pragma once\n#include "internal/base/error.h"\n',
    'client/cashu/mint.cpp': '#include "client/cashu/crypto.h"\n#include "internal/http/client.h"\n',
    'cmd/tool/main.cpp': '#include "client/cashu/mint.h"\n',
    'tests/x_test.cpp': '#include "cmd/tool/main.h"\n', // tests are not layered
  };
  const bad = {
    ...good,
    'internal/base/strings.cpp': '#include "internal/base/error.h"\n\n#include "client/cashu/records.h"\n',
    'client/cashu/crypto.cpp': '#include "client/cashu/crypto.h"\n#include "internal/http/client.h"\n',
    'client/cashu/records.h': '#pragma once\n#include "client/cashu/mint.h"\n',
    'client/key.inc': '#include "cmd/tool/flags.h"\n',
  };
  const goodDir = tree(good);
  const badDir = tree(bad);
  t.after(() => {
    rmSync(goodDir, { recursive: true, force: true });
    rmSync(badDir, { recursive: true, force: true });
  });

  assert.deepEqual(lintTree(goodDir).found, []);
  const found = lintTree(badDir).found.map((f) => `${f.file}:${f.line}: ${f.path}`);
  assert.deepEqual(found, [
    'internal/base/strings.cpp:3: client/cashu/records.h',
    'client/cashu/crypto.cpp:2: internal/http/client.h',
    'client/cashu/records.h:2: client/cashu/mint.h',
    'client/key.inc:1: cmd/tool/flags.h',
  ]);

  const ok = spawnSync(process.execPath, [script, goodDir], { encoding: 'utf8' });
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  assert.match(ok.stdout, /no include that points up a layer/);
  const fail = spawnSync(process.execPath, [script, badDir], { cwd: badDir, encoding: 'utf8' });
  assert.equal(fail.status, 1, fail.stdout + fail.stderr);
  assert.match(fail.stdout, /^client\/cashu\/crypto\.cpp:2: #include "internal\/http\/client\.h"\n  the Cashu math builds without the network/m);
  assert.match(fail.stdout, /^internal\/base\/strings\.cpp:3: #include "client\/cashu\/records\.h"\n  internal\/ is the lowest layer/m);
});

test('headers of one file name are found wherever they sit; sources may share a name', () => {
  const files = ['client/client.h', 'client/cashu/records.h', 'client/records.h', 'internal/http/client.h', 'cmd/a/main.cpp', 'cmd/b/main.cpp', 'cmd/a/client.cpp'];
  assert.deepEqual(
    clashes(files).map((f) => `${f.file}: ${f.why}`),
    ['client/records.h: shares its name with client/cashu/records.h: give one a name of its own',
     'internal/http/client.h: shares its name with client/client.h: give one a name of its own'],
  );
  const dir = tree({ 'internal/http/records.h': '#pragma once\n', 'client/cashu/records.h': '#pragma once\n' });
  const r = spawnSync(process.execPath, [script, dir], { cwd: dir, encoding: 'utf8' });
  rmSync(dir, { recursive: true, force: true });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.match(r.stdout, /^client\/cashu\/records\.h:1: records\.h\n  shares its name with internal\/http\/records\.h/m);
});

test('a tree whose CMakeLists.txt does not name the math is refused, not passed', (t) => {
  const dir = tree({ 'CMakeLists.txt': 'larkpost_module(lp_cashu client/cashu lp_http)\n', 'client/cashu/crypto.cpp': '#include "internal/http/client.h"\n' });
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const r = spawnSync(process.execPath, [script, dir], { encoding: 'utf8' });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /no larkpost_module_files\(lp_cashu_math/);
});
