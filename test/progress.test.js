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
function checkReports(reports, name, totals) {
  assert.ok(reports.length > 0, `${name}: no report`);
  const order = PHASES[name];
  let last = null;
  for (const report of reports) {
    assert.deepEqual(Object.keys(report), ['phase', 'done', 'total'], name);
    assert.ok(order.includes(report.phase), `${name}: phase ${report.phase}`);
    assert.ok(report.done >= 0 && report.done <= report.total, `${name}: ${JSON.stringify(report)}`);
    assert.equal(report.total, totals[report.phase], `${name}: total of ${report.phase}`);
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
    const cases = [
      ['diff', (o) => binding.diff(files.old, files.new, path.join(dir, 'again.patch'), o),
        { indexing: 100, scanning: files.newBytes.length }],
      ['patch', (o) => binding.patch(files.old, files.rebuilt, files.patch, o),
        { applying: fs.statSync(files.patch).size }],
    ];
    for (const [name, start, totals] of cases) {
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
        checkReports(reports, name, totals);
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
      assert.equal(typeof outcome, 'object', `${name}: ${String(thrown)} did not reject`);
      assert.equal(outcome.error, thrown, name);
      assert.equal(calls, 1, `${name}: called again after it threw`);
      // A throw while the work runs cancels it: the output is as it was.
      // Only after the last report may the work have ended already, leaving
      // the output complete; never part-written.
      const before = Buffer.from('contents before the call');
      const got = fs.readFileSync(output);
      const label = `${name}: ${JSON.stringify(report)}`;
      if (report.phase === lastPhase && report.done === report.total) {
        assert.ok(got.equals(before) || got.equals(complete), label);
      } else {
        assert.deepEqual(got, before, label);
      }
      assert.deepEqual(fs.readdirSync(dir).sort(),
        ['large-new.bin', 'large-old.bin', 'large.patch', 'output'], name);
    }
  }
});
