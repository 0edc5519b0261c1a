'use strict';
// Every ```js block of README.md and of docs/*.md, run as written in a
// folder of its own, against this package installed there by name.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { pathToFileURL } = require('node:url');

const { childEnv, tempDir } = require('./support');

const root = path.resolve(__dirname, '..');
// The documents whose examples run, relative to the root.
const documents = ['README.md', ...fs.readdirSync(path.join(root, 'docs'))
  .filter((name) => name.endsWith('.md')).sort().map((name) => `docs/${name}`)];
const jsBlocks = (text) => [...text.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
const blocksOf = new Map(documents.map((document) =>
  [document, jsBlocks(fs.readFileSync(path.join(root, document), 'utf8'))]));
const blocks = [...blocksOf].flatMap(([document, codes]) =>
  codes.map((code, index) => ({ document, index, code })));

// node_modules/bzdelta in `dir`: a link to this package, or where links
// cannot be made (Windows without the privilege, wine) a package of that
// name whose entry points load this package's own.
function installByName(dir) {
  const target = path.join(dir, 'node_modules', 'bzdelta');
  fs.mkdirSync(path.dirname(target));
  if (process.platform !== 'win32') {
    fs.symlinkSync(root, target, 'dir');
    return;
  }
  const entry = (file) => JSON.stringify(pathToFileURL(path.join(root, file)).href);
  fs.mkdirSync(target);
  fs.writeFileSync(path.join(target, 'package.json'), JSON.stringify({
    name: 'bzdelta',
    exports: { '.': { import: './index.mjs', require: './index.js' } },
  }));
  fs.writeFileSync(path.join(target, 'index.js'),
    `module.exports = require(${JSON.stringify(path.join(root, 'index.js'))});\n`);
  fs.writeFileSync(path.join(target, 'index.mjs'),
    `export * from ${entry('index.mjs')};\nexport { default } from ${entry('index.mjs')};\n`);
}

test('the README and the API reference have code examples to run', () => {
  const count = (document) => blocksOf.get(document).length;
  assert.ok(count('README.md') >= 1, `README.md: ${count('README.md')} blocks`);
  assert.ok(count('docs/api.md') >= 3, `docs/api.md: ${count('docs/api.md')} blocks`);
});

test('every JavaScript example of the README and the docs runs as written', async (t) => {
  const base = crypto.randomBytes(64 * 1024);
  for (const { document, index, code } of blocks) {
    await t.test(`${document} block ${index + 1}: ${code.split('\n')[0]}`, (t) => {
      const dir = tempDir(t);
      installByName(dir);
      // The files an example reads without writing them first: every
      // quoted *.bin name, as related versions of one file.
      const names = [...new Set([...code.matchAll(/'([\w.-]+\.bin)'/g)].map((m) => m[1]))];
      for (const [k, name] of names.entries()) {
        const bytes = Buffer.from(base);
        for (let i = k; i < bytes.length; i += 997) bytes[i] ^= k + 1;
        fs.writeFileSync(path.join(dir, name), bytes);
      }
      const file = /^import /m.test(code) ? 'example.mjs' : 'example.js';
      fs.writeFileSync(path.join(dir, file), code);
      const run = spawnSync(process.execPath, [file], { cwd: dir, encoding: 'utf8',
        env: childEnv() });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stderr, '', 'an example writes nothing to standard error');
      assert.doesNotMatch(run.stdout, /\bfalse\b/, 'an example that prints a check prints true');
    });
  }
});
