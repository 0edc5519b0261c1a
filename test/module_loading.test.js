'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const pkg = require('..');
const { modulePath } = require('../lib/locate');
const { tempDir, writePair } = require('./support');

// The module file's own exports, as require() loads it.
const binding = require(modulePath());
const EXPORTS = ['diffSync', 'patchSync', 'diff', 'patch', 'DiffTask', 'PatchTask'];
// What the package adds after them (lib/memory.js): the in-memory calls and
// verify, from the same module file loaded into an exports object that
// asks for them.
const MEMORY_EXPORTS = ['diffBufferSync', 'patchBufferSync', 'diffBuffer', 'patchBuffer',
  'verifySync', 'verify', 'verifyBufferSync', 'verifyBuffer'];
const NO_CONSTRUCTOR = 'Class contains no `constructor`, can not new it!';

test('exports the six functions in order, each named after its property', () => {
  assert.deepEqual(Object.keys(binding), EXPORTS);
  assert.deepEqual(Object.getOwnPropertyNames(binding), EXPORTS);
  for (const name of EXPORTS) {
    assert.equal(typeof binding[name], 'function', name);
    assert.equal(binding[name].name, name);
  }
});

test('the package exports the module\'s six, then the in-memory calls and verify', () => {
  assert.deepEqual(Object.keys(pkg), [...EXPORTS, ...MEMORY_EXPORTS]);
  for (const name of EXPORTS) assert.equal(pkg[name], binding[name], name);
  for (const name of MEMORY_EXPORTS) {
    assert.equal(typeof pkg[name], 'function', name);
    assert.equal(pkg[name].name, name);
  }
});

test('the module file gives the in-memory calls only to an exports object that asks for them', () => {
  const asked = { exports: { bzdeltaEntry: 'memory' } };
  process.dlopen(asked, modulePath());
  assert.deepEqual(Object.keys(asked.exports), MEMORY_EXPORTS);
  for (const name of MEMORY_EXPORTS) assert.notEqual(asked.exports[name], pkg[name], name);
  for (const marker of ['other', 5]) {
    const other = { exports: { bzdeltaEntry: marker } };
    process.dlopen(other, modulePath());
    assert.deepEqual(Object.keys(other.exports), ['bzdeltaEntry', ...EXPORTS], String(marker));
  }
});

test('loading into a fresh exports object makes new function objects', () => {
  const fresh = { exports: {} };
  process.dlopen(fresh, modulePath());
  assert.deepEqual(Object.keys(fresh.exports), EXPORTS);
  for (const name of EXPORTS) assert.notEqual(fresh.exports[name], binding[name], name);
});

test('DiffTask and PatchTask throw a plain Error, with or without new', () => {
  for (const name of ['DiffTask', 'PatchTask']) {
    const Class = binding[name];
    for (const [how, attempt] of [['new', () => new Class()], ['call', () => Class('a', 'b')]]) {
      assert.throws(attempt, (error) => {
        assert.equal(error.constructor, Error, `${name} ${how}`);
        assert.equal(error.message, NO_CONSTRUCTOR);
        assert.equal(error.code, undefined);
        assert.equal(Object.hasOwn(error, 'code'), false);
        return true;
      });
    }
  }
});

test('a worker thread gets its own function objects, and they work there', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  // A mark on the main thread's function must not show on the worker's.
  binding.diffSync.mark = 'main';
  t.after(() => delete binding.diffSync.mark);

  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const fs = require('node:fs');
    const binding = require(workerData.root);
    const { old, new: neu, patch, rebuilt } = workerData.files;
    binding.diffSync(old, neu, patch);
    binding.patch(old, rebuilt, patch).then(() => {
      let conversion;
      try { binding.diffSync(5); } catch (error) { conversion = error.code; }
      parentPort.postMessage({
        keys: Object.keys(binding),
        names: Object.values(binding).map((f) => f.name),
        mark: binding.diffSync.mark,
        same: fs.readFileSync(rebuilt).equals(fs.readFileSync(neu)),
        conversion,
      });
    });
  `;
  const worker = new Worker(source, {
    eval: true,
    workerData: { root: path.resolve(__dirname, '..'), files },
  });
  const report = await new Promise((resolve, reject) => {
    let message;
    worker.once('message', (m) => { message = m; });
    worker.once('error', reject);
    worker.once('exit', (code) => (message ? resolve(message)
      : reject(new Error(`worker exited with ${code} and no report`))));
  });
  assert.deepEqual(report, {
    keys: [...EXPORTS, ...MEMORY_EXPORTS],
    names: [...EXPORTS, ...MEMORY_EXPORTS],
    mark: undefined,
    same: true,
    conversion: 'StringExpected',
  });
});
