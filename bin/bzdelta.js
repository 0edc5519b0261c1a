#!/usr/bin/env node
'use strict';
// The package's `bzdelta` command: runs the native command-line tool with
// this process's arguments and standard streams, and exits as it exits.
// The tool is the one built from source (build/Release/bzdelta, as the
// module's loader prefers a source build too), else the prebuilt one
// shipped in prebuilds/<platform>-<arch>/.
const { spawnSync } = require('node:child_process');
const { cliPath } = require('../scripts/locate');

const tool = cliPath();
if (!tool) {
  console.error(`bzdelta: GenericFailure: no bzdelta executable for ${process.platform}-${process.arch}; ` +
    'reinstall the package to build it from source (npm rebuild bzdelta)');
  process.exit(1);
}

const result = spawnSync(tool, process.argv.slice(2), { stdio: 'inherit' });
if (result.error) {
  console.error(`bzdelta: GenericFailure: cannot run ${tool}: ${result.error.message}`);
  process.exit(1);
}
if (result.signal) {
  // Die of the same signal, so that the caller sees what the tool saw.
  process.kill(process.pid, result.signal);
}
process.exit(result.status ?? 1);
