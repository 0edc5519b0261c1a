'use strict';
// What a build from source needs, checked before CMake runs, so that a
// machine without it gets one message naming everything that is missing
// instead of a compiler's first error:
//   - cmake 3.20 or later;
//   - a C++20 compiler (CXX, else c++, g++ or clang++) and a C compiler
//     (CC, else cc, gcc or clang);
//   - the libbz2 headers (bzlib.h).
// The message also says why a build is wanted at all, from a check of the
// module the package would load (moduleStatus below).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('../lib/locate');

function runs(command, args, input) {
  const result = spawnSync(command, args, { input, encoding: 'utf8' });
  return { ok: !result.error && result.status === 0, stdout: result.stdout ?? '', error: result.error };
}

function cmakeProblem() {
  const probe = runs('cmake', ['--version']);
  if (probe.error) return 'cmake 3.20 or later (no cmake on PATH)';
  const match = /cmake version (\d+)\.(\d+)/.exec(probe.stdout);
  if (!match) return 'cmake 3.20 or later (cmake --version failed)';
  const [major, minor] = [Number(match[1]), Number(match[2])];
  if (major < 3 || (major === 3 && minor < 20)) {
    return `cmake 3.20 or later (found ${major}.${minor})`;
  }
  return null;
}

// The first of `names` that starts; the variable's value when it is set.
function findCompiler(variable, names) {
  const chosen = process.env[variable];
  const candidates = chosen ? [chosen] : names;
  return candidates.find((name) => !runs(name, ['--version']).error) ?? null;
}

const cxx20Probe = '#include <concepts>\n#include <span>\n' +
  'template <std::integral T> T twice(T v) { return v * 2; }\n' +
  'int main() { return twice(0); }\n';

function checkBuildRequirements() {
  const missing = [];
  const cmake = cmakeProblem();
  if (cmake) missing.push(cmake);

  const cxx = findCompiler('CXX', ['c++', 'g++', 'clang++']);
  if (!cxx) {
    missing.push('a C++20 compiler, g++ 10+ or clang++ 12+ (no c++, g++ or clang++ on PATH; ' +
      'or set CXX)');
  } else if (!runs(cxx, ['-std=c++20', '-fsyntax-only', '-x', 'c++', '-'], cxx20Probe).ok) {
    missing.push(`a C++20 compiler, g++ 10+ or clang++ 12+ (${cxx} does not compile C++20)`);
  }
  if (!findCompiler('CC', ['cc', 'gcc', 'clang'])) {
    missing.push('a C compiler (no cc, gcc or clang on PATH; or set CC)');
  }

  const headerProbe = '#include <bzlib.h>\nint main(void) { return 0; }\n';
  const headerCompiler = cxx ?? findCompiler('CC', ['cc', 'gcc', 'clang']);
  const headerFound = headerCompiler
    ? runs(headerCompiler, ['-fsyntax-only', '-x', 'c', '-'], headerProbe).ok
    : ['/usr/include/bzlib.h', '/usr/local/include/bzlib.h'].some((f) => fs.existsSync(f));
  if (!headerFound) {
    missing.push('the libbz2 headers, bzlib.h (Debian and Ubuntu: libbz2-dev; ' +
      'Fedora: bzip2-devel)');
  }
  return missing;
}

// The module the package would load here, picked as index.js picks it (the
// platform package's, else a build from source, else the prebuilt one for
// this platform), and whether it loads, tried in a fresh Node process (a
// module that crashes, or one that is never unloaded, stays out of this
// one): { file, name, error }, file null when there is none, name what a
// message calls it, error null when it loads. When none loads, the platform
// package's failure is the one told.
const kModuleProbe = `
const fs = require('node:fs');
const path = require('node:path');
const { root, modulePath, platformPackage } = require(process.argv[1]);
const tryLoad = (file) => {
  try { require(file); return null; } catch (e) { return String(e.message).split(/\\r?\\n/)[0]; }
};
const report = (status) => { process.stdout.write(JSON.stringify(status)); process.exit(0); };
const pkg = platformPackage();
let platform = null;
if (pkg && fs.existsSync(pkg.module)) {
  platform = { file: pkg.module, name: pkg.name + '/' + path.basename(pkg.module), error: tryLoad(pkg.module) };
  if (platform.error === null) report(platform);
}
let file = null;
try {
  file = process.env.BZDELTA_BUILD_DIR ? modulePath() : require('node-gyp-build').resolve(root);
} catch {}
if (file && !fs.existsSync(file)) file = null;
const own = { file, name: file && path.relative(root, file), error: file && tryLoad(file) };
report(own.file && own.error === null ? own : platform ?? own);`;

function moduleStatus() {
  const probe = spawnSync(process.execPath, ['-e', kModuleProbe, path.join(__dirname, '..', 'lib', 'locate.js')],
    { cwd: root, encoding: 'utf8' });
  try {
    return JSON.parse(probe.stdout);
  } catch {
    const end = probe.error ? probe.error.message : `status ${probe.status ?? probe.signal}`;
    return { file: '', name: '', error: `the check of the module ended with ${end}` };
  }
}

const system = () => `${process.platform}-${process.arch}`;

// Why a module is built from source, from moduleStatus(): a phrase.
function whyBuild(status) {
  if (status.file === null) {
    return process.env.BZDELTA_BUILD_DIR
      ? `no module is built in ${process.env.BZDELTA_BUILD_DIR} yet`
      : `no module is built or prebuilt for this system (${system()})`;
  }
  const name = status.name || 'the module';
  if (status.error !== null) {
    const reason = status.file && status.error.startsWith(`${status.file}: `)
      ? status.error.slice(status.file.length + 2) : status.error;
    return `${name} does not load on this system (${system()}): ${reason}`;
  }
  return `${name} loads on this system, but a build from source was asked for`;
}

function describeMissing(missing, status = moduleStatus()) {
  return `cannot build the native module from source: ${whyBuild(status)}, and the build needs\n` +
    missing.map((item) => `  - ${item}\n`).join('') +
    'Install them (Debian and Ubuntu: apt-get install cmake g++ libbz2-dev) and run ' +
    '`npm rebuild bzdelta`.';
}

module.exports = { checkBuildRequirements, describeMissing, moduleStatus, whyBuild };

if (require.main === module) {
  const missing = checkBuildRequirements();
  if (missing.length) {
    console.error(`bzdelta: ${describeMissing(missing)}`);
    process.exit(1);
  }
  console.log('bzdelta: everything a build from source needs is here');
}
