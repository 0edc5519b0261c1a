'use strict';
// The in-memory calls and verify, as the package exports them (lib/memory.js):
// the bytes of the file functions, their errors and options, the bad patch
// table through every Buffer form, the event loop left free, and the byte
// arguments held while a call runs.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const v8 = require('node:v8');
const vm = require('node:vm');

const bzdelta = require('..');
const { buildDir } = require('../lib/locate');
const { tempDir, writePair, writeLargePair } = require('./support');

const {
  diffSync, patchSync, diffBufferSync, patchBufferSync, diffBuffer, patchBuffer,
  verifySync, verify, verifyBufferSync, verifyBuffer,
} = bzdelta;

// Each way of applying a patch Buffer to old bytes, as one async function
// giving the new bytes (a verification: its size) or rejecting.
const appliers = {
  patchBufferSync: async (old, p) => patchBufferSync(old, p),
  patchBuffer: (old, p) => patchBuffer(old, p),
  verifyBufferSync: async (old, p) => verifyBufferSync(old, p).newSize,
  verifyBuffer: async (old, p) => (await verifyBuffer(old, p)).newSize,
};

// The outcome of a call, as something to compare: its value, or the
// rejection's class, code and message.
async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error: [error.constructor.name, error.code, error.message] };
  }
}

test('diffBuffer gives the bytes that diff writes, and patchBuffer the new file', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 64 * 1024);
  for (const options of [{}, { checksum: true }, { checksum: true, threads: 1 }]) {
    diffSync(files.old, files.new, files.patch, options);
    const expected = fs.readFileSync(files.patch);
    assert.ok(diffBufferSync(files.oldBytes, files.newBytes, options).equals(expected));
    assert.ok((await diffBuffer(files.oldBytes, files.newBytes, options)).equals(expected));
    const rebuilt = patchBufferSync(files.oldBytes, expected, options);
    assert.ok(Buffer.isBuffer(rebuilt));
    assert.ok(rebuilt.equals(files.newBytes));
    assert.ok((await patchBuffer(files.oldBytes, expected, options)).equals(files.newBytes));
  }
  // Every kind of byte container, and empty inputs.
  const { buffer, byteOffset, byteLength } = files.oldBytes;
  const views = [
    new Uint8Array(buffer, byteOffset, byteLength),
    new Uint32Array(buffer.slice(byteOffset, byteOffset + byteLength)),
    new DataView(buffer, byteOffset, byteLength),
    buffer.slice(byteOffset, byteOffset + byteLength),
  ];
  const patchBytes = diffBufferSync(files.oldBytes, files.newBytes);
  for (const view of views) {
    assert.ok(diffBufferSync(view, files.newBytes).equals(patchBytes), view.constructor.name);
    assert.ok(patchBufferSync(view, patchBytes).equals(files.newBytes), view.constructor.name);
  }
  const empty = Buffer.alloc(0);
  assert.ok(patchBufferSync(empty, diffBufferSync(empty, empty)).equals(empty));
  assert.ok((await patchBuffer(files.newBytes, await diffBuffer(files.newBytes, empty)))
    .equals(empty));
});

test('verify says whether a patch applies, checks the trailer, and writes nothing', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 32 * 1024);
  const bare = path.join(dir, 'bare.patch');
  diffSync(files.old, files.new, files.patch, { checksum: true });
  diffSync(files.old, files.new, bare);
  const wrongOld = path.join(dir, 'wrong.bin');
  const wrongBytes = Buffer.from(files.oldBytes);
  wrongBytes[7] ^= 1;
  fs.writeFileSync(wrongOld, wrongBytes);
  const before = fs.readdirSync(dir).sort();

  const size = files.newBytes.length;
  const cases = [
    ['with a trailer', files.old, files.patch, { value: { checked: true, newSize: size } }],
    ['without one', files.old, bare, { value: { checked: false, newSize: size } }],
    ['a wrong old file, trailer', wrongOld, files.patch,
      { error: ['Error', 'GenericFailure', 'old file does not match the patch'] }],
    // Without a trailer nothing identifies the old file: one byte changed
    // still applies.
    ['a wrong old file, no trailer', wrongOld, bare, { value: { checked: false, newSize: size } }],
    ['not a patch', files.old, files.old,
      { error: ['Error', 'GenericFailure', 'bzip2: bz2 header missing'] }],
    ['a missing old file', path.join(dir, 'missing'), files.patch,
      { error: ['Error', 'GenericFailure', 'No such file or directory (os error 2)'] }],
  ];
  for (const [what, oldPath, patchPath, expected] of cases) {
    const oldBytes = fs.existsSync(oldPath) ? fs.readFileSync(oldPath) : null;
    const patchBytes = fs.readFileSync(patchPath);
    assert.deepEqual(await outcome((async () => verifySync(oldPath, patchPath))()), expected, what);
    assert.deepEqual(await outcome(verify(oldPath, patchPath, { threads: 2 })), expected, what);
    if (oldBytes) {
      assert.deepEqual(await outcome((async () => verifyBufferSync(oldBytes, patchBytes))()),
        expected, what);
      assert.deepEqual(await outcome(verifyBuffer(oldBytes, patchBytes)), expected, what);
      // And the patch itself agrees.
      const patched = await outcome(patchBuffer(oldBytes, patchBytes));
      assert.deepEqual(patched.error, expected.error, what);
    }
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), before);
});

test('arguments and options are checked as the file functions check theirs', async () => {
  const bytes = Buffer.from('abc');
  const typeError = (name, received) => ({
    name: 'TypeError',
    code: 'ERR_INVALID_ARG_TYPE',
    message: `The "${name}" argument must be an instance of Buffer, TypedArray, DataView, ` +
      `or ArrayBuffer. Received ${received}`,
  });
  const cases = [
    ['diffBuffer', [5, bytes], typeError('oldBuffer', 'type number (5)')],
    ['diffBuffer', [bytes, 'abc'], typeError('newBuffer', "type string ('abc')")],
    ['patchBuffer', [bytes, [1, 2]], typeError('patchBuffer', 'an instance of Array')],
    ['verifyBuffer', [undefined, bytes], typeError('oldBuffer', 'undefined')],
    ['verify', [5, 'p'], {
      code: 'StringExpected',
      message: 'Failed to convert JavaScript value `Number 5 ` into native type `String`',
    }],
    ['patchBuffer', [bytes, bytes, { threads: 0 }], {
      name: 'RangeError',
      code: 'ERR_OUT_OF_RANGE',
      message: 'The value of "options.threads" is out of range. It must be an integer >= 1 ' +
        '&& <= 1024. Received 0',
    }],
    ['diffBuffer', [bytes, bytes, { checksum: 1 }], {
      name: 'TypeError',
      code: 'ERR_INVALID_ARG_TYPE',
      message: 'The "options.checksum" property must be of type boolean. Received type number (1)',
    }],
    ['verify', ['o', 'p', { signal: {} }], {
      code: 'ERR_INVALID_ARG_TYPE',
      message: 'The "options.signal" property must be an instance of AbortSignal. ' +
        'Received an instance of Object',
    }],
  ];
  for (const [name, args, expected] of cases) {
    // The asynchronous form throws at once, returning no Promise; the Sync
    // form throws the same (it reads no signal).
    assert.throws(() => bzdelta[name](...args), expected, name);
    if (!args[2]?.signal) assert.throws(() => bzdelta[`${name}Sync`](...args), expected, name);
  }
});

test('an aborted signal, a throwing onProgress, and progress reports', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir, 4 << 20, 1 << 20);
  const abortError = { name: 'AbortError', code: 'ABORT_ERR' };
  const signal = AbortSignal.abort();
  await assert.rejects(diffBuffer(files.oldBytes, files.newBytes, { signal }), abortError);
  await assert.rejects(verify(files.old, files.new, { signal }), abortError);

  // Aborted from its first progress report, while it runs (a timer could
  // fire after the end on a loaded machine).
  const large = writeLargePair(dir);
  const controller = new AbortController();
  const running = diffBuffer(large.oldBytes, large.newBytes, { threads: 1,
    signal: controller.signal, onProgress: () => controller.abort() });
  await assert.rejects(running, abortError);

  const patchBytes = await diffBuffer(files.oldBytes, files.newBytes, { checksum: true });
  const phases = { diff: [], patch: [], verify: [] };
  const record = (list) => ({ onProgress: ({ phase, done, total }) => list.push([phase, done, total]) });
  await diffBuffer(files.oldBytes, files.newBytes, record(phases.diff));
  await patchBuffer(files.oldBytes, patchBytes, record(phases.patch));
  await verifyBuffer(files.oldBytes, patchBytes, record(phases.verify));
  const size = files.newBytes.length;
  assert.deepEqual(phases.diff.at(-1), ['scanning', size, size]);
  assert.ok(phases.diff.some(([phase]) => phase === 'indexing'));
  assert.deepEqual(phases.patch.at(-1), ['applying', size, size]);
  assert.deepEqual(phases.verify.at(-1), ['applying', size, size]);

  // A throw while the work runs (the diff's index of the larger pair takes
  // a while on one thread) cancels it.
  const thrown = new Error('stop');
  await assert.rejects(diffBuffer(large.oldBytes, large.newBytes, {
    threads: 1,
    onProgress: () => { throw thrown; },
  }), (error) => error === thrown);
});

test('the asynchronous calls leave the event loop free and hold their bytes', async (t) => {
  const dir = tempDir(t);
  const files = writeLargePair(dir, 4 << 20, 1 << 20);
  // Timers keep firing while a diff of a few MiB runs on one thread.
  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 1);
  const started = Date.now();
  // The only references to the inputs are the call's: a collection while it
  // runs must not free them.
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  let patchBytes;
  {
    const oldCopy = Buffer.from(files.oldBytes);
    const newCopy = Buffer.from(files.newBytes);
    patchBytes = diffBuffer(oldCopy, newCopy, { threads: 1 });
  }
  gc();
  patchBytes = await patchBytes;
  clearInterval(timer);
  const elapsed = Date.now() - started;
  // A blocked loop ticks once at most; a free one at least every 32 ms, also
  // where timers are as coarse as Windows's 15.6 ms.
  assert.ok(ticks >= Math.min(3, elapsed / 32), `${ticks} ticks in ${elapsed} ms`);
  assert.ok(patchBufferSync(files.oldBytes, patchBytes).equals(files.newBytes));
});

// The named bad patch files of the native suite (tests/support/bad_patches.h),
// written by bzdelta_bad_patch_files of the build.
const badFilesTool = path.join(buildDir(), 'tests', 'hardening', 'bzdelta_bad_patch_files');

test('a hostile patch Buffer gets the errors a patch file gets', {
  skip: fs.existsSync(badFilesTool) ? false : 'the native tests are not built',
}, async (t) => {
  const dir = tempDir(t);
  const written = spawnSync(badFilesTool, [dir], { encoding: 'utf8' });
  assert.equal(written.status, 0, written.stderr);
  const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
  assert.ok(cases.length > 30);
  const rss = process.memoryUsage().rss;
  for (const { name, reason, error } of cases) {
    const what = `${name}: ${reason}`;
    const oldPath = path.join(dir, `${name}.old`);
    const patchPath = path.join(dir, `${name}.patch`);
    const oldBytes = fs.readFileSync(oldPath);
    const patchBytes = fs.readFileSync(patchPath);
    const expected = { error: ['Error', 'GenericFailure', error] };
    assert.deepEqual(await outcome((async () => patchSync(oldPath, path.join(dir, 'new'),
      patchPath))()), expected, `patchSync, ${what}`);
    assert.deepEqual(await outcome((async () => verifySync(oldPath, patchPath))()), expected,
      `verifySync, ${what}`);
    assert.deepEqual(await outcome(verify(oldPath, patchPath)), expected, `verify, ${what}`);
    for (const [form, apply] of Object.entries(appliers)) {
      assert.deepEqual(await outcome(apply(oldBytes, patchBytes)), expected, `${form}, ${what}`);
    }
  }
  assert.equal(fs.existsSync(path.join(dir, 'new')), false);
  // Counts of a terabyte reached the end of their stream without a buffer
  // of that size ("unexpected end of file", not "out of memory"), and the
  // process did not grow by anything like it.
  assert.ok(process.memoryUsage().rss - rss < 256 << 20);
});
