#!/usr/bin/env node
// Finds pipelines that can kill their own writer. Under `set -o pipefail`,
// a reader that stops before the end of its input (head, grep -q, awk with
// exit, sed with q, read, true) makes the command before it die of SIGPIPE
// whenever that command is still writing, which depends on timing and on how
// much it writes; the pipeline then fails, and `set -e` ends the script. Such
// a pipeline passes on a quiet machine and fails under load.
//
//   node scripts/lint-pipes.mjs [FILE...]   (default: every script CI runs)
//
// Prints file:line: the pipeline, and exits 1 when it finds one. A line that
// really means it (the writer's status is not read, say) ends with the
// comment "# lint-pipes: ok".
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = dirname(dirname(fileURLToPath(import.meta.url)));

// Splits shell text into pipelines: arrays of stages, each stage a text and
// the line it starts on. Quotes are kept whole; a pipeline ends at ; & && ||
// a newline (not after a backslash or a pipe) and at any parenthesis or
// brace, so $(a | b) and <(a | b) are pipelines of their own.
export function pipelines(text) {
  const out = [];
  let stages = [];
  let cur = '';
  let line = 1;
  let start = 1;
  let ok = false; // the pipeline's line says it means it
  const endStage = () => {
    if (cur.trim() !== '') stages.push({ text: cur.trim(), line: start });
    cur = '';
  };
  const endPipeline = () => {
    endStage();
    if (stages.length > 1 && !ok) out.push(stages);
    stages = [];
    ok = false;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (cur.trim() === '') start = line;
    if (c === '\n') {
      line++;
      // A pipe at the end of a line carries the pipeline on.
      if (cur.trim() === '' && stages.length > 0) continue;
      endPipeline();
      continue;
    }
    if (c === '\\' && text[i + 1] === '\n') {
      i++;
      line++;
      cur += ' ';
      continue;
    }
    if (c === '\\') {
      cur += c + (text[i + 1] ?? '');
      i++;
      continue;
    }
    if (c === '#' && (cur === '' || /\s$/.test(cur)) && !/\$$/.test(cur)) {
      const nl = text.indexOf('\n', i);
      const comment = text.slice(i, nl < 0 ? text.length : nl);
      if (/lint-pipes:\s*ok/.test(comment)) ok = true;
      i = (nl < 0 ? text.length : nl) - 1;
      continue;
    }
    if (c === "'") {
      const end = text.indexOf("'", i + 1);
      const q = text.slice(i, end < 0 ? text.length : end + 1);
      line += (q.match(/\n/g) || []).length;
      cur += q;
      i = end < 0 ? text.length : end;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') {
        if (text[j] === '\\') j++;
        j++;
      }
      const q = text.slice(i, j + 1);
      line += (q.match(/\n/g) || []).length;
      cur += q;
      i = j;
      continue;
    }
    if (c === '|') {
      if (text[i + 1] === '|') {
        endPipeline();
        i++;
        continue;
      }
      if (text[i + 1] === '&') i++;
      endStage();
      continue;
    }
    if (c === ';' || c === '&' || c === '(' || c === ')' || c === '{' || c === '}') {
      if (c === '&' && text[i + 1] === '&') i++;
      // Redirections such as 2>&1 and >&2 are part of the stage.
      if (c === '&' && /[<>]$/.test(cur)) {
        cur += c;
        continue;
      }
      // ${var} is a word, not a group.
      if (c === '{' && /\$$/.test(cur)) {
        const end = text.indexOf('}', i);
        cur += text.slice(i, end + 1);
        i = end;
        continue;
      }
      endPipeline();
      continue;
    }
    cur += c;
  }
  endPipeline();
  return out;
}

// Why a stage that reads a pipe may stop before the end of it, or null.
export function stopsEarly(stage) {
  const words = stage.match(/'[^']*'|"(?:\\.|[^"\\])*"|\S+/g) || [];
  let k = 0;
  while (k < words.length && /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[k])) k++;
  // Wrappers run the command that follows them (timeout after its duration).
  while (['command', 'exec', 'env', 'nice', 'stdbuf', 'timeout', 'time'].includes(words[k])) {
    k++;
    while (k < words.length && (words[k].startsWith('-') || /^\d+(\.\d+)?[smhd]?$/.test(words[k]))) k++;
  }
  const cmd = words[k] ?? '';
  const args = words.slice(k + 1);
  const unquote = (w) => w.replace(/^['"]|['"]$/g, '');
  switch (cmd) {
    case 'head':
      return 'head stops after its first lines';
    case 'read':
      return 'read takes one line';
    case 'true':
    case 'false':
    case ':':
    case 'exit':
      return `${cmd} reads nothing`;
    case 'grep':
    case 'egrep':
    case 'fgrep': {
      for (const a of args) {
        if (a === '--') break;
        if (/^--(quiet|silent|max-count|files-with-matches|files-without-match)\b/.test(a)) return `grep ${a} stops at the first match`;
        if (/^-[A-Za-z]*[qmlL]/.test(a)) return `grep ${a} stops at the first match`;
      }
      return null;
    }
    case 'awk':
    case 'gawk':
    case 'mawk': {
      const prog = args.find((a) => !a.startsWith('-') && /^['"]/.test(a));
      if (prog && /\bexit\b/.test(unquote(prog))) return 'awk exits before the end of its input';
      return null;
    }
    case 'sed': {
      for (const a of args) {
        if (a.startsWith('-')) continue;
        const script = unquote(a);
        if (/(^|[;{}\s\d$\/])[qQ]\s*\d*\s*(;|}|$)/.test(script)) return 'sed quits before the end of its input';
      }
      return null;
    }
    default:
      return null;
  }
}

// Only a script that sets pipefail fails when a writer dies of SIGPIPE.
function pipefail(text) {
  return /\bpipefail\b/.test(text);
}

export function lint(text) {
  if (!pipefail(text)) return [];
  const found = [];
  for (const p of pipelines(text)) {
    for (let s = 1; s < p.length; s++) {
      const why = stopsEarly(p[s].text);
      if (why) found.push({ line: p[0].line, pipeline: p.map((x) => x.text).join(' | '), why });
    }
  }
  return found;
}

// Every shell script that CI runs, or that a test runs.
export function ciScripts() {
  const files = [join(root, '.ci/run')];
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir);
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(dir, e);
      if (statSync(p).isDirectory()) {
        // Build trees, not scripts/build.sh or fuzz/build.sh.
        if (e !== 'node_modules' && !e.startsWith('build')) walk(p);
      }
      else if (e.endsWith('.sh')) files.push(p);
    }
  };
  for (const d of ['scripts', 'fuzz', 'bench', 'tests', 'sandbox']) walk(join(root, d));
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = process.argv.length > 2 ? process.argv.slice(2) : ciScripts();
  let bad = 0;
  for (const f of files) {
    for (const h of lint(readFileSync(f, 'utf8'))) {
      console.log(`${relative(process.cwd(), f)}:${h.line}: ${h.pipeline}\n  ${h.why}: under pipefail the writer may die of SIGPIPE; read the whole output first (into a variable or a file), or let the reader read to the end`);
      bad++;
    }
  }
  if (bad > 0) process.exit(1);
  console.log(`lint-pipes: ${files.length} scripts, no pipeline that can cut off its writer`);
}
