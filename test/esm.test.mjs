// The module through `import`: named and default imports, the same
// functions as require('bzdelta') gives, and the package's own name.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import bzdelta, { diff, diffSync, patch, patchSync, DiffTask, PatchTask } from '../index.mjs';
import {
  diffBufferSync, patchBufferSync, diffBuffer, patchBuffer,
  verifySync, verify, verifyBufferSync, verifyBuffer,
} from '../index.mjs';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const require = createRequire(import.meta.url);
const required = require('..');
const { childEnv } = require('./support.js');

test('named and default imports are the functions require gives', () => {
  const named = {
    diffSync, patchSync, diff, patch, DiffTask, PatchTask,
    diffBufferSync, patchBufferSync, diffBuffer, patchBuffer,
    verifySync, verify, verifyBufferSync, verifyBuffer,
  };
  for (const [name, value] of Object.entries(named)) {
    assert.equal(typeof value, 'function', name);
    assert.equal(value, required[name], name);
    assert.equal(bzdelta[name], value, name);
  }
  assert.deepEqual(Object.keys(named), Object.keys(required));
  assert.equal(bzdelta, required);
});

test('a package that depends on bzdelta imports it by name, both ways', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bzdelta-esm-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'bzdelta'), 'dir');
  fs.writeFileSync(path.join(dir, 'old'), 'one two three '.repeat(500));
  fs.writeFileSync(path.join(dir, 'new'), 'one two four '.repeat(500));
  const programs = {
    'named.mjs': `import { diff, patch } from 'bzdelta';
      await diff('old', 'new', 'named.patch');
      await patch('old', 'named.out', 'named.patch');`,
    'default.mjs': `import bzdelta from 'bzdelta';
      bzdelta.diffSync('old', 'new', 'default.patch');
      bzdelta.patchSync('old', 'default.out', 'default.patch');`,
    'required.cjs': `const { diffSync, patchSync } = require('bzdelta');
      diffSync('old', 'new', 'required.patch');
      patchSync('old', 'required.out', 'required.patch');`,
  };
  for (const [name, source] of Object.entries(programs)) {
    fs.writeFileSync(path.join(dir, name), source);
    const run = spawnSync(process.execPath, [name], { cwd: dir, encoding: 'utf8', env: childEnv() });
    assert.equal(run.status, 0, `${name}: ${run.stderr}`);
    const out = path.join(dir, `${path.parse(name).name}.out`);
    assert.deepEqual(fs.readFileSync(out), fs.readFileSync(path.join(dir, 'new')), name);
  }
});
