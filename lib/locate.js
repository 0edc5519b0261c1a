'use strict';
// Where the build puts the module. One place, shared by index.js,
// bin/bzdelta.js, the build and test scripts: the CMake build directory is `build/` in the package, or
// the directory named by BZDELTA_BUILD_DIR. The module and the command-line
// tool land in its Release/ folder, where node-gyp-build looks for a module
// built from source; prebuilt ones live in prebuilds/<platform>-<arch>/.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function buildDir() {
  const dir = process.env.BZDELTA_BUILD_DIR;
  return dir ? path.resolve(dir) : path.join(root, 'build');
}

function modulePath() {
  return path.join(buildDir(), 'Release', 'bzdelta.node');
}

function prebuiltDir() {
  return path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
}

// The command-line tool: built from source when there is such a build,
// else the prebuilt one; null when neither exists.
function cliPath() {
  const name = process.platform === 'win32' ? 'bzdelta.exe' : 'bzdelta';
  const candidates = [path.join(buildDir(), 'Release', name)];
  if (!process.env.BZDELTA_BUILD_DIR) candidates.push(path.join(prebuiltDir(), name));
  return candidates.find((file) => fs.existsSync(file)) ?? null;
}

module.exports = { root, buildDir, modulePath, prebuiltDir, cliPath };
