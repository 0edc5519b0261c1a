'use strict';
// What a build from source needs, checked before CMake runs, so that a
// machine without it gets one message naming everything that is missing
// instead of a compiler's first error:
//   - cmake 3.20 or later;
//   - a C++20 compiler (CXX, else c++, g++ or clang++) and a C compiler
//     (CC, else cc, gcc or clang);
//   - the libbz2 headers (bzlib.h).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');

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

function describeMissing(missing) {
  return 'cannot build the native module from source: no prebuilt binary loads on this ' +
    `system (${process.platform}-${process.arch}), and the build needs\n` +
    missing.map((item) => `  - ${item}\n`).join('') +
    'Install them (Debian and Ubuntu: apt-get install cmake g++ libbz2-dev) and run ' +
    '`npm rebuild bzdelta`.';
}

module.exports = { checkBuildRequirements, describeMissing };

if (require.main === module) {
  const missing = checkBuildRequirements();
  if (missing.length) {
    console.error(`bzdelta: ${describeMissing(missing)}`);
    process.exit(1);
  }
  console.log('bzdelta: everything a build from source needs is here');
}
