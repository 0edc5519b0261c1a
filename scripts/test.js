#!/usr/bin/env node
'use strict';
// `npm test`: builds what is stale (module and native tests), runs the native
// tests with CTest and the JavaScript tests with node's test runner, against
// the same build directory, after checking the include rule and the style
// of the source tree. Everything runs; any part failing fails the run.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { build, jobs } = require('./build');
const { root } = require('../lib/locate');

function status(command, args, env) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env });
  if (result.error) throw result.error;
  return result.status ?? 1;
}

// The include rule of the source tree (scripts/check-layout.js) and the
// written style (scripts/check-format.js).
const layout = status(process.execPath, [path.join(root, 'scripts', 'check-layout.js')]);
const style = status(process.execPath, [path.join(root, 'scripts', 'check-format.js')]);

let dir;
try {
  dir = build({ tests: true });
} catch (error) {
  console.error(`bzdelta: ${error.message}`);
  process.exit(1);
}

const native = status('ctest', ['--test-dir', dir, '--output-on-failure', '-j', jobs()]);

const testDir = path.join(root, 'test');
const files = fs.readdirSync(testDir)
  .filter((name) => name.endsWith('.test.js') || name.endsWith('.test.mjs'))
  .sort()
  .map((name) => path.join(testDir, name));
const js = status(process.execPath, ['--test', ...files],
  { ...process.env, BZDELTA_BUILD_DIR: dir });

if (layout !== 0) console.error('bzdelta: an #include breaks the layout rule');
if (style !== 0) console.error('bzdelta: C++ files differ from .clang-format');
if (native !== 0) console.error('bzdelta: native tests failed');
if (js !== 0) console.error('bzdelta: JavaScript tests failed');
process.exit(layout !== 0 || style !== 0 || native !== 0 || js !== 0 ? 1 : 0);
