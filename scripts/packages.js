#!/usr/bin/env node
'use strict';
// Makes the tarballs that npm publishes: one small package per prebuilt
// target, and the main package, which names them all as optional
// dependencies of its own version. npm installs the one whose os, cpu and
// libc fit the user's system and skips the others; the main package holds
// no binary and builds from source when none fits (lib/locate.js, index.js).
//
//   node scripts/packages.js [--out DIR] [--target NAME]...
//
//   DIR/bzdelta-linux-x64-<version>.tgz    bzdelta.node and bzdelta: the
//                                          files of prebuilds/linux-x64/,
//                                          os linux, cpu x64, libc glibc
//   DIR/bzdelta-linux-arm64-<version>.tgz  the same for linux-arm64
//   DIR/bzdelta-win32-x64-<version>.tgz    bzdelta.node and bzdelta.exe,
//                                          os win32, cpu x64
//   DIR/bzdelta-<version>.tgz              `npm pack` of this folder, with
//                                          optionalDependencies added
//
// A platform package is made for each target named (default: every one of
// scripts/prebuild.js's table), from its prebuilds/ files, which are built
// first when they are missing or older than their sources (prebuild.js
// --pack). DIR defaults to build-packages. The tarballs' paths are printed,
// one a line; publish each with `npm publish FILE`, the platform packages
// first. The repository's own package.json names no platform package: a
// clone's `npm install` would fetch published binaries and load them
// instead of its own build.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, toolName, kPlatformModule, platformPackageName } = require('../lib/locate');
const { prebuild, kTargets } = require('./prebuild');

const pkg = () => JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));

// The fields of the main package that a platform package repeats.
const kShared = ['version', 'license', 'engines', 'repository', 'homepage', 'bugs'];

// The package.json of target NAME's package.
function platformManifest(name, main = pkg()) {
  const target = kTargets[name];
  const manifest = {
    name: platformPackageName(target.platform, target.arch),
    description: `The ${name} native module and command-line tool of bzdelta, ` +
      'installed by bzdelta as an optional dependency',
  };
  for (const key of kShared) if (main[key] !== undefined) manifest[key] = main[key];
  Object.assign(manifest, {
    os: [target.platform],
    cpu: [target.arch],
    ...(target.glibc ? { libc: ['glibc'] } : {}),
    files: [kPlatformModule, toolName(target.platform)],
  });
  return manifest;
}

// The main package's package.json as published: every platform package,
// at its own version, as an optional dependency.
function mainManifest(main = pkg()) {
  const optionalDependencies = {};
  for (const name of Object.keys(kTargets)) {
    const target = kTargets[name];
    optionalDependencies[platformPackageName(target.platform, target.arch)] = main.version;
  }
  return { ...main, optionalDependencies };
}

function options(argv) {
  const result = { out: path.join(root, 'build-packages'), targets: [] };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--out' && argv[i + 1]) result.out = path.resolve(argv[++i]);
    else if (argv[i] === '--target' && argv[i + 1]) result.targets.push(argv[++i]);
    else throw new Error(`unknown argument '${argv[i]}' (--out DIR, --target NAME)`);
  }
  for (const name of result.targets) {
    if (!kTargets[name]) throw new Error(`unknown target '${name}' (${Object.keys(kTargets).join(', ')})`);
  }
  if (!result.targets.length) result.targets = Object.keys(kTargets);
  return result;
}

// `npm pack` of DIR into OUT, scripts not run; returns the tarball's path.
function pack(dir, out) {
  const result = spawnSync('npm', ['pack', '--silent', '--ignore-scripts', '--pack-destination', out],
    { cwd: dir, encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(`npm pack in ${dir} failed: ${result.error?.message ?? result.stderr}`);
  }
  return path.join(out, result.stdout.trim().split('\n').pop());
}

function writeJson(file, value) {
  fs.writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);
}

function platformPackage(name, staging, out) {
  const target = kTargets[name];
  const manifest = platformManifest(name);
  const dir = path.join(staging, manifest.name);
  fs.mkdirSync(dir, { recursive: true });
  const from = path.join(root, 'prebuilds', name);
  fs.copyFileSync(path.join(from, target.module), path.join(dir, kPlatformModule));
  fs.copyFileSync(path.join(from, target.tool), path.join(dir, toolName(target.platform)));
  fs.chmodSync(path.join(dir, toolName(target.platform)), 0o755);
  fs.copyFileSync(path.join(root, 'LICENSE'), path.join(dir, 'LICENSE'));
  fs.writeFileSync(path.join(dir, 'README.md'), `# ${manifest.name}\n\n` +
    `The ${name} native module and command-line tool of bzdelta. ` +
    'Install `bzdelta` itself: it lists this package as an optional dependency, and npm installs ' +
    'it where it fits.\n');
  writeJson(path.join(dir, 'package.json'), manifest);
  return pack(dir, out);
}

// `npm pack` of this folder, unpacked and packed again with the published
// manifest.
function mainPackage(staging, out) {
  const first = pack(root, staging);
  const dir = path.join(staging, 'main');
  fs.mkdirSync(dir);
  const unpack = spawnSync('tar', ['-xzf', first, '-C', dir], { encoding: 'utf8' });
  if (unpack.status !== 0) throw new Error(`cannot unpack ${first}: ${unpack.stderr}`);
  const manifestFile = path.join(dir, 'package', 'package.json');
  writeJson(manifestFile, mainManifest(JSON.parse(fs.readFileSync(manifestFile, 'utf8'))));
  return pack(path.join(dir, 'package'), out);
}

function packages(argv = process.argv.slice(2)) {
  const opts = options(argv);
  prebuild(['--pack', ...opts.targets.flatMap((name) => ['--target', name])]);
  fs.mkdirSync(opts.out, { recursive: true });
  const staging = fs.mkdtempSync(path.join(opts.out, '.staging-'));
  try {
    const made = opts.targets.map((name) => platformPackage(name, staging, opts.out));
    made.push(mainPackage(staging, opts.out));
    return made;
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

if (require.main === module) {
  try {
    const made = packages();
    for (const file of made) console.log(file);
  } catch (error) {
    console.error(`bzdelta: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { packages, platformManifest, mainManifest };
