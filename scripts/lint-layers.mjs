#!/usr/bin/env node
// Finds includes that point up a layer, and headers that share a name. The tree is layered internal/ ->
// client/ -> cmd/, and inside client/ the Cashu math (curve, hashes,
// derivation, keysets, invoices, records) sits below the mint and
// Lightning-address clients: the math must build, test and fuzz without the
// network. Each library's include path holds only its own headers, so such
// an include fails to compile already where a source of the library reaches
// it; this check also names it in a header that no source includes yet,
// says which rule it breaks, and needs no build.
//
//   node scripts/lint-layers.mjs [ROOT]   (default: this tree)
//
// Prints file:line: the include and the rule it breaks, and exits 1 when it
// finds one. The math files are those CMakeLists.txt gives lp_cashu_math
// (larkpost_module_files(lp_cashu_math DIR FILES stem...)), so the list is
// kept in one place.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = dirname(dirname(fileURLToPath(import.meta.url)));

const MATH_LIBRARY = 'lp_cashu_math';

// The libraries that CMakeLists.txt builds from part of a directory:
// name -> { dir, stems }.
export function moduleFiles(cmake) {
  const text = cmake.replace(/#[^\n]*/g, '');
  const out = new Map();
  for (const m of text.matchAll(/larkpost_module_files\s*\(([^)]*)\)/g)) {
    const words = m[1].split(/\s+/).filter(Boolean);
    const [name, dir] = words;
    const at = words.indexOf('FILES');
    if (!name || !dir || at < 0) continue;
    const stems = [];
    for (const w of words.slice(at + 1)) {
      if (w === 'DEPENDS') break;
      stems.push(w);
    }
    out.set(name, { dir, stems });
  }
  return out;
}

// The source files of the Cashu math, relative to the root: DIR/STEM.cpp and
// DIR/STEM.h for each stem, whichever exist.
export function mathFiles(cmake) {
  const math = moduleFiles(cmake).get(MATH_LIBRARY);
  if (!math || math.stems.length === 0) {
    throw new Error(`CMakeLists.txt has no larkpost_module_files(${MATH_LIBRARY} DIR FILES ...)`);
  }
  return new Set(math.stems.flatMap((s) => [`${math.dir}/${s}.cpp`, `${math.dir}/${s}.h`]));
}

// The quoted includes of a C++ file: { path, line }.
export function includes(text) {
  const out = [];
  text.split('\n').forEach((l, i) => {
    const m = /^\s*#\s*include\s*"([^"]+)"/.exec(l);
    if (m) out.push({ path: m[1], line: i + 1 });
  });
  return out;
}

const under = (dir) => (p) => p.startsWith(dir + '/');

// Why `file` may not include `target`, or null. Both are relative to the
// root; `math` is the set of the Cashu math files.
export function breaks(file, target, math) {
  const inInternal = under('internal');
  const inClient = under('client');
  const inCmd = under('cmd');
  const inCashu = (p) => under('client/cashu')(p) && !under('client/cashu/wallet')(p);
  if (inInternal(file) && (inClient(target) || inCmd(target))) {
    return 'internal/ is the lowest layer: it includes nothing from client/ or cmd/';
  }
  if (inClient(file) && inCmd(target)) return 'client/ includes nothing from cmd/';
  if (math.has(file)) {
    if (under('internal/http')(target)) return 'the Cashu math builds without the network: no internal/http';
    if (inClient(target) && !math.has(target)) {
      return `the Cashu math includes only itself from client/ (the ${MATH_LIBRARY} files of CMakeLists.txt), not the mint or Lightning-address clients`;
    }
  }
  if (inCashu(file)) {
    if (under('client/cashu/wallet')(target)) return 'client/cashu is below the wallet: it includes nothing from client/cashu/wallet';
    if (inClient(target) && !under('client/cashu')(target)) return 'client/cashu knows nothing of client/: it includes only client/cashu';
  }
  return null;
}

// The C++ files of the layered directories, relative to `dir`.
export function sources(dir) {
  const files = [];
  const walk = (rel) => {
    let entries;
    try {
      entries = readdirSync(join(dir, rel));
    } catch {
      return;
    }
    for (const e of entries.sort()) {
      const p = `${rel}/${e}`;
      if (statSync(join(dir, p)).isDirectory()) walk(p);
      else if (/\.(h|cpp|inc)$/.test(e)) files.push(p);
    }
  };
  for (const d of ['internal', 'client', 'cmd']) walk(d);
  return files;
}

// Headers that share a file name: tools that match an include by its file
// name (and readers) take one for the other. { file, line: 1, path, why }
// for each header after the first of its name.
export function clashes(files) {
  const first = new Map();
  const found = [];
  for (const file of files.filter((f) => f.endsWith('.h'))) {
    const name = file.slice(file.lastIndexOf('/') + 1);
    if (first.has(name)) {
      found.push({ file, line: 1, path: name, why: `shares its name with ${first.get(name)}: give one a name of its own` });
    } else {
      first.set(name, file);
    }
  }
  return found;
}

// Every include in the tree at `dir` that breaks a rule, and every header
// name used twice: { file, line, path, why }.
export function lintTree(dir) {
  const math = mathFiles(readFileSync(join(dir, 'CMakeLists.txt'), 'utf8'));
  const files = sources(dir);
  const found = clashes(files);
  for (const file of files) {
    for (const inc of includes(readFileSync(join(dir, file), 'utf8'))) {
      const why = breaks(file, inc.path, math);
      if (why) found.push({ file, line: inc.line, path: inc.path, why });
    }
  }
  return { files: files.length, found };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] ?? root;
  const { files, found } = lintTree(dir);
  for (const f of found) {
    const what = f.path.includes('/') ? `#include "${f.path}"` : f.path;
    console.log(`${relative(process.cwd(), join(dir, f.file))}:${f.line}: ${what}\n  ${f.why}`);
  }
  if (found.length > 0) process.exit(1);
  console.log(`lint-layers: ${files} files, no include that points up a layer, no two headers of one name`);
}
