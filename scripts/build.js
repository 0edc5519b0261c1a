#!/usr/bin/env node
'use strict';
// Configures and builds the package with CMake (Release) into its build
// directory (lib/locate.js), then checks that bzdelta.node is there.
//
//   node scripts/build.js           the module and the command-line tool
//                                   (what `npm install` runs;
//                                   needs no test framework)
//   node scripts/build.js --tests   the module, the native tests and the
//                                   rest of the project (what `npm test` runs)
//   node scripts/build.js --install what `npm install` runs: nothing when
//                                   the module the package loads (the
//                                   platform package's, a build from
//                                   source, else a prebuilt one: see
//                                   lib/locate.js) loads here; else, after
//                                   a line saying why, the module and the
//                                   tool
//
// The Node-API headers come from the node-api-headers package; without it
// CMake falls back to the running Node's include directory. Nothing is
// downloaded.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const { root, buildDir, modulePath } = require('../lib/locate');
const { checkBuildRequirements, describeMissing, moduleStatus, whyBuild } = require('./build-requirements');

// Build jobs: CMAKE_BUILD_PARALLEL_LEVEL when set (a machine shared with
// other builds), else one per core the process may use, at most 8.
function jobs() {
  const level = Number(process.env.CMAKE_BUILD_PARALLEL_LEVEL);
  if (Number.isInteger(level) && level > 0) return String(level);
  const cpus = typeof os.availableParallelism === 'function'
    ? os.availableParallelism()
    : os.cpus().length;
  return String(Math.max(1, Math.min(8, cpus)));
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    const hint = result.error.code === 'ENOENT' ? ` (is ${command} installed?)` : '';
    throw new Error(`${command} failed to start: ${result.error.message}${hint}`);
  }
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status ?? result.signal}`);
  }
}

function nodeApiIncludeDir() {
  try {
    return require('node-api-headers').include_dir;
  } catch {
    return null;
  }
}

// `status`: moduleStatus() when it has been taken, for the message that
// names what a build from source lacks.
function build({ tests = false, status } = {}) {
  const dir = buildDir();
  const onOff = (b) => (b ? 'ON' : 'OFF');
  const configure = [
    '-S', root, '-B', dir,
    '--no-warn-unused-cli',
    '-DCMAKE_BUILD_TYPE=Release',
    // Every option that decides what is built, whatever an earlier
    // configure left in the cache: an install builds the module and the
    // tool (the package has no tests/ or bench/); a test build adds the
    // native tests, the fuzz corpora's replays and the benchmark drivers.
    '-DBZDELTA_BUILD_MODULE=ON',
    '-DBZDELTA_BUILD_CLI=ON',
    `-DBZDELTA_BUILD_TESTS=${onOff(tests)}`,
    `-DBZDELTA_BUILD_BENCHMARKS=${onOff(tests)}`,
    '-DBZDELTA_PORTABLE=OFF',
    '-DBZDELTA_SANITIZE=OFF',
    '-DBZDELTA_FUZZ=OFF',
    // Warnings fail the development build, never a user's install.
    `-DBZDELTA_WERROR=${onOff(tests)}`,
  ];
  const include = nodeApiIncludeDir();
  if (include) configure.push(`-DBZDELTA_NODE_API_INCLUDE_DIR=${include}`);
  const missing = checkBuildRequirements();
  if (missing.length) throw new Error(describeMissing(missing, status));
  run('cmake', configure);
  run('cmake', ['--build', dir, '-j', jobs()]);
  if (!fs.existsSync(modulePath())) {
    throw new Error(`the build did not produce ${modulePath()}`);
  }
  return dir;
}

function install() {
  const status = moduleStatus();
  if (status.file && status.error === null) return;
  console.log(`bzdelta: ${whyBuild(status)}; building it from source`);
  build({ status });
}

module.exports = { build, jobs, run };

if (require.main === module) {
  try {
    if (process.argv.includes('--install')) install();
    else build({ tests: process.argv.includes('--tests') });
  } catch (error) {
    console.error(`bzdelta: ${error.message}`);
    process.exit(1);
  }
}
