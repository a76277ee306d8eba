#!/usr/bin/env node
// Finds programs that our shell scripts run but that a fresh Debian 12
// machine would not have after scripts/deps.sh: a program counts as there
// when its file belongs to a package that deps.sh installs, or to one of
// their dependencies, or to Debian's minimal system (the packages of
// priority "required", which debootstrap's minbase and the container images
// hold, plus apt). A machine that happens to have the program installed by
// hand passes every other check; this one does not, because it asks which
// package the program comes from and whether anything would install it.
//
//   node scripts/lint-commands.mjs [FILE...]   (default: every script CI runs)
//
// Prints file:line: the program and why, and exits 1 when it finds one.
// Needs dpkg (it reads what is installed) and runs after scripts/deps.sh.
// `command -v X` is a probe, not a run: a script that checks for a program
// and does without it (ccache) may do so. CC=... and CXX=... name the
// compilers a build runs, so they count as runs.
import { execFileSync } from 'node:child_process';
import { readFileSync, realpathSync } from 'node:fs';
import { relative, join } from 'node:path';
import { ciScripts, root } from './lint-pipes.mjs';

const KEYWORDS = new Set(['if', 'then', 'elif', 'else', 'fi', 'for', 'in', 'do', 'done', 'while', 'until',
  'case', 'esac', 'function', 'select', 'time', '!', '{', '}', '[[', ']]', 'coproc']);
const BUILTINS = new Set(['.', ':', '[', 'alias', 'bg', 'bind', 'break', 'builtin', 'caller', 'cd', 'command',
  'compgen', 'complete', 'continue', 'declare', 'dirs', 'disown', 'echo', 'enable', 'eval', 'exec', 'exit',
  'export', 'false', 'fc', 'fg', 'getopts', 'hash', 'help', 'history', 'jobs', 'kill', 'let', 'local',
  'logout', 'mapfile', 'popd', 'printf', 'pushd', 'pwd', 'read', 'readarray', 'readonly', 'return', 'set',
  'shift', 'shopt', 'source', 'suspend', 'test', 'times', 'trap', 'true', 'type', 'typeset', 'ulimit',
  'umask', 'unalias', 'unset', 'wait']);
// Words before the command that run it: `exec cmd`, `env A=1 cmd`, `timeout 5 cmd`.
const WRAPPERS = new Set(['exec', 'env', 'nice', 'nohup', 'stdbuf', 'timeout', 'time', 'sudo', 'xargs']);

// Splits a script into simple commands: { words, line }. Quoted text stays
// one word; $(...), <(...) and `...` are scanned as commands of their own,
// inside double quotes too. Array assignments a=(...), arithmetic ((...))
// and $((...)), and [[ ... ]] run nothing. Case patterns are not commands.
export function simpleCommands(text) {
  const out = [];
  let i = 0;
  let line = 1;
  // Reads one command list until `stop` (a closing character) or the end.
  function list(stop) {
    let words = [];
    let word = '';
    let start = line;
    let inCase = 0; // nesting of case ... esac
    let expectPattern = false;
    const endWord = () => {
      if (word !== '') {
        if (words.length === 0) start = line;
        words.push(word);
      }
      word = '';
    };
    const endCommand = () => {
      endWord();
      if (words.length) {
        if (words[0] === 'case') inCase++;
        if (words[0] === 'esac' || words.at(-1) === 'esac') {
          inCase = Math.max(0, inCase - 1);
          expectPattern = false;
        }
        out.push({ words, line: start });
        if (words[0] === 'case' || words.at(-1) === 'in') expectPattern = inCase > 0;
      }
      words = [];
    };
    // A balanced (...) after `$` or `=`: skipped, or scanned as commands.
    const skipParens = () => {
      let depth = 0;
      for (; i < text.length; i++) {
        if (text[i] === '\n') line++;
        if (text[i] === '(') depth++;
        if (text[i] === ')' && --depth === 0) return;
      }
    };
    const heredocs = []; // delimiters whose bodies start at the next line
    for (; i < text.length; i++) {
      const c = text[i];
      // <<WORD, <<-WORD, <<'WORD', <<"WORD": the body is text, not commands
      // (<<< is a here-string, one word).
      if (c === '<' && text[i + 1] === '<' && text[i + 2] !== '<') {
        const m = /^<<-?\s*(['"]?)([A-Za-z_][A-Za-z0-9_]*)\1/.exec(text.slice(i));
        if (m) {
          heredocs.push(m[2]);
          i += m[0].length - 1;
          continue;
        }
      }
      if (c === '\n' && heredocs.length) {
        endCommand();
        line++;
        for (const delim of heredocs.splice(0)) {
          for (;;) {
            const nl = text.indexOf('\n', i + 1);
            const body = text.slice(i + 1, nl < 0 ? text.length : nl);
            i = nl < 0 ? text.length : nl;
            line++;
            if (body.trim() === delim || nl < 0) break;
          }
        }
        continue;
      }
      if (stop && c === stop) {
        endCommand();
        return;
      }
      if (c === '\\' && text[i + 1] === '\n') {
        i++;
        line++;
        endWord();
        continue;
      }
      if (c === '\\') {
        word += text[i + 1] ?? '';
        i++;
        continue;
      }
      if (c === '#' && word === '') {
        while (i < text.length && text[i] !== '\n') i++;
        i--;
        continue;
      }
      if (c === "'") {
        const end = text.indexOf("'", i + 1);
        const q = text.slice(i + 1, end < 0 ? text.length : end);
        line += (q.match(/\n/g) || []).length;
        word += q || "''";
        i = end < 0 ? text.length : end;
        continue;
      }
      if (c === '"') {
        word += '"';
        for (i++; i < text.length && text[i] !== '"'; i++) {
          if (text[i] === '\\') {
            i++;
            continue;
          }
          if (text[i] === '\n') line++;
          if (text[i] === '$' && text[i + 1] === '(' && text[i + 2] !== '(') {
            i += 2;
            list(')');
            word += '$';
          } else word += text[i];
        }
        continue;
      }
      if (c === '$' && text[i + 1] === '(') {
        if (text[i + 2] === '(') {
          skipParens();
        } else {
          i += 2;
          list(')');
        }
        word += '$';
        continue;
      }
      if (c === '$' && text[i + 1] === '{') {
        const end = text.indexOf('}', i);
        word += text.slice(i, end + 1);
        i = end;
        continue;
      }
      if (c === '`') {
        const end = text.indexOf('`', i + 1);
        const inner = simpleCommands(text.slice(i + 1, end)).map((cmd) => ({ ...cmd, line: cmd.line + line - 1 }));
        out.push(...inner);
        word += '$';
        i = end;
        continue;
      }
      if ((c === '<' || c === '>') && text[i + 1] === '(') {
        i += 2;
        list(')');
        continue;
      }
      if (c === '(') {
        if (word.endsWith('=')) {
          skipParens();
          word += '()';
          continue;
        }
        if (text[i + 1] === '(') {
          skipParens();
          continue;
        }
        if (word !== '' || words.length) {
          // name() { ... }: a function definition
          endWord();
          words.push('()');
          endCommand();
          continue;
        }
        endCommand();
        i++;
        list(')');
        continue;
      }
      if (c === ')') {
        // Only a case pattern ends here (a subshell's ) is the stop above).
        endWord();
        if (expectPattern || inCase > 0) words = [];
        expectPattern = false;
        continue;
      }
      if (c === '[' && text[i + 1] === '[' && word === '' && words.length === 0) {
        const end = text.indexOf(']]', i);
        const inner = text.slice(i, end);
        line += (inner.match(/\n/g) || []).length;
        for (const m of inner.matchAll(/\$\(([^()]*)\)/g)) out.push(...simpleCommands(m[1]).map((x) => ({ ...x, line })));
        words.push('[[');
        i = end + 1;
        continue;
      }
      // a|b) is one case pattern
      if (c === '|' && expectPattern) {
        word += c;
        continue;
      }
      if (c === '\n' || c === ';' || c === '|' || c === '&') {
        // Redirections such as 2>&1 and >&2 stay in their word.
        if (c === '&' && /[<>]$/.test(word)) {
          word += c;
          continue;
        }
        if (c === ';' && text[i + 1] === ';') {
          i++;
          endCommand();
          expectPattern = inCase > 0;
          continue;
        }
        endCommand();
        if (c === '\n') line++;
        continue;
      }
      if (c === ' ' || c === '\t') {
        endWord();
        continue;
      }
      if (c === '{' || c === '}') {
        if (word === '' && (text[i + 1] === undefined || /\s|;/.test(text[i + 1]))) {
          endCommand();
          continue;
        }
      }
      word += c;
    }
    endCommand();
  }
  list(null);
  return out;
}

// The programs a script runs: [{ name, line }]. Functions the script defines,
// shell builtins, paths of our own (a word with a slash) and words made at
// run time ($x) are left out.
export function programsRun(text) {
  const cmds = simpleCommands(text);
  const functions = new Set(cmds.filter((c) => c.words[1] === '()').map((c) => c.words[0]));
  const found = [];
  for (const { words, line } of cmds) {
    // for NAME in WORDS; select; case WORD in: no program in these words.
    if (['for', 'select', 'case'].includes(words[0])) continue;
    let k = 0;
    for (;;) {
      while (k < words.length && KEYWORDS.has(words[k])) k++;
      // Assignments before the command; the compilers a build will run.
      while (k < words.length && /^[A-Za-z_][A-Za-z0-9_]*(\[[^\]]*\])?\+?=/.test(words[k])) {
        const m = /^(CC|CXX)=([A-Za-z0-9_.+-]+)$/.exec(words[k]);
        if (m) found.push({ name: m[2], line });
        k++;
      }
      if (['export', 'local', 'declare', 'readonly'].includes(words[k])) {
        for (const w of words.slice(k + 1)) {
          const m = /^(CC|CXX)=([A-Za-z0-9_.+-]+)$/.exec(w);
          if (m) found.push({ name: m[2], line });
        }
        k = words.length;
        break;
      }
      if (words[k] === 'command' && /^-[vV]$/.test(words[k + 1] ?? '')) {
        k = words.length;
        break;
      }
      if (words[k] === 'command' || words[k] === 'builtin') {
        k++;
        continue;
      }
      if (WRAPPERS.has(words[k])) {
        k++;
        while (k < words.length && (words[k].startsWith('-') || /^\d+(\.\d+)?[smhd]?$/.test(words[k]) ||
          /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[k]) || words[k].startsWith('"$'))) k++;
        continue;
      }
      break;
    }
    const name = words[k];
    if (name === undefined || words[k + 1] === '()') continue;
    if (KEYWORDS.has(name) || BUILTINS.has(name) || functions.has(name)) continue;
    if (/[$/"'=<>*?]/.test(name) || /^[0-9-]/.test(name) || name === '()') continue;
    found.push({ name, line });
  }
  return found;
}

// The package names of scripts/deps.sh's APT_PACKAGES list.
export function depsPackages(depsText) {
  const m = /APT_PACKAGES=\(([^)]*)\)/.exec(depsText);
  if (!m) throw new Error('scripts/deps.sh has no APT_PACKAGES=(...) list');
  return m[1].replace(/#.*$/gm, '').split(/\s+/).filter(Boolean);
}

// Installed packages: name -> { deps: [[alternative, ...], ...], priority, provides }.
export function parseStatus(text) {
  const pkgs = new Map();
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    const [name, priority, depends, preDepends, provides, status] = line.split('\t');
    if ((status ?? 'installed') !== 'installed') continue;
    const groups = [depends, preDepends].filter(Boolean).join(', ').split(',').map((g) => g.trim()).filter(Boolean)
      .map((g) => g.split('|').map((a) => a.trim().split(/[\s:(]/)[0]));
    pkgs.set(name, { priority, deps: groups, provides: (provides || '').split(',').map((p) => p.trim().split(/[\s(]/)[0]).filter(Boolean) });
  }
  return pkgs;
}

// The packages a fresh machine has after deps.sh: the minimal system and
// what deps.sh names, with every dependency (any installed alternative).
export function closure(pkgs, wanted) {
  const providers = new Map();
  for (const [name, p] of pkgs) for (const v of p.provides) providers.set(v, [...(providers.get(v) || []), name]);
  const seeds = [...wanted];
  for (const [name, p] of pkgs) if (p.priority === 'required' || name === 'apt') seeds.push(name);
  const have = new Set();
  const missing = [];
  const add = (name) => {
    // A virtual package: the first installed package that provides it.
    const real = pkgs.has(name) ? name : providers.get(name)?.[0];
    if (real === undefined) return false;
    if (have.has(real)) return true;
    have.add(real);
    for (const group of pkgs.get(real).deps) {
      const pick = group.find((a) => pkgs.has(a) || providers.has(a));
      if (pick) add(pick);
    }
    return true;
  };
  for (const s of seeds) if (!add(s)) missing.push(s);
  return { have, missing };
}

// The offending programs: [{ file, line, name, why }]. `resolve` gives a
// program's file on this machine (or null); `ownerOf` the package of a file
// (or null); `have` the packages a fresh machine gets.
export function check(scripts, { resolve, ownerOf, have }) {
  const found = [];
  for (const { file, text } of scripts) {
    for (const { name, line } of programsRun(text)) {
      const path = resolve(name);
      if (!path) {
        found.push({ file, line, name, why: 'is not installed here, and scripts/deps.sh does not install it' });
        continue;
      }
      const owner = ownerOf(path);
      if (!owner) found.push({ file, line, name, why: `(${path}) belongs to no Debian package` });
      else if (!have.has(owner)) found.push({ file, line, name, why: `comes from ${owner}, which neither scripts/deps.sh nor Debian's minimal system installs` });
    }
  }
  return found;
}

// A fresh Debian machine's PATH holds nothing in /usr/local; programs put
// there by hand (a wrapper, say) must not stand in for a package's.
const DEBIAN_PATH = ['/usr/sbin', '/usr/bin', '/sbin', '/bin'];

function machine() {
  const status = execFileSync('dpkg-query', ['-W', '-f', '${Package}\t${Priority}\t${Depends}\t${Pre-Depends}\t${Provides}\t${db:Status-Status}\n'], { encoding: 'utf8' });
  const pkgs = parseStatus(status);
  // Every file of every installed package, by its real path (usr-merge and
  // alternatives such as awk -> mawk resolve to the file a package ships).
  const owners = new Map();
  const lists = execFileSync('dpkg-query', ['-S', '*bin/*'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  for (const l of lists.split('\n')) {
    const m = /^([^:]+(?::[^:,]+)?(?:, [^:]+)*): (.+)$/.exec(l);
    if (!m) continue;
    let real;
    try {
      real = realpathSync(m[2]);
    } catch {
      continue;
    }
    if (!owners.has(real)) owners.set(real, m[1].split(', ')[0].split(':')[0]);
    if (!owners.has(m[2])) owners.set(m[2], m[1].split(', ')[0].split(':')[0]);
  }
  const resolve = (name) => {
    for (const dir of DEBIAN_PATH) {
      try {
        return realpathSync(join(dir, name));
      } catch {}
    }
    return null;
  };
  // A program outside the packages' own bin lists (an alternative's target
  // in lib/, say): asked of dpkg one by one.
  const ownerOf = (path) => {
    if (owners.has(path)) return owners.get(path);
    try {
      const o = execFileSync('dpkg-query', ['-S', path], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      return o.split(':')[0].split(', ')[0];
    } catch {
      return null;
    }
  };
  return { pkgs, resolve, ownerOf };
}

if (process.argv[1] && realpathSync(process.argv[1]) === realpathSync(new URL(import.meta.url).pathname)) {
  const files = process.argv.length > 2 ? process.argv.slice(2) : ciScripts();
  const { pkgs, resolve, ownerOf } = machine();
  const wanted = depsPackages(readFileSync(join(root, 'scripts/deps.sh'), 'utf8'));
  const { have, missing } = closure(pkgs, wanted);
  // Node may come from elsewhere than Debian (deps.sh accepts any Node >= 20).
  const notInstalled = missing.filter((p) => p !== 'nodejs' && p !== 'npm');
  if (notInstalled.length) {
    console.log(`lint-commands: scripts/deps.sh names packages that are not installed: ${notInstalled.join(' ')} (run scripts/deps.sh first)`);
    process.exit(1);
  }
  if (missing.length) for (const n of ['node', 'npm', 'npx']) {
    const p = resolve(n);
    if (p) have.add(ownerOf(p) ?? '');
  }
  const scripts = files.map((f) => ({ file: relative(process.cwd(), f), text: readFileSync(f, 'utf8') }));
  const found = check(scripts, { resolve, ownerOf, have });
  for (const f of found) console.log(`${f.file}:${f.line}: ${f.name} ${f.why}`);
  if (found.length) process.exit(1);
  console.log(`lint-commands: ${files.length} scripts, every program they run comes from scripts/deps.sh or Debian's minimal system`);
}
