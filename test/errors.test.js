'use strict';
// How failures become JavaScript values: engine errors, errors thrown by
// JavaScript that the module runs (JSON.stringify, toJSON, a name getter),
// and the rule that an exception already pending wins.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const binding = require('..');
const { tempDir } = require('./support');

// Makes diffSync run `thrower` inside its JSON.stringify of an argument.
function throwingInsideStringify(value) {
  return { toJSON() { throw value; } };
}

function caught(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a throw');
}

test('an engine error has code and message and no own cause', async (t) => {
  const missing = path.join(tempDir(t), 'missing');
  const thrown = caught(() => binding.patchSync(missing, missing, missing));
  const rejected = await binding.diff(missing, missing, missing).catch((error) => error);
  for (const error of [thrown, rejected]) {
    assert.equal(error.constructor, Error);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, 'No such file or directory (os error 2)');
    assert.equal(Object.hasOwn(error, 'cause'), false);
    assert.deepEqual(Object.keys(error), ['code']);
  }
});

test('a thrown Error comes back as that very object', () => {
  const original = new RangeError('from toJSON');
  original.extra = { kept: true };
  const stack = original.stack;
  for (const name of ['diffSync', 'patchSync', 'diff', 'patch']) {
    const error = caught(() => binding[name](throwingInsideStringify(original)));
    assert.equal(error, original, name);
    assert.equal(error.stack, stack);
    assert.deepEqual(error.extra, { kept: true });
    assert.equal(error.code, undefined);
  }
});

test('a thrown object that is not an Error becomes a new Error with its cause', () => {
  const inner = { why: 'inner' };
  const error = caught(() => binding.diffSync(throwingInsideStringify(
    { toString() { return 'boom'; }, cause: inner })));
  assert.equal(error.constructor, Error);
  assert.equal(error.message, 'boom');
  assert.equal(error.code, 'GenericFailure');
  // The held cause value is used as it is.
  assert.equal(error.cause, inner);
});

test('an empty string form gives an empty message, still with its code', () => {
  const error = caught(() => binding.diffSync(throwingInsideStringify(
    { toString() { return ''; } })));
  assert.equal(error.message, '');
  assert.equal(error.code, 'GenericFailure');
  // Its "cause" was undefined: that value itself becomes the own cause.
  assert.equal(Object.hasOwn(error, 'cause'), true);
  assert.equal(error.cause, undefined);
});

test('a thrown primitive becomes a new Error with its string form', () => {
  for (const [thrown, message] of [['a string', 'a string'], [42, '42'], [undefined, 'undefined'],
    [null, 'null'], [10n, '10'], [false, 'false']]) {
    const error = caught(() => binding.diffSync(throwingInsideStringify(thrown)));
    assert.equal(error.constructor, Error);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, message);
    // A primitive's "cause" is read through its wrapper object; null and
    // undefined have none, so they get no cause.
    assert.equal(Object.hasOwn(error, 'cause'), thrown !== null && thrown !== undefined);
    assert.equal(error.cause, undefined);
  }
  // A string whose wrapper inherits a "cause" passes that value through.
  String.prototype.cause = 'inherited';
  try {
    const error = caught(() => binding.diffSync(throwingInsideStringify('s')));
    assert.equal(error.cause, 'inherited');
  } finally {
    delete String.prototype.cause;
  }
});

test('cause chains that loop or run deep end', () => {
  const loop = { toString() { return 'loop'; } };
  loop.cause = loop;
  const looped = caught(() => binding.diffSync(throwingInsideStringify(loop)));
  assert.equal(looped.message, 'loop');
  assert.equal(looped.cause, loop);

  let deep = { cause: undefined };
  for (let i = 0; i < 1000; i++) deep = { toString() { return `link ${i}`; }, cause: deep };
  const chained = caught(() => binding.diffSync(throwingInsideStringify(deep)));
  assert.equal(chained.message, 'link 999');
  assert.equal(chained.cause, deep.cause);
});

test('an exception raised while describing an argument wins, one raised while reading a thrown value does not', async (t) => {
  const fromGetter = new SyntaxError('name getter');
  class Named { static get name() { throw fromGetter; } }
  assert.equal(caught(() => binding.diffSync('old', Named)), fromGetter);

  await t.test('a thrown value whose string form throws', () => {
    // The exception raised while reading the reason is dropped: the error
    // stands for the value first thrown, with an empty reason.
    const thrown = { toString() { throw new URIError('toString'); } };
    const error = caught(() => binding.diffSync(throwingInsideStringify(thrown)));
    assert.equal(error.constructor, Error);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, '');
  });

  await t.test('a throwing global JSON', () => {
    const descriptor = Object.getOwnPropertyDescriptor(globalThis, 'JSON');
    const fromJson = new EvalError('JSON getter');
    Object.defineProperty(globalThis, 'JSON', { get() { throw fromJson; }, configurable: true });
    let error;
    try {
      error = caught(() => binding.diffSync({}));
    } finally {
      Object.defineProperty(globalThis, 'JSON', descriptor);
    }
    assert.equal(error, fromJson);
  });

  await t.test('the global JSON is looked up at each failure', () => {
    const stringify = JSON.stringify;
    const errors = [];
    try {
      JSON.stringify = () => 7;
      errors.push(caught(() => binding.diffSync({})));
      JSON.stringify = 'not callable';
      errors.push(caught(() => binding.diffSync({})));
    } finally {
      JSON.stringify = stringify;
    }
    assert.deepEqual(errors.map((e) => [e.code, e.message]), [
      ['StringExpected', 'Failed to convert JavaScript value `Number 7 ` into native type `String`'],
      ['InvalidArg', 'Call Function failed'],
    ]);
  });
});

// Patches with the checksum trailer, made by the command-line tool (which
// writes it by default): the checks' failures reach JavaScript as engine
// errors with their messages, and nothing is written.
test('checksum trailer failures: code and message, no new file', {
  skip: require('../lib/locate').cliPath() ? false : 'no bzdelta executable to make the patches',
}, async (t) => {
  const { spawnSync } = require('node:child_process');
  const fs = require('node:fs');
  const { writePair } = require('./support');
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  const tool = require('../lib/locate').cliPath();
  assert.equal(spawnSync(tool, ['-q', 'diff', files.old, files.new, files.patch]).status, 0);
  const patchBytes = fs.readFileSync(files.patch);
  const wrongOld = path.join(dir, 'wrong-old');
  const changed = Buffer.from(files.oldBytes);
  changed[77] ^= 0x10;
  fs.writeFileSync(wrongOld, changed);
  const damaged = path.join(dir, 'damaged.bz');
  const flipped = Buffer.from(patchBytes);
  flipped[flipped.length - 50] ^= 1;  // inside the old file's hash
  fs.writeFileSync(damaged, flipped);
  // This patch's stream, then the trailer of a patch to another new file.
  const otherNew = path.join(dir, 'other-new');
  fs.writeFileSync(otherNew, Buffer.concat([files.newBytes, Buffer.from('more')]));
  const otherPatch = path.join(dir, 'other.bz');
  assert.equal(spawnSync(tool, ['-q', 'diff', files.old, otherNew, otherPatch]).status, 0);
  const foreign = path.join(dir, 'foreign.bz');
  fs.writeFileSync(foreign, Buffer.concat([patchBytes.subarray(0, patchBytes.length - 104),
    fs.readFileSync(otherPatch).subarray(-104)]));

  const cases = [
    ['wrong old file', wrongOld, files.patch, 'old file does not match the patch'],
    ['damaged trailer', files.old, damaged, 'patch checksum trailer is damaged'],
    ['another patch\'s trailer', files.old, foreign, 'patched file does not match the patch'],
  ];
  for (const [what, oldFile, patchFile, message] of cases) {
    const thrown = caught(() => binding.patchSync(oldFile, files.rebuilt, patchFile));
    const rejected = await binding.patch(oldFile, files.rebuilt, patchFile).catch((error) => error);
    for (const error of [thrown, rejected]) {
      assert.equal(error.code, 'GenericFailure', what);
      assert.equal(error.message, message, what);
    }
    assert.ok(!fs.existsSync(files.rebuilt), `${what}: a new file was written`);
  }
  binding.patchSync(files.old, files.rebuilt, files.patch);
  assert.ok(fs.readFileSync(files.rebuilt).equals(files.newBytes));
});
