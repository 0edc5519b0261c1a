#!/usr/bin/env node
'use strict';
// Builds the prebuilt binaries that `npm pack` puts in the package, in the
// layout node-gyp-build loads (prebuildify's):
//
//   prebuilds/linux-x64/bzdelta.napi.glibc.node   the module (Node-API, so one
//                                                 build serves Node 18 and up)
//   prebuilds/linux-x64/bzdelta                   the command-line tool
//
//   node scripts/prebuild.js [--build-dir DIR]    (default: build-prebuild)
//   node scripts/prebuild.js --target win32-x64   prebuilds/win32-x64/ with
//                                                 MinGW-w64 (prebuild-win32.js)
//
// The build is a portable one (cmake/BzdeltaPortable.cmake): libbz2 compiled
// from its Debian sources (scripts/fetch-bzip2-source.sh; or the directory in
// BZDELTA_BZIP2_SOURCE_DIR) and the C++ runtime linked into the module, the
// tool linked fully statically. Afterwards the binaries are checked: the
// module may need nothing but the C library, libgcc_s and the glibc symbol
// versions up to kMaxGlibc; the tool must have no dynamic dependencies; and
// the module must load and round-trip a diff in a fresh Node process.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root } = require('./locate');
const { jobs, run } = require('./build');

const kMaxGlibc = '2.17';
const kAllowedLibraries = new Set([
  'libc.so.6', 'libm.so.6', 'libgcc_s.so.1', 'ld-linux-x86-64.so.2',
  'libpthread.so.0', 'libdl.so.2',
]);

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

function output(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.error?.message ?? result.stderr}`);
  }
  return result.stdout;
}

function versionLess(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); ++i) {
    if ((pa[i] ?? 0) !== (pb[i] ?? 0)) return (pa[i] ?? 0) < (pb[i] ?? 0);
  }
  return false;
}

// The newest GLIBC_x.y version the file asks for, and its libraries.
function dynamicNeeds(file) {
  const symbols = output('objdump', ['-T', file]);
  const versions = [...new Set([...symbols.matchAll(/\(?GLIBC_([0-9.]+)\)?\s/g)].map((m) => m[1]))];
  const newest = versions.reduce((a, b) => (versionLess(a, b) ? b : a), '0');
  const offenders = symbols.split('\n')
    .filter((line) => /GLIBC_[0-9.]+/.test(line))
    .filter((line) => versionLess(kMaxGlibc, /GLIBC_([0-9.]+)/.exec(line)[1]));
  const libraries = [...output('readelf', ['-d', file]).matchAll(/\(NEEDED\).*\[(.+)\]/g)]
    .map((m) => m[1]);
  return { newest, offenders, libraries };
}

function checkModule(file) {
  const { newest, offenders, libraries } = dynamicNeeds(file);
  if (offenders.length) {
    throw new Error(`${file} needs glibc symbols newer than ${kMaxGlibc}:\n${offenders.join('\n')}`);
  }
  const extra = libraries.filter((lib) => !kAllowedLibraries.has(lib));
  if (extra.length) throw new Error(`${file} links ${extra.join(', ')} dynamically`);
  return { newest, libraries };
}

function checkTool(file) {
  const headers = output('readelf', ['-l', file]);
  if (/INTERP/.test(headers)) throw new Error(`${file} is not linked statically`);
}

function smokeTest(moduleFile, toolFile) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-prebuild-'));
  try {
    const script = `
      const fs = require('node:fs');
      const m = require(${JSON.stringify(moduleFile)});
      const [o, n, p, r] = ['old', 'new', 'patch', 'out'].map((f) => ${JSON.stringify(dir)} + '/' + f);
      fs.writeFileSync(o, 'the old contents of a file, '.repeat(1000));
      fs.writeFileSync(n, 'the new contents of a file! '.repeat(1000));
      m.diffSync(o, n, p);
      m.patchSync(o, r, p);
      if (!fs.readFileSync(r).equals(fs.readFileSync(n))) throw new Error('round trip differs');`;
    run(process.execPath, ['-e', script]);
    const version = output(toolFile, ['--version']).trim();
    const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    if (version !== `bzdelta ${pkg.version}`) throw new Error(`the tool says "${version}"`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function prebuild() {
  // Other targets, cross-compiled: --target win32-x64 (scripts/prebuild-win32.js).
  const target = option('--target', 'linux-x64');
  if (target === 'win32-x64') {
    return require('./prebuild-win32').prebuild({ buildDir: option('--build-dir', undefined) });
  }
  if (target !== 'linux-x64') throw new Error(`unknown target ${target}`);
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw new Error(`prebuilt binaries are made for linux-x64 only, not ${process.platform}-${process.arch}`);
  }
  const dir = path.resolve(option('--build-dir', process.env.BZDELTA_PREBUILD_DIR ??
    path.join(root, 'build-prebuild')));
  const bzip2 = process.env.BZDELTA_BZIP2_SOURCE_DIR ||
    output('bash', [path.join(root, 'scripts', 'fetch-bzip2-source.sh'), path.join(dir, 'bzip2')]).trim();

  const configure = [
    '-S', root, '-B', dir, '--no-warn-unused-cli',
    '-DCMAKE_BUILD_TYPE=Release',
    '-DBZDELTA_PORTABLE=ON',
    `-DBZDELTA_BZIP2_SOURCE_DIR=${bzip2}`,
    '-DBZDELTA_BUILD_MODULE=ON',
    '-DBZDELTA_BUILD_CLI=ON',
    '-DBZDELTA_BUILD_TESTS=OFF',
    '-DBZDELTA_BUILD_BENCHMARKS=OFF',
    '-DBZDELTA_INSTALL=OFF',
  ];
  try {
    configure.push(`-DBZDELTA_NODE_API_INCLUDE_DIR=${require('node-api-headers').include_dir}`);
  } catch {
    // CMake falls back to the running Node's headers.
  }
  run('cmake', configure);
  run('cmake', ['--build', dir, '-j', jobs(), '--target', 'bzdelta_module', 'bzdelta_cli']);

  const outDir = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const moduleFile = path.join(outDir, 'bzdelta.napi.glibc.node');
  const toolFile = path.join(outDir, 'bzdelta');
  fs.copyFileSync(path.join(dir, 'Release', 'bzdelta.node'), moduleFile);
  fs.copyFileSync(path.join(dir, 'Release', 'bzdelta'), toolFile);
  // Symbols only matter for debugging; the exported entry points stay.
  run('strip', ['--strip-unneeded', moduleFile]);
  run('strip', [toolFile]);
  fs.chmodSync(toolFile, 0o755);

  const { newest, libraries } = checkModule(moduleFile);
  checkTool(toolFile);
  smokeTest(moduleFile, toolFile);
  const size = (f) => `${(fs.statSync(f).size / 1024).toFixed(0)} KiB`;
  console.log(`bzdelta: ${path.relative(root, moduleFile)} (${size(moduleFile)}): ` +
    `needs glibc ${newest} or later, links ${libraries.join(' ')}`);
  console.log(`bzdelta: ${path.relative(root, toolFile)} (${size(toolFile)}): static`);
}

if (require.main === module) {
  try {
    prebuild();
  } catch (error) {
    console.error(`bzdelta: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { prebuild };
