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
const path = require('node:path');

const [prebuilt] = process.argv.slice(2);
const inProject = { paths: [process.cwd()] };
const b = require(require.resolve('bzdelta', inProject));
if (prebuilt) {
  const load = require(require.resolve('node-gyp-build', inProject));
  const file = load.resolve(path.dirname(require.resolve('bzdelta', inProject)));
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
