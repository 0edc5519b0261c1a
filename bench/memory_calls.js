#!/usr/bin/env node
'use strict';
// The in-memory calls against the temporary-file workaround they replace,
// on one pair: Buffers in, a Buffer out. Each measurement runs in a child
// process of its own, which reads the inputs into Buffers first (not
// timed), then runs one way:
//
//   diffBuffer     diffBuffer(old, new)
//   diff+files     mkdtemp, write old and new, diff, read the patch, remove
//   patchBuffer    patchBuffer(old, patch)
//   patch+files    mkdtemp, write old and patch, patch, read the new file, remove
//   verifyBuffer   verifyBuffer(old, patch)
//   verify         verify(oldFile, patchFile) on the files as they are
//   patch+verify   what an updater did before verify: patch into a
//                  temporary folder and remove it
//
// and reports the wall time of that step and the process's peak resident
// size (which counts the inputs it holds, the same in every way). The patch
// is made once, with the checksum trailer.
//
//   node bench/memory_calls.js OLD NEW [RUNS] [WAYS]
//
// RUNS (default 3): the median is printed. WAYS: a comma-separated subset.
// Run it under `taskset -c ...` to give it a fixed set of cores; the
// module comes from BZDELTA_BUILD_DIR or build/.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

const ways = {
  diffBuffer: async (b, { old, neu }) => b.diffBuffer(old, neu),
  'diff+files': async (b, { old, neu }) => withTemp(async (dir) => {
    const [o, n, p] = ['old', 'new', 'patch'].map((f) => path.join(dir, f));
    await fs.promises.writeFile(o, old);
    await fs.promises.writeFile(n, neu);
    await b.diff(o, n, p);
    return fs.promises.readFile(p);
  }),
  patchBuffer: async (b, { old, patch }) => b.patchBuffer(old, patch),
  'patch+files': async (b, { old, patch }) => withTemp(async (dir) => {
    const [o, n, p] = ['old', 'new', 'patch'].map((f) => path.join(dir, f));
    await fs.promises.writeFile(o, old);
    await fs.promises.writeFile(p, patch);
    await b.patch(o, n, p);
    return fs.promises.readFile(n);
  }),
  verifyBuffer: async (b, { old, patch }) => b.verifyBuffer(old, patch),
  verify: async (b, { oldFile, patchFile }) => b.verify(oldFile, patchFile),
  'patch+verify': async (b, { oldFile, patchFile }) => withTemp(async (dir) => {
    await b.patch(oldFile, path.join(dir, 'new'), patchFile);
  }),
};

async function withTemp(body) {
  const dir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'bzdelta-bench-'));
  try {
    return await body(dir);
  } finally {
    await fs.promises.rm(dir, { recursive: true, force: true });
  }
}

async function child([way, oldFile, newFile, patchFile]) {
  const b = require(root);
  const inputs = {
    oldFile,
    patchFile,
    old: fs.readFileSync(oldFile),
    neu: way.startsWith('diff') ? fs.readFileSync(newFile) : null,
    patch: fs.readFileSync(patchFile),
  };
  const started = process.hrtime.bigint();
  await ways[way](b, inputs);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  console.log(JSON.stringify({ ms, peakMiB: process.resourceUsage().maxRSS / 1024 }));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function main([oldFile, newFile, runs = '3', only]) {
  if (!oldFile || !newFile) {
    console.error('usage: node bench/memory_calls.js OLD NEW [RUNS] [WAYS]');
    process.exit(2);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-bench-pair-'));
  try {
    const patchFile = path.join(dir, 'patch');
    require(root).diffSync(oldFile, newFile, patchFile, { checksum: true });
    const names = only ? only.split(',') : Object.keys(ways);
    console.log(`${path.basename(oldFile)} -> ${path.basename(newFile)}: ` +
      `${fs.statSync(oldFile).size} old, ${fs.statSync(newFile).size} new, ` +
      `${fs.statSync(patchFile).size} patch; median of ${runs}`);
    for (const way of names) {
      const results = [];
      for (let i = 0; i < Number(runs); i++) {
        const out = execFileSync(process.execPath, [__filename, '--child', way, oldFile, newFile,
          patchFile], { encoding: 'utf8' });
        results.push(JSON.parse(out));
      }
      const ms = median(results.map((r) => r.ms));
      const peak = median(results.map((r) => r.peakMiB));
      console.log(`  ${way.padEnd(13)} ${ms.toFixed(0).padStart(7)} ms ` +
        `${peak.toFixed(0).padStart(6)} MiB peak`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') {
  child(process.argv.slice(3)).catch((error) => { console.error(error); process.exit(1); });
} else {
  main(process.argv.slice(2));
}
