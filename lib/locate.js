'use strict';
// Where the package finds its native module and command-line tool. One
// place, shared by index.js, bin/bzdelta.js, the build and test scripts:
//
//   - the platform package, bzdelta-<platform>-<arch> (bzdelta-linux-x64,
//     ...), which npm installs beside this package through its
//     optionalDependencies when the package's os, cpu and libc fit: its
//     bzdelta.node and bzdelta (bzdelta.exe on Windows) at its top;
//   - the CMake build directory, `build/` in the package or the directory
//     named by BZDELTA_BUILD_DIR: the module and the tool land in its
//     Release/ folder, where node-gyp-build looks for a module built from
//     source;
//   - prebuilt files in prebuilds/<platform>-<arch>/ (a checkout where
//     scripts/prebuild.js has run).
//
// BZDELTA_BUILD_DIR set: that build alone (the test scripts use it).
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

function toolName(platform = process.platform) {
  return platform === 'win32' ? 'bzdelta.exe' : 'bzdelta';
}

// The files of a platform package, at its top.
const kPlatformModule = 'bzdelta.node';

function platformPackageName(platform = process.platform, arch = process.arch) {
  return `bzdelta-${platform}-${arch}`;
}

// The platform package for this system, as require() finds it from this
// package, when it is installed and of this package's version (a stray one
// of another version is not used): { name, dir, module, tool }, else null.
// Always null with BZDELTA_BUILD_DIR set.
function platformPackage() {
  if (process.env.BZDELTA_BUILD_DIR) return null;
  const name = platformPackageName();
  let manifest;
  try {
    manifest = require.resolve(`${name}/package.json`, { paths: [root] });
  } catch {
    return null;
  }
  const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).version;
  if (read(manifest) !== read(path.join(root, 'package.json'))) return null;
  const dir = path.dirname(manifest);
  return { name, dir, module: path.join(dir, kPlatformModule), tool: path.join(dir, toolName()) };
}

// The command-line tool: the platform package's (it needs nothing but the
// system's own libraries, so it runs wherever npm installed it), else one
// built from source, else the prebuilt one; null when there is none.
function cliPath() {
  const candidates = [platformPackage()?.tool, path.join(buildDir(), 'Release', toolName())];
  if (!process.env.BZDELTA_BUILD_DIR) candidates.push(path.join(prebuiltDir(), toolName()));
  return candidates.find((file) => file && fs.existsSync(file)) ?? null;
}

module.exports = {
  root, buildDir, modulePath, prebuiltDir, toolName, kPlatformModule, platformPackageName,
  platformPackage, cliPath,
};
