'use strict';
// The files the package ships (package.json "files", as `npm pack` reads
// it): every JavaScript file the package's entry points load is among them,
// what runs when the package is used (index.js, index.mjs, bin/) loads
// nothing from scripts/, and the only scripts shipped are those the install
// command loads.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..');
const pkg = require('../package.json');

function packedFiles() {
  const r = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'],
    { cwd: root, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return new Set(JSON.parse(r.stdout)[0].files.map((f) => f.path));
}

// The package's own files that `file` loads, directly or through others:
// paths relative to the root, `file` first.
function loadedBy(file) {
  const seen = new Set();
  const visit = (rel) => {
    if (seen.has(rel)) return;
    seen.add(rel);
    const text = fs.readFileSync(path.join(root, rel), 'utf8');
    const loads = /(?:require\(|\bfrom\s+|\bimport\s+)'(\.{1,2}\/[^']+)'/g;
    for (const [, target] of text.matchAll(loads)) {
      let resolved = path.posix.normalize(path.posix.join(path.posix.dirname(rel), target));
      if (!path.extname(resolved)) resolved += '.js';
      visit(resolved);
    }
  };
  visit(file);
  return [...seen];
}

const runtimeEntries = ['index.js', 'index.mjs', ...Object.values(pkg.bin)];
const installScript = /^node (\S+)/.exec(pkg.scripts.install)[1];

test('the package ships every file its entry points and its install command load', {
  skip: process.platform === 'win32' ? 'npm is not on the Windows PATH of this suite' : false,
}, () => {
  const packed = packedFiles();
  for (const entry of [...runtimeEntries, installScript]) {
    for (const file of loadedBy(entry)) assert.ok(packed.has(file), `${entry} loads ${file}, not shipped`);
  }
  const fromInstall = new Set(loadedBy(installScript));
  const shippedScripts = [...packed].filter((f) => f.startsWith('scripts/'));
  assert.ok(shippedScripts.length > 0);
  for (const file of shippedScripts) {
    assert.ok(fromInstall.has(file), `${file} is shipped but the install command does not load it`);
  }
});

test('what runs when the package is used loads nothing from scripts/', () => {
  for (const entry of runtimeEntries) {
    const loaded = loadedBy(entry);
    assert.deepEqual(loaded.filter((f) => f.startsWith('scripts/')), [], entry);
  }
  assert.ok(loadedBy('index.js').includes('lib/locate.js'));
  assert.ok(loadedBy('bin/bzdelta.js').includes('lib/locate.js'));
});

test('npm pack of the main package carries no binary', {
  skip: process.platform === 'win32' ? 'npm is not on the Windows PATH of this suite' : false,
}, () => {
  const binaries = [...packedFiles()].filter((f) => /^prebuilds\/|\.(node|exe|dll|so)$/.test(f));
  assert.deepEqual(binaries, []);
});

test('one platform package per prebuilt target, named as the loader looks for it, each an optional ' +
  'dependency of the published main package at its version', () => {
  const { kTargets } = require('../scripts/prebuild');
  const { platformManifest, mainManifest } = require('../scripts/packages');
  const { platformPackageName, toolName, kPlatformModule } = require('../lib/locate');
  // A clone's npm install would fetch the published binaries and load them
  // over its own build.
  assert.equal(pkg.optionalDependencies, undefined, 'the repository names no platform package');
  const expected = {};
  for (const [target, { platform, arch }] of Object.entries(kTargets)) {
    const manifest = platformManifest(target, pkg);
    assert.equal(manifest.name, platformPackageName(platform, arch), target);
    assert.equal(manifest.version, pkg.version, target);
    assert.deepEqual([manifest.os, manifest.cpu, manifest.libc],
      [[platform], [arch], platform === 'linux' ? ['glibc'] : undefined], target);
    assert.deepEqual(manifest.files, [kPlatformModule, toolName(platform)], target);
    expected[manifest.name] = pkg.version;
  }
  assert.deepEqual(Object.keys(expected).sort(),
    ['bzdelta-linux-arm64', 'bzdelta-linux-x64', 'bzdelta-win32-x64']);
  const main = mainManifest(pkg);
  assert.deepEqual(main.optionalDependencies, expected);
  assert.deepEqual({ ...main, optionalDependencies: undefined }, { ...pkg, optionalDependencies: undefined });
});
