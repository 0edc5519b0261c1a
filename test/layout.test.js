'use strict';
// The include rule (scripts/check-layout.js) run over small trees made for
// each case: what it lets through and what it reports.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { tempDir } = require('./support');

const script = path.join(__dirname, '..', 'scripts', 'check-layout.js');

function checkTree(t, files) {
  const root = tempDir(t);
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.join(root, path.dirname(file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
  const run = spawnSync(process.execPath, [script, root], { encoding: 'utf8' });
  const problems = run.stdout.split('\n').filter((l) => l && !l.startsWith('layout: '));
  return { status: run.status, problems };
}

// [file, include line, whether the rule allows it]
const CASES = [
  ['src/common/platform/posix_files.cc', '#include <unistd.h>', true],
  ['src/common/platform/windows_files.cc', '#include <windows.h>', true],
  ['src/common/platform/posix_memory.cc', '#include <sys/mman.h>', true],
  // The CLI's console, and it alone of the CLI.
  ['tools/cli/console_posix.cc', '#include <sys/ioctl.h>', true],
  ['tools/cli/console_windows.cc', '#include <shellapi.h>', true],
  ['tools/cli/console_posix.cc', '#include "common/thread_pool.h"', false],
  ['tools/cli/progress_bar.cc', '#include <unistd.h>', false],
  ['tools/cli/progress_bar.cc', '#include "console.h"', true],
  ['src/common/file_io.cc', '#include <fcntl.h>', false],
  ['src/common/thread_pool.cc', '#include <sched.h>', false],
  ['src/common/thread_pool.cc', '#include <pthread.h>', false],
  ['src/bzip2/memory.cc', '#include <sys/mman.h>', false],
  ['src/diff/diff.cc', '#include <Windows.h>', false],
  ['src/patch/patch.cc', '#include <sys/stat.h>', false],
  ['src/binding/module.cc', '#include <unistd.h>', false],
  ['tools/cli/main.cc', '#include <sys/ioctl.h>', false],
  ['tools/cli/main.cc', '#include <io.h>', false],
  ['include/bzdelta/bytes.h', '#include <unistd.h>', false],
  // The C and C++ standard headers are for everyone.
  ['src/diff/diff.cc', '#include <cstdio>', true],
  ['src/common/io_error.cc', '#include <cerrno>', true],
  ['tools/cli/main.cc', '#include <string.h>', true],
  // The CLI reaches the layer and the file I/O, and nothing else of the engine.
  ['tools/cli/main.cc', '#include "common/platform/platform.h"', true],
  ['tools/cli/files.h', '#include "common/file_io.h"', true],
  ['tools/cli/main.cc', '#include "common/thread_pool.h"', false],
  ['tools/cli/main.cc', '#include "common/growable_bytes.h"', false],
  ['tools/cli/main.cc', '#include "diff/diff.h"', false],
  // The patch file's format builds on common only; diff and patch use it,
  // common, bzip2 and the CLI do not.
  ['src/format/patch_trailer.cc', '#include "common/sha256.h"', true],
  ['src/format/patch_trailer.cc', '#include "bzip2/format.h"', false],
  ['src/diff/scan/scan_driver.cc', '#include "format/patch_format.h"', true],
  ['src/patch/apply_patch.cc', '#include "format/patch_format.h"', true],
  ['src/common/file_io.cc', '#include "format/patch_format.h"', false],
  ['src/bzip2/writer.cc', '#include "format/patch_format.h"', false],
  ['tools/cli/main.cc', '#include "format/patch_trailer.h"', false],
  // Tests keep their own system headers.
  ['tests/hardening/faults_test.cc', '#include <sys/resource.h>', true],
];

test('system headers are included only by the platform layer', (t) => {
  for (const [file, line, allowed] of CASES) {
    const { status, problems } = checkTree(t, { [file]: `${line}\nint x;\n` });
    const label = `${file}: ${line}`;
    assert.equal(status, allowed ? 0 : 1, label);
    assert.equal(problems.length, allowed ? 0 : 1, `${label}: ${problems.join('; ')}`);
    if (!allowed) assert.match(problems[0], new RegExp(`^${file}:1: `), label);
  }
});
