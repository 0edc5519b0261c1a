'use strict';
// Helpers shared by the JavaScript tests.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A fresh directory, removed when the test (or suite) `t` ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-js-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes the old and new bytes of a pair into `dir` under the given names
// and gives the four paths (old, new, patch, rebuilt) with the bytes.
function writeFiles(dir, names, oldBytes, newBytes) {
  const files = {};
  for (const [key, name] of Object.entries(names)) files[key] = path.join(dir, name);
  fs.writeFileSync(files.old, oldBytes);
  fs.writeFileSync(files.new, newBytes);
  return { ...files, oldBytes, newBytes };
}

// An old file and a new file derived from it (a few edits, an insertion and a
// tail of fresh bytes), so that the patch has copies, diffs and extras.
function writePair(dir, size = 64 * 1024) {
  const oldBytes = crypto.randomBytes(size);
  const newBytes = Buffer.concat([
    oldBytes.subarray(0, size / 2),
    Buffer.from('inserted in the middle'),
    oldBytes.subarray(size / 2),
    crypto.randomBytes(size / 16),
  ]);
  for (let i = 100; i < newBytes.length; i += 4099) newBytes[i] ^= 0x5a;
  const names = { old: 'old.bin', new: 'new.bin', patch: 'patch.bz', rebuilt: 'rebuilt.bin' };
  return writeFiles(dir, names, oldBytes, newBytes);
}

// A pair large enough that each phase of a diff on one thread, and the
// apply of its patch, lasts long enough to be caught while it runs: random
// old bytes, the new file those bytes with edits and `fresh` new bytes.
function writeLargePair(dir, size = 8 << 20, fresh = 2 << 20) {
  const oldBytes = crypto.randomBytes(size);
  const newBytes = Buffer.concat([oldBytes.subarray(size / 4), crypto.randomBytes(fresh)]);
  for (let i = 0; i < newBytes.length; i += 40961) newBytes[i] ^= 0x77;
  const names = {
    old: 'large-old.bin',
    new: 'large-new.bin',
    patch: 'large.patch',
    rebuilt: 'large-rebuilt.bin',
  };
  return writeFiles(dir, names, oldBytes, newBytes);
}

// The environment for a child process run in another folder: a relative
// BZDELTA_BUILD_DIR made absolute, so that it still names this build.
function childEnv() {
  const env = { ...process.env };
  if (env.BZDELTA_BUILD_DIR) env.BZDELTA_BUILD_DIR = path.resolve(env.BZDELTA_BUILD_DIR);
  return env;
}

module.exports = { tempDir, writePair, writeLargePair, childEnv };
