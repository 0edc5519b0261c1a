'use strict';
// A diff and patch round trip through the bzdelta package installed in the
// current folder's project: old.bin and new.bin there are diffed and
// patched, synchronously and asynchronously, and each rebuilt file must
// equal new.bin.
//
//   node round_trip.js [PREBUILT]
//
// With PREBUILT (win32-x64/bzdelta.napi.node, ...), the module loaded must
// be that file of the package's prebuilds/. Exits non-zero on any
// difference.
const fs = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');

const [prebuilt] = process.argv.slice(2);
// require() as a file of the project would have it (this file's own would
// find this repository's package by its name).
const projectRequire = createRequire(path.join(process.cwd(), 'round_trip.js'));
const installed = projectRequire.resolve('bzdelta');
if (!installed.startsWith(path.join(process.cwd(), 'node_modules') + path.sep)) {
  throw new Error(`bzdelta is not the project's own: ${installed}`);
}
const b = projectRequire('bzdelta');
if (prebuilt) {
  const load = projectRequire('node-gyp-build');
  const file = load.resolve(path.dirname(installed));
  if (!file.replace(/\\/g, '/').endsWith(`/prebuilds/${prebuilt}`)) throw new Error(file);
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
