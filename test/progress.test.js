'use strict';
// onProgress: what it is told, when, on which thread, and what a throw does.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const binding = require('..');
const { tempDir, writeLargePair } = require('./support');

const PHASES = { diff: ['indexing', 'scanning'], patch: ['applying'] };

// Checks one call's reports: known phases in order, `done` never going back
// within a phase under a fixed total, the last one at its phase's total.
// A patch without a checksum trailer does not know its new file's size
// before the end: its reports count towards 0 but the last, which tells
// the size (`final`).
function checkReports(reports, name, totals, final) {
  assert.ok(reports.length > 0, `${name}: no report`);
  const order = PHASES[name];
  let last = null;
  for (const [i, report] of reports.entries()) {
    assert.deepEqual(Object.keys(report), ['phase', 'done', 'total'], name);
    assert.ok(order.includes(report.phase), `${name}: phase ${report.phase}`);
    const total = final !== undefined && i === reports.length - 1 ? final : totals[report.phase];
    assert.equal(report.total, total, `${name}: total of ${report.phase}`);
    assert.ok(report.done >= 0 && (report.done <= report.total || report.total === 0),
      `${name}: ${JSON.stringify(report)}`);
    if (last && last.phase === report.phase) {
      assert.ok(report.done >= last.done, `${name}: went back, ${JSON.stringify([last, report])}`);
    } else if (last) {
      assert.ok(order.indexOf(report.phase) > order.indexOf(last.phase), `${name}: phase order`);
    }
    last = report;
  }
  assert.equal(last.phase, order[order.length - 1], name);
  assert.equal(last.done, last.total, `${name}: ends at the total`);
}

test('reports are ordered, never go back, end at the total, and come only while the call runs',
  async (t) => {
    const dir = tempDir(t);
    const files = writeLargePair(dir, 3 << 20, 1 << 20);
    binding.diffSync(files.old, files.new, files.patch);
    const checked = path.join(dir, 'checked.patch');
    binding.diffSync(files.old, files.new, checked, { checksum: true });
    const cases = [
      ['diff', (o) => binding.diff(files.old, files.new, path.join(dir, 'again.patch'), o),
        { indexing: 100, scanning: files.newBytes.length }],
      // The new file's bytes rebuilt, of the size the trailer gives.
      ['patch', (o) => binding.patch(files.old, files.rebuilt, checked, o),
        { applying: files.newBytes.length }],
      ['patch', (o) => binding.patch(files.old, files.rebuilt, files.patch, o),
        { applying: 0 }, files.newBytes.length],
    ];
    for (const [name, start, totals, final] of cases) {
      for (const threads of [1, undefined]) {
        const reports = [];
        let returned = false;
        let settled = false;
        let late = 0;
        const call = start({ threads, onProgress: (report) => {
          // Never from inside the call that started the work.
          assert.ok(returned, `${name}: called synchronously`);
          if (settled) late++;
          reports.push(report);
        } });
        returned = true;
        await call;
        settled = true;
        await new Promise((resolve) => setTimeout(resolve, 120));
        checkReports(reports, name, totals, final);
        assert.equal(late, 0, `${name}: a report after the Promise settled`);
      }
    }
    assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes);
  });

test('reports arrive on the thread that made the call', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir, 2 << 20, 1 << 19);
  const source = `
    const { parentPort, workerData, threadId } = require('node:worker_threads');
    const binding = require(workerData.root);
    const { old, new: neu, patch } = workerData.files;
    const threads = [];
    binding.diff(old, neu, patch, { onProgress: () => threads.push(threadId) })
      .then(() => parentPort.postMessage({ threadId, threads }));
  `;
  const worker = new Worker(source, {
    eval: true,
    env: process.env,
    workerData: { root: path.resolve(__dirname, '..'), files },
  });
  const { threadId, threads } = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.notEqual(threadId, 0);
  assert.ok(threads.length > 0);
  assert.deepEqual(new Set(threads), new Set([threadId]));
});

test('a throwing callback cancels the work and rejects with what it threw', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir, 2 << 20, 1 << 19);
  binding.diffSync(files.old, files.new, files.patch);
  const output = path.join(dir, 'output');
  const thrownValues = [new TypeError('from the callback'), 'a string', { plain: true }, undefined];
  // [function, start, its last phase, what the output holds once complete]
  const cases = [
    ['diff', (o) => binding.diff(files.old, files.new, output, o), 'scanning',
      fs.readFileSync(files.patch)],
    ['patch', (o) => binding.patch(files.old, output, files.patch, o), 'applying', files.newBytes],
  ];
  for (const [name, start, lastPhase, complete] of cases) {
    for (const thrown of thrownValues) {
      fs.writeFileSync(output, 'contents before the call');
      let calls = 0;
      let report;
      const outcome = await start({ threads: 1, onProgress: (progress) => {
        calls++;
        report = progress;
        throw thrown;
      } }).then(() => 'resolved', (error) => ({ error }));
      assert.equal(calls, 1, `${name}: called again after it threw`);
      // A throw while the work runs cancels it: the output is as it was.
      // One that comes when the work has ended (the last report of a short
      // call) finds the output complete, and the call has succeeded; never
      // is the output part-written.
      const before = Buffer.from('contents before the call');
      const got = fs.readFileSync(output);
      const label = `${name}: ${JSON.stringify(report)}, ${String(thrown)}`;
      if (outcome === 'resolved') {
        assert.deepEqual(got, complete, label);
      } else {
        assert.equal(outcome.error, thrown, label);
        assert.deepEqual(got, before, label);
      }
      assert.deepEqual(fs.readdirSync(dir).sort(),
        ['large-new.bin', 'large-old.bin', 'large.patch', 'output'], name);
    }
  }
});

test('a throw with the last report, once the output is in place, resolves the call', async (t) => {
  const dir = tempDir(t);
  // Small enough that the work ends before the first timed report: the
  // last report then comes after the output has been written.
  const files = writeLargePair(dir, 64 << 10, 16 << 10);
  binding.diffSync(files.old, files.new, files.patch);
  const output = path.join(dir, 'output');
  const before = Buffer.from('contents before the call');
  const complete = { diff: fs.readFileSync(files.patch), patch: files.newBytes };
  const cases = [
    ['diff', (o) => binding.diff(files.old, files.new, output, o), 'scanning'],
    ['patch', (o) => binding.patch(files.old, output, files.patch, o), 'applying'],
    ['diffSync', (o) => binding.diffSync(files.old, files.new, output, o), null],
    ['patchSync', (o) => binding.patchSync(files.old, output, files.patch, o), null],
  ];
  let lateThrows = 0;
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));
  for (const [name, start, lastPhase] of cases) {
    for (const thrown of [new TypeError('thrown at the end'), 'a string', { plain: true }]) {
      fs.writeFileSync(output, before);
      warnings.length = 0;
      let last = null;
      // The synchronous functions never call it.
      const onProgress = (report) => {
        assert.ok(lastPhase, `${name}: called`);
        last = report;
        if (report.phase === lastPhase && report.done === report.total) throw thrown;
      };
      const outcome = await Promise.resolve()
        .then(() => start({ onProgress }))
        .then(() => 'resolved', (error) => ({ error }));
      await new Promise((resolve) => setImmediate(resolve));
      const got = fs.readFileSync(output);
      const label = `${name}: ${JSON.stringify(last)}, ${String(thrown)}`;
      if (got.equals(before)) {
        // The last report came while the work was still running, and
        // cancelled it: what a throw before the output is in place does.
        assert.ok(lastPhase && outcome.error === thrown, label);
        continue;
      }
      assert.deepEqual(got, complete[name.replace('Sync', '')], label);
      assert.equal(outcome, 'resolved', `${label}: the output is complete, yet the call failed`);
      if (!lastPhase) continue;
      lateThrows++;
      // The value thrown is not lost: a process warning carries it.
      assert.equal(warnings.length, 1, label);
      assert.match(warnings[0].message, /^onProgress threw after the output was complete/, label);
      assert.equal(warnings[0].cause, thrown, label);
    }
  }
  assert.ok(lateThrows > 0, 'no throw came after the output was in place');
  assert.deepEqual(fs.readdirSync(dir).sort(),
    ['large-new.bin', 'large-old.bin', 'large.patch', 'output']);
});
