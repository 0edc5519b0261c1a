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
  // Its "cause" was undefined. Node-API 8 holds references to objects,
  // functions and symbols only, so that cause is the failure to hold it.
  assert.equal(error.cause.constructor, Error);
  assert.equal(error.cause.code, 'InvalidArg');
  assert.equal(error.cause.message, 'Create Error reference failed');
  assert.equal(Object.hasOwn(error.cause, 'cause'), false);
});

test('a thrown primitive cannot be held and is reported as such', () => {
  const error = caught(() => binding.diffSync(throwingInsideStringify('a string')));
  assert.equal(error.code, 'InvalidArg');
  assert.equal(error.message, 'Create Error reference failed');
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

test('an exception raised while describing an argument wins', async (t) => {
  const fromGetter = new SyntaxError('name getter');
  class Named { static get name() { throw fromGetter; } }
  assert.equal(caught(() => binding.diffSync('old', Named)), fromGetter);

  await t.test('a thrown value whose string form throws', () => {
    // Reading the reason of the first throw raises a second exception, which
    // is pending when the error is thrown and so is what JavaScript sees.
    const fromToString = new URIError('toString');
    const error = caught(() => binding.diffSync(throwingInsideStringify(
      { toString() { throw fromToString; } })));
    assert.equal(error, fromToString);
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
