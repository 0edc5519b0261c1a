'use strict';
// Loads the native module, whose own exports are, in order: diffSync,
// patchSync, diff, patch, DiffTask, PatchTask; the package adds the
// in-memory calls and verify after them (lib/memory.js). See index.d.ts and
// docs/api.md.
//
// The module is the platform package's (bzdelta-linux-x64, ...: see
// lib/locate.js) when it is installed and loads here; else node-gyp-build
// picks one: built from source (build/Release, what `npm install` builds
// when no other module loads), else the prebuilt one for this platform
// (prebuilds/<platform>-<arch>/bzdelta.napi.glibc.node, on Windows
// bzdelta.napi.node).
// BZDELTA_BUILD_DIR names another build directory to load from instead
// (the test scripts use it).
const path = require('node:path');
const load = require('node-gyp-build');
const { root, modulePath, platformPackage } = require('./lib/locate');

// The platform package's module, or the reason it is not used (null when
// there is no such package).
function fromPlatformPackage() {
  const pkg = platformPackage();
  if (!pkg) return { reason: null };
  try {
    return { binding: require(pkg.module) };
  } catch (error) {
    return { reason: `${pkg.name}/${path.basename(pkg.module)} does not load: ` +
      String(error.message).split(/\r?\n/)[0] };
  }
}

function find(reason) {
  if (process.env.BZDELTA_BUILD_DIR) return modulePath();
  try {
    return load.resolve(root);
  } catch (error) {
    throw new Error(`bzdelta: ${reason ? `${reason}, and n` : 'n'}o native module was built or ` +
      `prebuilt for ${process.platform}-${process.arch}; build it with \`npm rebuild bzdelta\` ` +
      '(or `node scripts/build.js`)', { cause: error });
  }
}

function fallback(reason) {
  const file = find(reason);
  try {
    return require(file);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw new Error(`bzdelta: ${file} is missing; build it with \`npm install\` ` +
      '(or `node scripts/build.js`)', { cause: error });
  }
}

const platform = fromPlatformPackage();
// The in-memory calls and verify beside the module's own six (lib/memory.js).
module.exports = require('./lib/memory')(platform.binding ?? fallback(platform.reason));
