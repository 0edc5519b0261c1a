#!/usr/bin/env node
'use strict';
// The written style, checked: every C++ file of the repository formatted as
// clang-format writes it with the repository's .clang-format.
//
//   node scripts/check-format.js          lists every file that differs; exit 1 if any
//   node scripts/check-format.js --fix    rewrites them in place
//
// Needs clang-format 14 or later (BZDELTA_CLANG_FORMAT names another binary).
// Without one the check is skipped with a line saying so, except in CI
// (CI set), where a missing formatter fails the run.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const kTops = ['include', 'src', 'tools', 'tests', 'bench', 'fuzz', 'examples'];
const kSource = /\.(h|hpp|cc|cpp|c)$/;

function* sources(dir) {
  const full = path.join(root, dir);
  if (!fs.existsSync(full)) return;
  for (const entry of fs.readdirSync(full, { withFileTypes: true })) {
    const rel = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(rel);
    else if (kSource.test(entry.name)) yield rel;
  }
}

// The files git tracks in a checkout; every source below the folders above
// elsewhere (an unpacked source archive).
function files() {
  const git = spawnSync('git', ['ls-files', '-z', '--', ...kTops], { cwd: root, encoding: 'utf8' });
  if (git.status === 0 && git.stdout) {
    return git.stdout.split('\0').filter((f) => kSource.test(f) && fs.existsSync(path.join(root, f)));
  }
  return kTops.flatMap((top) => [...sources(top)]);
}

function formatter() {
  const candidates = process.env.BZDELTA_CLANG_FORMAT
    ? [process.env.BZDELTA_CLANG_FORMAT]
    : ['clang-format-14', 'clang-format-15', 'clang-format-16', 'clang-format'];
  for (const name of candidates) {
    const v = spawnSync(name, ['--version'], { encoding: 'utf8' });
    const major = Number(/version (\d+)/.exec(v.stdout ?? '')?.[1]);
    if (v.status === 0 && major >= 14) return name;
  }
  return null;
}

const fix = process.argv.includes('--fix');
const tool = formatter();
if (!tool) {
  if (process.env.CI) {
    console.error('bzdelta: clang-format 14 or later is needed for the style check');
    process.exit(1);
  }
  console.log('bzdelta: style check skipped: no clang-format 14 or later');
  process.exit(0);
}

const all = files();
const bad = [];
// A few hundred files: in batches, so that no command line grows too long.
for (let at = 0; at < all.length; at += 50) {
  const batch = all.slice(at, at + 50);
  const args = fix ? ['-i', ...batch] : ['--dry-run', '-Werror', ...batch];
  const r = spawnSync(tool, args, { cwd: root, encoding: 'utf8' });
  if (r.error) throw r.error;
  if (fix) continue;
  for (const m of (r.stderr ?? '').matchAll(/^(.+?):\d+:\d+: (?:error|warning)/gm)) {
    const rel = path.relative(root, path.resolve(root, m[1]));
    if (!bad.includes(rel)) bad.push(rel);
  }
  if (r.status !== 0 && !r.stderr) bad.push(...batch);
}
if (bad.length) {
  console.error(`bzdelta: ${bad.length} of ${all.length} C++ files are not formatted as .clang-format says ` +
                '(node scripts/check-format.js --fix):');
  for (const f of bad) console.error(`  ${f}`);
  process.exit(1);
}
console.log(`bzdelta: ${all.length} C++ files formatted as .clang-format says`);
