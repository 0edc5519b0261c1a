#!/usr/bin/env node
'use strict';
// Workers that use the module and then end, again and again, each in a
// fresh node process whose main thread never loads the module: the module's
// last environment goes away while the engine's threads live on, which must
// never bring the process down.
//
//   node worker_exit.js MODULE [RUNS [MID_PATCH_RUNS]]
//
// MODULE is what require() is given (a package name or a .node path). RUNS
// (default 400) are spread over four scenarios: a synchronous and an
// asynchronous diff and patch, each either left to end normally or ended
// by terminate() while its call is still in flight. MID_PATCH_RUNS (default
// 20) run a fifth: an atomic patch of a large pair (BZDELTA_WORKER_EXIT_MIB
// MiB of new file, default 96; made once and shared by the runs) ended by
// terminate() 30 ms after it started.
//
// In every run the main thread prints a line after a timer once the Worker
// has gone. A run is clean when that line is there and the process exited
// with 0 and no signal: node.exe under wine can exit 0 from a crash, so the
// line is what tells there. Prints one line per scenario and exits non-zero
// if any run was not clean.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [moduleName = 'bzdelta', runsArg = '400', midPatchArg = '20'] = process.argv.slice(2);
const runs = Number(runsArg);
const midPatchRuns = Number(midPatchArg);
const pairMiB = Number(process.env.BZDELTA_WORKER_EXIT_MIB || 96);
const kAlive = 'main thread alive after the Worker';
const kTerminateDelayMs = 30;
const kSpawnAttempts = 5;
let respawns = 0;

// One run: a Worker loads the module, makes a patch and applies it (or
// only applies one), and ends; the main thread outlives it a little, as an
// app would, and says so.
const child = `
  const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
  if (isMainThread) {
    const [mod, dir, out, mode, end] = process.argv.slice(2);
    const w = new Worker(__filename, { workerData: { mod, dir, out, mode } });
    w.on('message', () => {
      if (end === 'terminate') w.terminate();
      if (end === 'terminate-later') setTimeout(() => w.terminate(), ${kTerminateDelayMs});
    });
    w.on('error', (e) => { console.error(e); process.exitCode = 3; });
    w.on('exit', () => setTimeout(() => console.log(${JSON.stringify(kAlive)}), 100));
  } else {
    const path = require('node:path');
    const { mod, dir, out, mode } = workerData;
    const b = require(mod);
    const f = (n) => path.join(dir, n);
    if (mode === 'sync') {
      b.diffSync(f('old'), f('new'), f('patch'));
      b.patchSync(f('old'), f('out'), f('patch'));
      parentPort.postMessage('done');
    } else if (mode === 'async') {
      b.diff(f('old'), f('new'), f('patch')).then(() => b.patch(f('old'), f('out'), f('patch')));
      parentPort.postMessage('started');
    } else {
      b.patch(f('old'), path.join(out, 'out'), f('patch'), { atomic: true });
      parentPort.postMessage('started');
    }
  }`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-worker-exit-'));
const script = path.join(work, 'run.js');
fs.writeFileSync(script, child);
const resolved = /[\\/]/.test(moduleName) ? path.resolve(moduleName)
  : require.resolve(moduleName, { paths: [process.cwd()] });

const scenarios = [];
for (const mode of ['sync', 'async']) {
  for (const end of ['exit', 'terminate']) {
    scenarios.push({ mode, end, what: `${mode} diff and patch in a Worker, then ${end}` });
  }
}
const midPatch = {
  mode: 'atomic', end: 'terminate-later',
  what: `atomic patch of a ${pairMiB} MiB pair in a Worker, terminated ${kTerminateDelayMs} ms in`,
};

// The large pair, made once: a random MiB over and over as the old file,
// the same with a byte changed every 4093 as the new one. The patch is made
// from the old file's first MiB alone, which is all its entries refer to:
// as quick as a diff of 1 MiB, and a patch that fits the whole old file.
function makeLargePair() {
  const dir = path.join(work, 'large');
  fs.mkdirSync(dir);
  const seed = crypto.randomBytes(1 << 20);
  const old = Buffer.allocUnsafe(pairMiB * seed.length);
  for (let at = 0; at < old.length; at += seed.length) seed.copy(old, at);
  fs.writeFileSync(path.join(dir, 'old'), old);
  for (let at = 4093; at < old.length; at += 4093) old[at] ^= 0x5a;
  fs.writeFileSync(path.join(dir, 'new'), old);
  fs.writeFileSync(path.join(dir, 'seed'), seed);
  require(resolved).diffSync(path.join(dir, 'seed'), path.join(dir, 'new'),
                             path.join(dir, 'patch'));
  return dir;
}

function runOne(index, scenario, largeDir) {
  const dir = path.join(work, String(index));
  fs.mkdirSync(dir);
  const inputs = scenario === midPatch ? largeDir : dir;
  if (inputs === dir) {
    // Big enough that the engine's pool does work, small enough for hundreds.
    fs.writeFileSync(path.join(dir, 'old'), 'a'.repeat(100000));
    fs.writeFileSync(path.join(dir, 'new'), 'b' + 'a'.repeat(100000));
  }
  return new Promise((resolve) => {
    const start = (attempt) => {
      // Files, not pipes: node.exe under wine cannot write to a pipe.
      const stdout = fs.openSync(path.join(dir, 'stdout.txt'), 'w');
      const stderr = fs.openSync(path.join(dir, 'stderr.txt'), 'w');
      // 'error' and 'exit' may both come: only the first one counts.
      let settled = false;
      let p;
      try {
        p = spawn(process.execPath,
                  [script, resolved, inputs, dir, scenario.mode, scenario.end],
                  { stdio: ['ignore', stdout, stderr] });
      } catch (e) {
        p = null;
        notStarted(e);
      } finally {
        fs.closeSync(stdout);
        fs.closeSync(stderr);
      }
      // A process that never started says nothing about the module: wine's
      // CreateProcess fails now and then on a loaded machine (spawn UNKNOWN),
      // so it is started again a little later, a few times at most.
      function notStarted(e) {
        if (settled) return;
        settled = true;
        if (attempt < kSpawnAttempts) {
          ++respawns;
          setTimeout(() => start(attempt + 1), 200 * attempt);
        } else {
          resolve({ scenario, code: null, signal: null, alive: false, finished: false,
                    stderr: `not started after ${attempt} attempts: ${e.message}` });
        }
      }
      if (!p) return;
      p.on('error', notStarted);
      p.on('exit', (code, signal) => {
        if (settled) return;
        settled = true;
        const read = (n) => fs.readFileSync(path.join(dir, n), 'utf8');
        const result = {
          scenario, code, signal,
          alive: read('stdout.txt').includes(kAlive),
          stderr: read('stderr.txt'),
          // An atomic patch that was cancelled never creates its target.
          finished: scenario === midPatch && fs.existsSync(path.join(dir, 'out')),
        };
        fs.rmSync(dir, { recursive: true, force: true });
        resolve(result);
      });
    };
    start(1);
  });
}

(async () => {
  const jobs = [];
  for (let i = 0; i < runs; ++i) jobs.push(scenarios[i % scenarios.length]);
  // Spread among the others, so that they meet every load of the machine.
  for (let i = 0; i < midPatchRuns; ++i) {
    jobs.splice(Math.round(((i + 0.5) * jobs.length) / midPatchRuns), 0, midPatch);
  }
  const largeDir = midPatchRuns > 0 ? makeLargePair() : null;
  const results = [];
  let next = 0;
  const lanes = Math.max(2, Math.min(8, os.availableParallelism?.() ?? os.cpus().length));
  await Promise.all(Array.from({ length: lanes }, async () => {
    while (next < jobs.length) {
      const index = next++;
      results.push(await runOne(index, jobs[index], largeDir));
    }
  }));
  fs.rmSync(work, { recursive: true, force: true });
  let bad = 0;
  for (const scenario of [...scenarios, midPatch]) {
    const mine = results.filter((r) => r.scenario === scenario);
    if (mine.length === 0) continue;
    const failed = mine.filter((r) => !r.alive || r.code !== 0 || r.signal !== null);
    bad += failed.length;
    // Whether the main thread's line came tells a crash of the Worker's
    // teardown from one of the process's own exit.
    const how = failed.map((r) => (r.signal ?? (r.code !== 0 ? `exit ${r.code}` : 'exit 0')) +
      (r.alive ? ' after the main thread\'s line' : ' before the main thread\'s line'));
    const finished = mine.filter((r) => r.finished).length;
    console.log(`${scenario.what}: ${mine.length - failed.length}/${mine.length} clean` +
                (failed.length ? ` (${[...new Set(how)].join(', ')})` : '') +
                (finished ? ` (${finished} patched to the end before the terminate)` : ''));
    const shown = failed.find((r) => r.stderr.trim());
    if (shown) console.log(shown.stderr.trim().slice(0, 2000));
  }
  if (respawns) console.log(`${respawns} runs were started again: their process had not started`);
  process.exit(bad === 0 ? 0 : 1);
})();
