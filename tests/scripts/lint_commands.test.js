// The check that every program our scripts run would be on a fresh Debian 12
// machine after scripts/deps.sh: which words of a script are programs, which
// packages a fresh machine gets, and the verdict for a program from a package
// nothing installs (clang, before deps.sh named it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { programsRun, closure, check, depsPackages, parseStatus } from '../../scripts/lint-commands.mjs';

const names = (text) => programsRun(text).map((p) => p.name);

test('the programs a script runs, wherever the command sits', () => {
  const cases = [
    ['cmake -S . -B build -G Ninja "${flags[@]}" >/dev/null', ['cmake']],
    ['a && b || c; d | e', ['a', 'b', 'c', 'd', 'e']],
    ['if ! dpkg -s x >/dev/null 2>&1; then apt-get install -y x; fi', ['dpkg', 'apt-get']],
    ['while read -r l; do sort -u; done <f', ['sort']],
    ['x=$(readelf -d "$bin")', ['readelf']],
    ['echo "name: $(basename "$deb") ($(stat -c %s "$deb") bytes)"', ['basename', 'stat']],
    ['mapfile -t t < <(for f in fuzz/*.cpp; do basename "$f"; done)', ['basename']],
    ['CXX=clang++ CC=clang cmake -S . -B out', ['clang++', 'clang', 'cmake']],
    ['export CXX=clang++ CC=clang', ['clang++', 'clang']],
    ['exec node sandbox/demo.js', ['node']],
    ['timeout --kill-after=30 5 ninja -C b', ['ninja']],
    ['env A=1 B=2 ldconfig -p', ['ldconfig']],
    ['y=`uname -m`', ['uname']],
    ['[[ $(dpkg-deb -f "$deb" Package) == x ]] || exit 1', ['dpkg-deb']],
    ['{ tee out.txt >&2; } 3>x', ['tee']],
    ['(cd sub && make)', ['make']],
    ['out=$( (lintian "$deb" || true) 2>&1 )', ['lintian']],
  ];
  for (const [script, want] of cases) assert.deepEqual(names(script + '\n'), want, script);
});

test('words that run nothing are not programs', () => {
  const cases = [
    // builtins, keywords, probes and our own paths
    'cd "$HOME/.."\nset -euo pipefail\necho hi >&2\nprintf "%s" x\n[[ -f x ]] && exit 0',
    'command -v ccache >/dev/null 2>&1 && echo yes',
    'scripts/build.sh release\n./scripts/test.sh\n"$out/$target" -runs=1',
    // array assignments, arithmetic and case patterns
    'APT_PACKAGES=(build-essential cmake\n  nodejs npm)\nflags+=(-DA=ON)',
    'n=$(( 60 / 3 ))\n(( n > 0 )) || n=1',
    'case "$kind" in\n  release) dir=build ;;\n  asan|tsan) dir=x ;;\n  *) echo no >&2; exit 2 ;;\nesac',
    // for lists, functions the script defines, quoted text
    'for p in build-essential cmake; do :; done',
    'fail() { echo "$*" >&2; exit 1; }\nfail "boom"',
    "echo 'curl | wget; jq'",
    '# a comment naming gcc\n',
    ": <<'EOF'\ncurl http://x | jq .\nEOF\n",
  ];
  for (const script of cases) assert.deepEqual(names(script + '\n'), [], script);
});

test('lines are the command\'s own, across continuations, quoted newlines and here-documents', () => {
  const got = programsRun('echo "a\nb"\ncmake -S . \\\n  -B b\ncat <<NEXT >&2\nNext, run larkpost-mcp\n  NEXT\nninja\ntr a b <<<"$x"\n');
  assert.deepEqual(got, [{ name: 'cmake', line: 3 }, { name: 'cat', line: 5 }, { name: 'ninja', line: 8 }, { name: 'tr', line: 9 }]);
});

test('after a case statement, || and | separate commands again', () => {
  const script = 'case "$k" in\n  a|b) x=1 ;;\n  *) x=2 ;;\nesac\n(($# == 0)) || sort -u\nls | wc -l\n';
  assert.deepEqual(names(script), ['sort', 'ls', 'wc']);
});

// A machine where clang is installed by hand: deps.sh must still name it.
const status = [
  // name, priority, depends, pre-depends, provides, status
  ['coreutils', 'required', '', 'libc6', '', 'installed'],
  ['libc6', 'optional', '', '', '', 'installed'],
  ['mawk', 'required', 'libc6', '', 'awk', 'installed'],
  ['build-essential', 'optional', 'gcc (>= 4:12), g++, make | make-guile', '', '', 'installed'],
  ['gcc', 'optional', 'cpp', '', 'c-compiler', 'installed'],
  ['g++', 'optional', 'gcc', '', '', 'installed'],
  ['cpp', 'optional', '', '', '', 'installed'],
  ['make', 'optional', '', '', '', 'installed'],
  ['clang', 'optional', 'clang-14 (>= 14)', '', 'c-compiler', 'installed'],
  ['clang-14', 'optional', 'libc6', '', '', 'installed'],
  ['removed', 'optional', '', '', '', 'config-files'],
  ['broken', 'optional', '', '', '', 'half-installed'],
].map((r) => r.join('\t')).join('\n');

test('a fresh machine gets the minimal system and what deps.sh names, with their dependencies', () => {
  const pkgs = parseStatus(status);
  assert.ok(!pkgs.has('removed') && !pkgs.has('broken'), 'removed and half-installed packages are not installed');
  const { have, missing } = closure(pkgs, ['build-essential', 'c-compiler', 'nodejs']);
  assert.deepEqual([...have].sort(), ['build-essential', 'coreutils', 'cpp', 'g++', 'gcc', 'libc6', 'make', 'mawk']);
  assert.deepEqual(missing, ['nodejs'], 'a package not installed here is reported');
  assert.ok(closure(pkgs, ['clang']).have.has('clang-14'), 'the package behind a metapackage');
});

test('a program from a package nothing installs fails, one deps.sh brings passes', () => {
  const files = { clang: '/usr/lib/llvm-14/bin/clang', 'clang++': '/usr/lib/llvm-14/bin/clang', g: '/usr/bin/g++', awk: '/usr/bin/mawk' };
  const owners = { '/usr/lib/llvm-14/bin/clang': 'clang-14', '/usr/bin/g++': 'g++', '/usr/bin/mawk': 'mawk' };
  const env = (wanted) => ({
    resolve: (n) => files[n] ?? null,
    ownerOf: (p) => owners[p] ?? null,
    have: closure(parseStatus(status), wanted).have,
  });
  const scripts = [{ file: 'fuzz/build.sh', text: 'set -e\nCXX=clang++ CC=clang cmake -B out\nawk 1 f\nhyperfine x\n' }];
  const found = check(scripts, env(['build-essential']));
  assert.deepEqual(found.map((f) => [f.file, f.line, f.name]), [
    ['fuzz/build.sh', 2, 'clang++'], ['fuzz/build.sh', 2, 'clang'], ['fuzz/build.sh', 2, 'cmake'], ['fuzz/build.sh', 4, 'hyperfine'],
  ]);
  assert.match(found[0].why, /comes from clang-14, which neither scripts\/deps.sh/);
  assert.match(found[3].why, /not installed here/);
  const after = check(scripts, env(['build-essential', 'clang'])).map((f) => f.name);
  assert.deepEqual(after, ['cmake', 'hyperfine'], 'clang++ passes once deps.sh names clang');
});

test('deps.sh\'s package list is read as the script writes it', () => {
  const text = 'set -e\nAPT_PACKAGES=(build-essential cmake\n  clang libclang-rt-dev   # libFuzzer\n  nodejs npm)\nmissing=()\n';
  assert.deepEqual(depsPackages(text), ['build-essential', 'cmake', 'clang', 'libclang-rt-dev', 'nodejs', 'npm']);
  assert.throws(() => depsPackages('PACKAGES="a b"'), /no APT_PACKAGES/);
});
