'use strict';
// Where the build puts the module. One place, shared by index.js, the build
// and test scripts: the CMake build directory is `build/` in the package, or
// the directory named by BZDELTA_BUILD_DIR.
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function buildDir() {
  const dir = process.env.BZDELTA_BUILD_DIR;
  return dir ? path.resolve(dir) : path.join(root, 'build');
}

function modulePath() {
  return path.join(buildDir(), 'src', 'binding', 'bzdelta.node');
}

module.exports = { root, buildDir, modulePath };
