'use strict';
// A diff and patch round trip through the bzdelta package installed in the
// current folder's project: old.bin and new.bin there are diffed and
// patched, synchronously and asynchronously, and each rebuilt file must
// equal new.bin.
//
//   node round_trip.js [MODULE]
//
// With MODULE (bzdelta-win32-x64/bzdelta.node, ...), the native module
// loaded must be that file of the project's node_modules/. Exits non-zero
// on any difference.
const fs = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');

const [expected] = process.argv.slice(2);
// require() as a file of the project would have it (this file's own would
// find this repository's package by its name).
const projectRequire = createRequire(path.join(process.cwd(), 'round_trip.js'));
const installed = projectRequire.resolve('bzdelta');
if (!installed.startsWith(path.join(process.cwd(), 'node_modules') + path.sep)) {
  throw new Error(`bzdelta is not the project's own: ${installed}`);
}
const b = projectRequire('bzdelta');
if (expected) {
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'))
    .map((file) => file.replace(/\\/g, '/'));
  if (loaded.length !== 1 || !loaded[0].endsWith(`/node_modules/${expected}`)) {
    throw new Error(`loaded ${loaded.join(', ') || 'no native module'}, not ${expected}`);
  }
}

b.diffSync('old.bin', 'new.bin', 'sync.patch');
b.patchSync('old.bin', 'sync.out', 'sync.patch');
if (!fs.readFileSync('sync.out').equals(fs.readFileSync('new.bin'))) throw new Error('sync');
(async () => {
  await b.diff('old.bin', 'new.bin', 'async.patch');
  await b.patch('old.bin', 'async.out', 'async.patch');
  if (!fs.readFileSync('async.out').equals(fs.readFileSync('new.bin'))) throw new Error('async');
  console.log('the installed module round-trips');
})().catch((e) => { console.error(e); process.exit(1); });
