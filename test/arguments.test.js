'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const binding = require('..');
const { tempDir, writePair } = require('./support');

const FUNCTIONS = ['diffSync', 'patchSync', 'diff', 'patch'];

function conversionMessage(description) {
  return `Failed to convert JavaScript value \`${description}\` into native type \`String\``;
}

// Calls `name` and expects it to throw at once, from the call itself: for
// diff and patch that means no Promise comes back.
function throwsAtOnce(name, args, check, receiver = undefined) {
  let returned;
  assert.throws(() => { returned = binding[name].apply(receiver, args); }, check);
  assert.equal(returned, undefined);
}

// Values that are not primitive strings, and how the failure describes them.
const bareArrow = [() => {}][0]; // no name is inferred for an array element
const ARGUMENT_CASES = [
  ['no arguments', [], 'Undefined'],
  ['undefined', [undefined], 'Undefined'],
  ['null', [null], 'Null'],
  ['true', [true], 'Boolean true '],
  ['false', [false], 'Boolean false '],
  ['an integer', [5], 'Number 5 '],
  ['NaN', [NaN], 'Number NaN '],
  ['Infinity', [Infinity], 'Number Infinity '],
  ['a number in exponent form', [1e21], 'Number 1e+21 '],
  ['a symbol', [Symbol('s')], 'Symbol'],
  ['a bigint', [10n], 'Unknown'],
  ['a plain object', [{ a: 1, b: 'x' }], 'Object {"a":1,"b":"x"}'],
  ['an array', [[1, 'x', null]], 'Object [1,"x",null]'],
  ['a boxed string', [new String('abc')], 'Object "abc"'],
  ['a Buffer', [Buffer.from([1, 2])], 'Object {"type":"Buffer","data":[1,2]}'],
  ['a URL', [new URL('file:///tmp/a b')], 'Object "file:///tmp/a%20b"'],
  ['an anonymous arrow function', [bareArrow], 'function anonymous(..) '],
  ['a class', [class Foo {}], 'function Foo(..) '],
  // The failure is the one for the value JSON.stringify returned.
  ['an object whose JSON is undefined', [{ toJSON() { return undefined; } }], 'Undefined'],
  ['a function whose name is a number',
    [Object.defineProperty(function f() {}, 'name', { value: 5 })], 'Number 5 '],
  ['a bad second argument', ['old', 5, 'patch'], 'Number 5 '],
  ['a bad third argument', ['old', 'new', false], 'Boolean false '],
  ['two bad arguments: only the first is reported', [null, 5, 'patch'], 'Null'],
  ['a bad argument after a fourth one', [5, 'new', 'patch', 'extra'], 'Number 5 '],
];

test('arguments that are not strings are rejected, described by kind', async (t) => {
  for (const name of FUNCTIONS) {
    for (const [label, args, description] of ARGUMENT_CASES) {
      await t.test(`${name}: ${label}`, () => {
        throwsAtOnce(name, args, (error) => {
          assert.equal(error.constructor, Error);
          assert.equal(error.code, 'StringExpected');
          assert.equal(error.message, conversionMessage(description));
          assert.equal(Object.hasOwn(error, 'cause'), false);
          return true;
        });
      });
    }
  }
});

test('the receiver plays no part', () => {
  for (const name of FUNCTIONS) {
    for (const receiver of [null, {}, 42, binding]) {
      throwsAtOnce(name, ['old', 5], (error) => {
        assert.equal(error.code, 'StringExpected');
        assert.equal(error.message, conversionMessage('Number 5 '));
        return true;
      }, receiver);
    }
  }
});

test('a cyclic object throws the TypeError of JSON.stringify itself', () => {
  const cyclic = { name: 'loop' };
  cyclic.self = cyclic;
  let expected;
  try { JSON.stringify(cyclic); } catch (error) { expected = error; }
  for (const name of FUNCTIONS) {
    throwsAtOnce(name, [cyclic, 'new', 'patch'], (error) => {
      assert.equal(error.constructor, TypeError);
      assert.equal(error.message, expected.message);
      assert.equal(error.code, undefined);
      return true;
    });
  }
});

test('strings reach the operation as they are', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 4096);
  const nulError = { code: 'GenericFailure', message: 'file name contained an unexpected NUL byte' };

  await t.test('an embedded NUL', async () => {
    assert.throws(() => binding.diffSync(`${files.old}\0tail`, files.new, files.patch), nulError);
    await assert.rejects(binding.patch(files.old, files.new, `${files.patch}\0`), nulError);
    assert.equal(fs.existsSync(files.patch), false);
  });

  await t.test('an empty string', () => {
    assert.throws(() => binding.diffSync(files.old, '', files.patch),
      { code: 'GenericFailure', message: 'No such file or directory (os error 2)' });
  });

  await t.test('an unpaired surrogate becomes U+FFFD', () => {
    // The host writes an unpaired surrogate as the replacement character, so
    // this name finds the file whose name holds U+FFFD.
    const named = path.join(dir, 'old\uFFFD.bin');
    fs.copyFileSync(files.old, named);
    binding.diffSync(path.join(dir, 'old\uD800.bin'), files.new, files.patch);
    binding.patchSync(files.old, files.rebuilt, files.patch);
    assert.deepEqual(fs.readFileSync(files.rebuilt), files.newBytes);
  });

  await t.test('a fourth argument is ignored, whatever it is', () => {
    for (const extra of [Symbol('x'), 10n, { a: 1 }, undefined]) {
      assert.equal(binding.diffSync(files.old, files.new, files.patch, extra), undefined);
    }
  });
});
