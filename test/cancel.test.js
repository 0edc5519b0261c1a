'use strict';
// Cancellation through an AbortSignal, and of the tasks in flight when their
// thread goes away.
const assert = require('node:assert/strict');
const { getEventListeners } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const binding = require('..');
const { tempDir, writeLargePair } = require('./support');

// The state of a folder: every name with its size, inode and contents' sum.
function snapshot(dir) {
  return fs.readdirSync(dir).sort().map((name) => {
    const file = path.join(dir, name);
    const { size, ino } = fs.statSync(file);
    return [name, size, ino, fs.readFileSync(file).toString('base64').slice(0, 64)];
  });
}

// Lets queued progress calls and listeners run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 120));

test('an aborted call rejects with an AbortError and changes no file', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir);
  binding.diffSync(files.old, files.new, files.patch);
  const patchBytes = fs.readFileSync(files.patch);
  const existing = path.join(dir, 'existing-output');

  const run = {
    diff: (signal, onProgress, output) =>
      binding.diff(files.old, files.new, output, { signal, onProgress, threads: 1 }),
    patch: (signal, onProgress, output) =>
      binding.patch(files.old, output, files.patch, { signal, onProgress, threads: 1 }),
  };
  // [when, function, phase whose first report aborts it (null: aborted before the call)]
  const cases = [
    ['before the start', 'diff', null],
    ['before the start', 'patch', null],
    ['while indexing', 'diff', 'indexing'],
    ['while scanning', 'diff', 'scanning'],
    ['while applying', 'patch', 'applying'],
  ];
  for (const [when, name, phase] of cases) {
    for (const output of [existing, path.join(dir, 'missing-output')]) {
      const label = `${name} ${when}, ${path.basename(output)}`;
      fs.rmSync(output, { force: true });
      if (output === existing) fs.writeFileSync(output, 'contents before the call');
      const before = snapshot(dir);
      const reason = new Error(`stop: ${label}`);
      const controller = new AbortController();
      if (phase === null) controller.abort(reason);
      const seen = [];
      let settlements = 0;
      let lateReports = 0;
      const outcome = await run[name](controller.signal, (progress) => {
        if (settlements > 0) lateReports++;
        seen.push(progress.phase);
        if (progress.phase === phase) controller.abort(reason);
      }, output).then(() => { settlements++; return 'resolved'; },
        (error) => { settlements++; return error; });
      await settle();
      assert.ok(outcome instanceof Error, `${label}: ${outcome} (phases seen: ${seen})`);
      assert.equal(outcome.name, 'AbortError', label);
      assert.equal(outcome.code, 'ABORT_ERR', label);
      assert.equal(outcome.message, 'The operation was aborted', label);
      assert.equal(outcome.cause, reason, label);
      assert.equal(settlements, 1, label);
      assert.equal(lateReports, 0, label);
      if (phase !== null) assert.ok(seen.includes(phase), label);
      assert.deepEqual(snapshot(dir), before, label);
      assert.equal(getEventListeners(controller.signal, 'abort').length, 0, label);
    }
  }
  assert.deepEqual(fs.readFileSync(files.patch), patchBytes);
});

test('an abort after the end changes nothing, and the listener is gone', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir, 1 << 20, 1 << 18);
  for (const [name, start, output, expected] of [
    ['diff', (o) => binding.diff(files.old, files.new, files.patch, o), files.patch, null],
    ['patch', (o) => binding.patch(files.old, files.rebuilt, files.patch, o), files.rebuilt,
      files.newBytes],
  ]) {
    const controller = new AbortController();
    let settlements = 0;
    await start({ signal: controller.signal }).then(() => settlements++);
    const written = fs.readFileSync(output);
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0, name);
    controller.abort();
    await settle();
    assert.equal(settlements, 1, name);
    assert.deepEqual(fs.readFileSync(output), written, name);
    if (expected) assert.deepEqual(written, expected, name);
  }
});

test('terminating a worker cancels its diff in flight', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir);
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const binding = require(workerData.root);
    const { old, new: neu, patch } = workerData.files;
    let told = false;
    binding.diff(old, neu, patch, { threads: 1, onProgress: () => {
      if (!told) parentPort.postMessage('working');
      told = true;
    } }).then(() => parentPort.postMessage('finished'));
  `;
  const worker = new Worker(source, {
    eval: true,
    env: process.env,
    workerData: { root: path.resolve(__dirname, '..'), files },
  });
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(message, 'working');
  const start = process.hrtime.bigint();
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  await worker.terminate();
  await exited;
  t.diagnostic(`terminate to exit: ${Number(process.hrtime.bigint() - start) / 1e6} ms`);
  // Cancelled, not run to its end: the patch file (written through a
  // temporary file, since the call reports progress) never appeared, and
  // the temporary file was removed.
  await settle();
  assert.deepEqual(fs.readdirSync(dir).sort(), ['large-new.bin', 'large-old.bin']);
});
