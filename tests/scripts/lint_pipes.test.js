// The pipeline lint: which readers cut off their writer under pipefail, and
// that quoting, nesting and line continuations do not fool it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lint } from '../../scripts/lint-pipes.mjs';

const strict = 'set -euo pipefail\n';

test('a reader that stops early is found, wherever the pipeline sits', () => {
  const cases = [
    ['path=$(ldconfig -p | awk -v l="$lib" \'$1 == l {print $NF; exit}\')', 'awk exits'],
    ['if readelf -d "$bin" | grep -Eq \'RPATH\'; then :; fi', 'grep -Eq'],
    ['x=$(cmd | grep --quiet foo)', 'grep --quiet'],
    ['cmd | grep -m1 foo >/dev/null', 'grep -m1'],
    ['cmd | head -1', 'head'],
    ['first=$(sort big | sed -n 1p | sed q)', 'sed quits'],
    ['cmd | read -r first', 'read'],
    ['mapfile -t x < <(producer | head -n 3)', 'head'],
    ['cmd a |\n  grep -q b', 'grep -q'],
    ['cmd a \\\n  | timeout 5 head -c 10', 'head'],
    ['producer | true', 'true reads nothing'],
    ['a | head -1 | sort', 'head'],
  ];
  for (const [script, why] of cases) {
    const found = lint(strict + script + '\n');
    assert.equal(found.length, 1, `${script}: ${JSON.stringify(found)}`);
    assert.match(found[0].why, new RegExp(why.replace(/[-]/g, '\\-')), script);
    assert.equal(found[0].line, 2, `${script}: the pipeline's first line`);
  }
});

test('readers that read to the end, quoted bars and other operators pass', () => {
  const cases = [
    'path=$(awk -v l="$lib" \'$1 == l {p = $NF} END {print p}\' <<<"$cache")',
    'cmd | grep -v x | tr "\\n" " "',
    'cmd | grep -c x',
    'cmd | sed -n \'s/a/q/p\'',
    'tr \',|\' \'\\n\\n\' <<<"$depends"',
    'awk \'/x86-64|64bit/ {print}\' file | sort -u',
    'a || b && c | wc -l',
    'case "$k" in a|b) head -1 file ;; esac',
    'echo "a | head" | cat',
    'x=${y:-a|b}',
    'cmd 2>&1 | tee log >&2',
    'producer | head -1 # lint-pipes: ok (only the first line is wanted, the status is not read)',
  ];
  for (const script of cases) assert.deepEqual(lint(strict + script + '\n'), [], script);
});

test('without pipefail a cut-off writer does not fail the script', () => {
  assert.deepEqual(lint('set -eu\nldconfig -p | head -1\n'), []);
  assert.equal(lint('set -o pipefail\nldconfig -p | head -1\n').length, 1);
});
