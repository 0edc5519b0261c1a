'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const binding = require('..');
const { tempDir, writePair } = require('./support');

const NOT_FOUND = { code: 'GenericFailure', message: 'No such file or directory (os error 2)' };

test('diffSync and patchSync round trip', (t) => {
  const files = writePair(tempDir(t));
  assert.equal(binding.diffSync(files.old, files.new, files.patch), undefined);
  assert.equal(binding.patchSync(files.old, files.rebuilt, files.patch), undefined);
  assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes);
  // The patch is smaller than the new file it rebuilds.
  assert.ok(fs.statSync(files.patch).size < files.newBytes.length / 4);
});

test('an output that names an input replaces it whole and keeps its mode', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir);
  binding.diffSync(files.old, files.new, files.patch);
  const patchBytes = fs.readFileSync(files.patch);
  const cases = [
    ['patchSync, new file is the old file', () => binding.patchSync(files.old, files.old, files.patch),
      files.old, files.newBytes],
    ['patch, new file is the old file', () => binding.patch(files.old, files.old, files.patch),
      files.old, files.newBytes],
    ['diffSync, patch file is the old file', () => binding.diffSync(files.old, files.new, files.old),
      files.old, patchBytes],
  ];
  for (const [label, run, target, expected] of cases) {
    await t.test(label, async () => {
      fs.writeFileSync(files.old, files.oldBytes);
      fs.writeFileSync(files.patch, patchBytes);
      fs.chmodSync(target, 0o640);
      // The bits as the system keeps them: 0o640 on POSIX; Windows has
      // only a read-only flag, and Node reports a writable file as 0o666.
      const mode = fs.statSync(target).mode & 0o7777;
      if (process.platform !== 'win32') assert.equal(mode, 0o640);
      assert.equal(await run(), undefined);
      assert.deepEqual(fs.readFileSync(target), expected);
      assert.equal(fs.statSync(target).mode & 0o7777, mode);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['new.bin', 'old.bin', 'patch.bz']);
    });
  }
});

test('paths with non-ASCII names and past 260 characters', async (t) => {
  const base = tempDir(t);
  // Windows' classic limit is 260 characters for a whole path; the engine
  // lifts it there, and every other system takes such paths as they are.
  const deep = (top) =>
    path.join(base, top, ...Array.from({ length: 6 }, (_, i) => `folder-${i}-`.padEnd(48, 'x')));
  const cases = [
    ['non-ASCII names', path.join(base, 'ünïcødé 日本'), ['ölde.bin', 'nëw.bin', 'pätch.bz', 'ŕebuilt.bin']],
    ['a path past 260 characters', deep('absolute'), ['old.bin', 'new.bin', 'patch.bz', 'rebuilt.bin']],
    ['a relative path past 260 characters', path.relative(process.cwd(), deep('relative')),
      ['old.bin', 'new.bin', 'patch.bz', 'rebuilt.bin']],
  ];
  for (const [label, dir, [oldName, newName, patchName, rebuiltName]] of cases) {
    await t.test(label, async () => {
      fs.mkdirSync(dir, { recursive: true });
      const { oldBytes, newBytes } = writePair(base, 8192);
      const [old, neu, patch, rebuilt] = [oldName, newName, patchName, rebuiltName]
        .map((name) => path.join(dir, name));
      fs.writeFileSync(old, oldBytes);
      fs.writeFileSync(neu, newBytes);
      if (label.includes('260')) assert.ok(path.resolve(patch).length > 260);
      binding.diffSync(old, neu, patch);
      binding.patchSync(old, rebuilt, patch);
      assert.deepEqual(fs.readFileSync(rebuilt), newBytes);
      await binding.diff(old, neu, patch);
      await binding.patch(old, rebuilt, patch);
      assert.deepEqual(fs.readFileSync(rebuilt), newBytes);
      // The output replaces an input: a temporary file beside it, renamed over it.
      await binding.patch(old, old, patch);
      assert.deepEqual(fs.readFileSync(old), newBytes);
      assert.deepEqual(fs.readdirSync(dir).sort(), [newName, patchName, oldName, rebuiltName].sort());
      assert.throws(() => binding.diffSync(path.join(dir, 'missing'), neu, patch), NOT_FOUND);
    });
  }
});

test('diff and patch resolve with undefined and do the same work', async (t) => {
  const files = writePair(tempDir(t));
  const diffing = binding.diff(files.old, files.new, files.patch);
  assert.ok(diffing instanceof Promise);
  assert.equal(await diffing, undefined);
  assert.equal(await binding.patch(files.old, files.rebuilt, files.patch), undefined);
  assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes);
});

test('a failing operation rejects with the engine text and never throws', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 4096);
  const missing = path.join(dir, 'missing');
  fs.writeFileSync(path.join(dir, 'garbage.bz'), 'not a bzip2 stream');

  const cases = [
    ['diff, missing old file', 'diff', [missing, files.new, files.patch], NOT_FOUND],
    ['diff, missing new file', 'diff', [files.old, missing, files.patch], NOT_FOUND],
    ['diff, patch file in a missing folder', 'diff',
      [files.old, files.new, path.join(missing, 'p')], NOT_FOUND],
    ['patch, missing old file', 'patch', [missing, files.rebuilt, files.patch], NOT_FOUND],
    ['patch, missing patch file', 'patch', [files.old, files.rebuilt, missing], NOT_FOUND],
    ['patch, not a bzip2 stream', 'patch',
      [files.old, files.rebuilt, path.join(dir, 'garbage.bz')], { code: 'GenericFailure' }],
  ];
  for (const [label, name, args, expected] of cases) {
    await t.test(label, async () => {
      let promise;
      assert.doesNotThrow(() => { promise = binding[name](...args); });
      await assert.rejects(promise, (error) => {
        assert.equal(error.constructor, Error);
        assert.equal(error.code, expected.code);
        if (expected.message) assert.equal(error.message, expected.message);
        assert.notEqual(error.message, '');
        return true;
      });
      // The synchronous form throws the same error.
      assert.throws(() => binding[`${name}Sync`](...args), (error) =>
        error.code === expected.code && (!expected.message || error.message === expected.message));
    });
  }
  assert.equal(fs.existsSync(files.patch), false);
  assert.equal(fs.existsSync(files.rebuilt), false);
});

test('several diff calls at once each settle on their own', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 32 * 1024);
  const calls = [];
  for (let i = 0; i < 8; i++) {
    const patchFile = path.join(dir, `patch-${i}.bz`);
    const old = i % 3 === 2 ? path.join(dir, 'missing') : files.old;
    calls.push({ patchFile, fails: old !== files.old, promise: binding.diff(old, files.new, patchFile) });
  }
  // None is settled from within the call that made it.
  const settled = calls.map(() => false);
  calls.forEach((call, i) => call.promise.then(() => { settled[i] = true; }, () => { settled[i] = true; }));
  await null;
  assert.deepEqual(settled, calls.map(() => false));

  const outcomes = await Promise.allSettled(calls.map((call) => call.promise));
  outcomes.forEach((outcome, i) => {
    if (calls[i].fails) {
      assert.equal(outcome.status, 'rejected', `call ${i}`);
      assert.equal(outcome.reason.message, NOT_FOUND.message);
    } else {
      assert.deepEqual(outcome, { status: 'fulfilled', value: undefined }, `call ${i}`);
      binding.patchSync(files.old, files.rebuilt, calls[i].patchFile);
      assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes, `call ${i}`);
    }
  });
});

test('the JavaScript thread stays free while a large diff runs', async (t) => {
  const dir = tempDir(t);
  const size = 8 * 1024 * 1024;
  const oldBytes = crypto.randomBytes(size);
  const newBytes = Buffer.from(oldBytes);
  for (let i = 0; i < size; i += 65521) newBytes[i] ^= 0xff;
  fs.writeFileSync(path.join(dir, 'old'), oldBytes);
  fs.writeFileSync(path.join(dir, 'new'), newBytes);

  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 1);
  try {
    const started = process.hrtime.bigint();
    await binding.diff(path.join(dir, 'old'), path.join(dir, 'new'), path.join(dir, 'patch'));
    const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
    // A timer due every millisecond fires many times over the diff; a
    // blocked thread would let it fire at most once, after the diff.
    assert.ok(ticks >= 5, `${ticks} ticks in ${elapsedMs.toFixed(0)} ms`);
  } finally {
    clearInterval(timer);
  }
});
