#!/usr/bin/env node
'use strict';
// How a patch's progress moves: applies PATCH to OLD with onProgress and
// prints, for each tenth of the run's wall time, the last report seen by
// then (time, done, total), so that a count that jumps from 0 to the end
// shows as such.
//
//   node bench/patch_progress.js OLD PATCH [OUT] [--atomic]
//
// BZDELTA_BUILD_DIR picks the build, as for the tests.
const path = require('node:path');
const os = require('node:os');
const binding = require('..');

const args = process.argv.slice(2);
const atomic = args.includes('--atomic');
const [oldPath, patchPath, outPath = path.join(os.tmpdir(), `bzdelta-progress-${process.pid}`)] =
  args.filter((a) => a !== '--atomic');
if (!oldPath || !patchPath) {
  console.error('usage: node bench/patch_progress.js OLD PATCH [OUT] [--atomic]');
  process.exit(2);
}

const reports = [];
const start = process.hrtime.bigint();
const seconds = () => Number(process.hrtime.bigint() - start) / 1e9;
binding.patch(oldPath, outPath, patchPath, {
  atomic,
  onProgress: ({ done, total }) => reports.push({ t: seconds(), done, total }),
}).then(() => {
  const end = seconds();
  console.log(`patch took ${end.toFixed(2)} s, ${reports.length} reports`);
  for (let tenth = 1; tenth <= 10; tenth++) {
    const by = (end * tenth) / 10;
    const seen = reports.filter((r) => r.t <= by).pop();
    const share = seen && seen.total > 0 ? `${((100 * seen.done) / seen.total).toFixed(0)}%` : '-';
    console.log(`  by ${by.toFixed(2)} s: ${seen ? `done ${seen.done} of ${seen.total} (${share}) at ${seen.t.toFixed(2)} s` : 'no report'}`);
  }
  if (!process.argv.includes(outPath)) require('node:fs').rmSync(outPath, { force: true });
}, (error) => {
  console.error(error);
  process.exit(1);
});
