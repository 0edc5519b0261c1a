'use strict';
// The options object of the fourth argument: which values are read, how a
// wrong one is refused, and the thread count's effect on the bytes.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const binding = require('..');
const { tempDir, writePair, writeLargePair } = require('./support');

// Each function with how it is called and awaited, and whether it reads the
// asynchronous options (signal, onProgress).
const FUNCTIONS = [
  { name: 'diffSync', async: false, call: (f, o) => binding.diffSync(f.old, f.new, f.patch, o) },
  { name: 'patchSync', async: false, call: (f, o) => binding.patchSync(f.old, f.rebuilt, f.patch, o) },
  { name: 'diff', async: true, call: (f, o) => binding.diff(f.old, f.new, f.patch, o) },
  { name: 'patch', async: true, call: (f, o) => binding.patch(f.old, f.rebuilt, f.patch, o) },
];

test('options that are refused throw at once and touch no file', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  binding.diffSync(files.old, files.new, files.patch);
  const patchBytes = fs.readFileSync(files.patch);
  // [options, error class, code, start of the message, read by sync calls]
  const cases = [
    [{ threads: 0 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.threads" is out of range', true],
    [{ threads: -2 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.threads" is out of range', true],
    [{ threads: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.threads" is out of range', true],
    [{ threads: NaN }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.threads" is out of range', true],
    [{ threads: Infinity }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.threads" is out of range', true],
    [{ threads: 1025 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.threads" is out of range', true],
    [{ threads: '2' }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.threads" property must be of type number. Received type string (\'2\')', true],
    [{ threads: null }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.threads" property must be of type number. Received null', true],
    [{ memoryLimit: 0 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.memoryLimit" is out of range', true],
    [{ memoryLimit: 2.5 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.memoryLimit" is out of range', true],
    [{ memoryLimit: 2 ** 53 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.memoryLimit" is out of range', true],
    [{ memoryLimit: '1G' }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.memoryLimit" property must be of type number. Received type string (\'1G\')', true],
    [{ level: 0 }, RangeError, 'ERR_OUT_OF_RANGE',
      'The value of "options.level" is out of range. It must be an integer >= 1 && <= 9. Received 0', true],
    [{ level: 10 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.level" is out of range', true],
    [{ level: 2.5 }, RangeError, 'ERR_OUT_OF_RANGE', 'The value of "options.level" is out of range', true],
    [{ level: '9' }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.level" property must be of type number. Received type string (\'9\')', true],
    [{ atomic: 'yes' }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.atomic" property must be of type boolean', true],
    [{ checksum: 1 }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.checksum" property must be of type boolean. Received type number (1)', true],
    [{ signal: {} }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.signal" property must be an instance of AbortSignal. Received an instance of Object', false],
    [{ onProgress: 5 }, TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "options.onProgress" property must be of type function', false],
  ];
  for (const fn of FUNCTIONS) {
    for (const [options, type, code, message, readBySync] of cases) {
      const label = `${fn.name} ${JSON.stringify(options) ?? String(options)}`;
      fs.rmSync(files.rebuilt, { force: true });
      if (!fn.async && !readBySync) {
        // Not an option of the synchronous functions: ignored.
        fn.call(files, options);
        continue;
      }
      assert.throws(() => fn.call(files, options), (error) => {
        assert.ok(error instanceof type, `${label}: ${error}`);
        assert.equal(error.code, code, label);
        assert.ok(error.message.startsWith(message), `${label}: ${error.message}`);
        return true;
      });
      assert.deepEqual(fs.readFileSync(files.patch), patchBytes, label);
      assert.equal(fs.existsSync(files.rebuilt), false, label);
    }
  }
});

test('a fourth argument that is not a plain object is ignored, whatever it holds', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  class Settings { constructor() { this.threads = 'many'; this.atomic = 3; } }
  const withBadThreads = Object.assign([], { threads: 0 });
  const ignored = [null, 7, 'threads', withBadThreads, new Settings(), new Map([['threads', 0]]),
    Object.assign(() => {}, { threads: 0 }), Object.create({ threads: 0 })];
  for (const fn of FUNCTIONS) {
    for (const extra of ignored) {
      fs.rmSync(fn.name.startsWith('diff') ? files.patch : files.rebuilt, { force: true });
      if (fn.name.startsWith('patch') && !fs.existsSync(files.patch)) binding.diffSync(files.old, files.new, files.patch);
      await fn.call(files, extra);
    }
  }
  assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes);
  // A plain object without a prototype is read.
  assert.throws(() => binding.diffSync(files.old, files.new, files.patch,
    Object.assign(Object.create(null), { threads: 0 })), { code: 'ERR_OUT_OF_RANGE' });
});

test('the patch is the same bytes for any thread count, and rebuilds the new file', async (t) => {
  const dir = tempDir(t);
  // Past the size where the sort and the compression go parallel; made of
  // repeated words, so that the scan finds matches and stays quick.
  const words = Array.from({ length: 4096 }, (_, i) => crypto.randomBytes(16 + (i % 48)));
  const parts = [];
  for (let size = 0, seed = 1; size < 9 << 20;) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    parts.push(words[seed % words.length]);
    size += parts[parts.length - 1].length;
  }
  const oldBytes = Buffer.concat(parts);
  const newBytes = Buffer.concat([oldBytes.subarray(0, 5 << 20), crypto.randomBytes(1 << 18),
    oldBytes.subarray(4 << 20)]);
  for (let i = 0; i < newBytes.length; i += 65521) newBytes[i] ^= 0x31;
  const files = { old: path.join(dir, 'old'), new: path.join(dir, 'new') };
  fs.writeFileSync(files.old, oldBytes);
  fs.writeFileSync(files.new, newBytes);
  const reference = path.join(dir, 'default.patch');
  binding.diffSync(files.old, files.new, reference);
  const expected = fs.readFileSync(reference);
  for (const threads of [1, 2, 8]) {
    const patchFile = path.join(dir, `${threads}.patch`);
    await binding.diff(files.old, files.new, patchFile, { threads });
    assert.ok(fs.readFileSync(patchFile).equals(expected), `diff threads=${threads}`);
  }
  for (const threads of [1, 8]) {
    const rebuilt = path.join(dir, `rebuilt-${threads}`);
    binding.patchSync(files.old, rebuilt, reference, { threads });
    assert.ok(fs.readFileSync(rebuilt).equals(newBytes), `patchSync threads=${threads}`);
  }
});

test('atomic outputs replace the target whole and leave no temporary file', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  for (const fn of FUNCTIONS) {
    const target = fn.name.startsWith('diff') ? files.patch : files.rebuilt;
    fs.writeFileSync(target, 'before');
    const inode = fs.statSync(target).ino;
    await fn.call(files, { atomic: true });
    assert.notEqual(fs.statSync(target).ino, inode, `${fn.name}: a new file took the name`);
  }
  assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['new.bin', 'old.bin', 'patch.bz', 'rebuilt.bin']);
});

test('memoryLimit: the exact bytes when they fit, else the bounded finder, named by progress',
  async (t) => {
    const dir = tempDir(t);
    const files = writeLargePair(dir);
    binding.diffSync(files.old, files.new, files.patch);
    const exact = fs.readFileSync(files.patch);
    binding.diffSync(files.old, files.new, files.patch, { memoryLimit: 2 ** 40 });
    assert.ok(fs.readFileSync(files.patch).equals(exact), 'an ample budget keeps the exact bytes');

    // 48 MiB: below the exact diff's least need (64 MiB and more), above the
    // bounded one's also where the inputs are read whole and count in the
    // budget (Windows).
    const phases = new Set();
    const bounded = path.join(dir, 'bounded.patch');
    await binding.diff(files.old, files.new, bounded,
      { memoryLimit: 48 << 20, onProgress: ({ phase }) => phases.add(phase) });
    assert.ok(!phases.has('indexing') && !phases.has('scanning'), [...phases].join());
    assert.ok(phases.has('bounded-scanning'), [...phases].join());
    binding.diffSync(files.old, files.new, files.patch, { memoryLimit: 48 << 20, threads: 1 });
    assert.ok(fs.readFileSync(files.patch).equals(fs.readFileSync(bounded)),
      'the same bytes on one thread');
    await binding.patch(files.old, files.rebuilt, bounded, { memoryLimit: 16 << 20 });
    assert.ok(fs.readFileSync(files.rebuilt).equals(fs.readFileSync(files.new)));

    assert.throws(() => binding.diffSync(files.old, files.new, files.patch, { memoryLimit: 1 << 20 }),
      { code: 'GenericFailure', message: /^memory limit of 1048576 bytes \(1\.0 MiB\) is too small: this diff needs at least \d+ bytes/ });
  });

test('every level writes a patch that rebuilds the new file; level 1 is the default', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 256 * 1024);
  binding.diffSync(files.old, files.new, files.patch);
  const expected = fs.readFileSync(files.patch);
  binding.diffSync(files.old, files.new, files.patch, { level: 1 });
  assert.ok(fs.readFileSync(files.patch).equals(expected), 'level 1');
  for (const level of [2, 5, 9]) {
    await binding.diff(files.old, files.new, files.patch, { level });
    const async = fs.readFileSync(files.patch);
    binding.diffSync(files.old, files.new, files.patch, { level, threads: 1 });
    assert.ok(fs.readFileSync(files.patch).equals(async), `level ${level}: the same bytes`);
    fs.rmSync(files.rebuilt, { force: true });
    binding.patchSync(files.old, files.rebuilt, files.patch);
    assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes, `level ${level}`);
  }
});
