'use strict';
// Loads the native module. Its exports are, in order: diffSync, patchSync,
// diff, patch, DiffTask, PatchTask. See index.d.ts and docs/api.md.
//
// node-gyp-build picks the module: one built from source (build/Release,
// what `npm install` builds when no prebuilt one loads), else the prebuilt
// one for this platform (prebuilds/<platform>-<arch>/bzdelta.napi.glibc.node, on Windows
// bzdelta.napi.node).
// BZDELTA_BUILD_DIR names another build directory to load from instead
// (the test scripts use it).
const load = require('node-gyp-build');
const { root, modulePath } = require('./lib/locate');

function find() {
  if (process.env.BZDELTA_BUILD_DIR) return modulePath();
  try {
    return load.resolve(root);
  } catch (error) {
    throw new Error('bzdelta: no native module was built or prebuilt for ' +
      `${process.platform}-${process.arch}; build it with \`npm rebuild bzdelta\` ` +
      '(or `node scripts/build.js`)', { cause: error });
  }
}

const file = find();
try {
  module.exports = require(file);
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
  throw new Error(`bzdelta: ${file} is missing; build it with \`npm install\` ` +
    '(or `node scripts/build.js`)', { cause: error });
}

// The in-memory calls and verify beside the module's own six (lib/memory.js).
module.exports = require('./lib/memory')(module.exports);
