#!/usr/bin/env node
'use strict';
// How soon a cancelled diff returns: starts `diff(OLD, NEW, ...)` once per
// moment given, aborts its signal that many milliseconds after the start,
// and prints one JSON line per run with the time from abort() to the
// rejection and the last progress report seen (the phase it was in). With
// --terminate, runs the diff in a Worker and times terminate() to 'exit'
// instead.
//
//   node bench/cancel_latency.js OLD NEW [--threads N] [--terminate] MS[,MS...]
//
// The patch goes to a temporary folder, removed at the end. Make a pair
// with e.g. bench/make_synthetic.py, or from random bytes with edits.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');

const args = process.argv.slice(2);
const take = (flag) => {
  const i = args.indexOf(flag);
  if (i < 0) return undefined;
  return args.splice(i, flag === '--terminate' ? 1 : 2)[1] ?? true;
};
const threads = take('--threads');
const terminate = take('--terminate') !== undefined;
const [oldFile, newFile, moments] = args;
if (!oldFile || !newFile || !moments) {
  console.error('usage: cancel_latency.js OLD NEW [--threads N] [--terminate] MS[,MS...]');
  process.exit(2);
}
const root = path.resolve(__dirname, '..');
const bzdelta = require(root);
const options = threads === undefined ? {} : { threads: Number(threads) };
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-cancel-'));
const patchFile = path.join(dir, 'patch');

async function aborted(at) {
  const controller = new AbortController();
  let phase = '';
  const call = bzdelta.diff(oldFile, newFile, patchFile, {
    ...options, signal: controller.signal, onProgress: (p) => { phase = `${p.phase} ${p.done}/${p.total}`; },
  });
  let abortedAt = null;
  const timer = setTimeout(() => { abortedAt = performance.now(); controller.abort(); }, at);
  const outcome = await call.then(() => 'finished', (error) => error.name);
  clearTimeout(timer);
  const ms = abortedAt === null ? null : +(performance.now() - abortedAt).toFixed(1);
  return { abortAtMs: at, outcome, abortToReturnMs: ms, phase };
}

async function terminated(at) {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const bzdelta = require(workerData.root);
    const { oldFile, newFile, patchFile, options } = workerData;
    bzdelta.diff(oldFile, newFile, patchFile, options).then(() => parentPort.postMessage('finished'));
    parentPort.postMessage('started');
  `, { eval: true, env: process.env, workerData: { root, oldFile, newFile, patchFile, options } });
  await new Promise((resolve) => worker.once('message', resolve));
  let finished = false;
  worker.on('message', (m) => { if (m === 'finished') finished = true; });
  await new Promise((resolve) => setTimeout(resolve, at));
  const start = performance.now();
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  await worker.terminate();
  await exited;
  return { terminateAtMs: at, finishedBefore: finished,
    terminateToExitMs: +(performance.now() - start).toFixed(1) };
}

(async () => {
  try {
    for (const at of moments.split(',').map(Number)) {
      console.log(JSON.stringify({ threads: options.threads ?? 'default',
        ...(terminate ? await terminated(at) : await aborted(at)) }));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})();
