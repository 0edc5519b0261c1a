#!/usr/bin/env node
'use strict';
// Workers that use the module and then end, again and again, each in a
// fresh node process: the module's last environment goes away while the
// engine's threads live on, which must never bring the process down.
//
//   node worker_exit.js MODULE [RUNS]
//
// MODULE is what require() is given (a package name or a .node path). RUNS
// (default 400) are spread over four scenarios: a synchronous and an
// asynchronous diff and patch, each either left to end normally or ended
// by terminate() while its call is still in flight. Prints one line per
// scenario and exits non-zero if any run ended other than cleanly.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [moduleName = 'bzdelta', runsArg = '400'] = process.argv.slice(2);
const runs = Number(runsArg);

// One run: a Worker loads the module, makes a patch and applies it, and
// ends; the main thread outlives it a little, as an app would.
const child = `
  const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
  if (isMainThread) {
    const [mod, dir, mode, end] = process.argv.slice(2);
    const w = new Worker(__filename, { workerData: { mod, dir, mode } });
    w.on('message', () => { if (end === 'terminate') w.terminate(); });
    w.on('error', (e) => { console.error(e); process.exitCode = 3; });
    w.on('exit', () => setTimeout(() => {}, 100));
  } else {
    const path = require('node:path');
    const { mod, dir, mode } = workerData;
    const b = require(mod);
    const f = (n) => path.join(dir, n);
    if (mode === 'sync') {
      b.diffSync(f('old'), f('new'), f('patch'));
      b.patchSync(f('old'), f('out'), f('patch'));
      parentPort.postMessage('done');
    } else {
      b.diff(f('old'), f('new'), f('patch')).then(() => b.patch(f('old'), f('out'), f('patch')));
      parentPort.postMessage('started');
    }
  }`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-worker-exit-'));
const script = path.join(work, 'run.js');
fs.writeFileSync(script, child);
const scenarios = [];
for (const mode of ['sync', 'async']) {
  for (const end of ['exit', 'terminate']) scenarios.push({ mode, end });
}

function runOne(index) {
  const { mode, end } = scenarios[index % scenarios.length];
  const dir = path.join(work, String(index));
  fs.mkdirSync(dir);
  // Big enough that the engine's pool does work, small enough for hundreds.
  fs.writeFileSync(path.join(dir, 'old'), 'a'.repeat(100000));
  fs.writeFileSync(path.join(dir, 'new'), 'b' + 'a'.repeat(100000));
  const resolved = moduleName.includes(path.sep) ? path.resolve(moduleName)
    : require.resolve(moduleName, { paths: [process.cwd()] });
  return new Promise((resolve) => {
    const p = spawn(process.execPath, [script, resolved, dir, mode, end],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('exit', (code, signal) => {
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ mode, end, code, signal, stderr });
    });
  });
}

(async () => {
  const results = [];
  let next = 0;
  const lanes = Math.max(2, Math.min(8, os.availableParallelism?.() ?? os.cpus().length));
  await Promise.all(Array.from({ length: lanes }, async () => {
    while (next < runs) results.push(await runOne(next++));
  }));
  fs.rmSync(work, { recursive: true, force: true });
  let bad = 0;
  for (const { mode, end } of scenarios) {
    const mine = results.filter((r) => r.mode === mode && r.end === end);
    const failed = mine.filter((r) => r.code !== 0 || r.signal !== null);
    bad += failed.length;
    const how = failed.map((r) => r.signal ?? `exit ${r.code}`);
    console.log(`${mode} diff and patch in a Worker, then ${end}: ` +
                `${mine.length - failed.length}/${mine.length} clean` +
                (failed.length ? ` (${[...new Set(how)].join(', ')})` : ''));
    if (failed.length && failed[0].stderr) console.log(failed[0].stderr.trim().slice(0, 2000));
  }
  process.exit(bad === 0 ? 0 : 1);
})();
