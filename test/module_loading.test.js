'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { test } = require('node:test');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const pkg = require('..');
const { modulePath, platformPackageName, toolName } = require('../lib/locate');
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

// An installed package laid out in a temporary project, as npm lays it out:
// node_modules/bzdelta (its loader and its install command's check),
// node-gyp-build, and the platform package for this system, whose module
// is this build's module or a file that does not load, and whose version is
// the main package's or another. In a fresh node without BZDELTA_BUILD_DIR,
// the module loaded, the tool picked and the install command's verdict.
function installedLayout(dir, { platform, build }) {
  const modules = path.join(dir, 'node_modules');
  const main = path.join(modules, 'bzdelta');
  const root = path.resolve(__dirname, '..');
  for (const file of ['index.js', 'package.json', 'lib/locate.js', 'lib/memory.js',
    'scripts/build-requirements.js']) {
    fs.mkdirSync(path.dirname(path.join(main, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(main, file));
  }
  fs.cpSync(path.dirname(require.resolve('node-gyp-build/package.json')), path.join(modules, 'node-gyp-build'),
    { recursive: true });
  const version = require('../package.json').version;
  const name = platformPackageName();
  if (platform) {
    const pkgDir = path.join(modules, name);
    fs.mkdirSync(pkgDir);
    fs.writeFileSync(path.join(pkgDir, 'package.json'),
      JSON.stringify({ name, version: platform.version ?? version }));
    if (platform.loads) fs.copyFileSync(modulePath(), path.join(pkgDir, 'bzdelta.node'));
    else fs.writeFileSync(path.join(pkgDir, 'bzdelta.node'), 'not a shared object');
    fs.writeFileSync(path.join(pkgDir, toolName()), 'the tool');
  }
  if (build) {
    fs.mkdirSync(path.join(main, 'build', 'Release'), { recursive: true });
    fs.copyFileSync(modulePath(), path.join(main, 'build', 'Release', 'bzdelta.node'));
  }
  const script = `
    const out = {};
    try {
      out.keys = Object.keys(require(${JSON.stringify(main)}));
    } catch (error) {
      out.error = error.message;
    }
    out.loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
    out.tool = require(${JSON.stringify(path.join(main, 'lib', 'locate.js'))}).cliPath();
    out.status = require(${JSON.stringify(path.join(main, 'scripts', 'build-requirements.js'))}).moduleStatus();
    console.log(JSON.stringify(out));`;
  const env = { ...process.env };
  delete env.BZDELTA_BUILD_DIR;
  const run = spawnSync(process.execPath, ['-e', script], { cwd: dir, env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return { main, pkgDir: path.join(modules, name), name, report: JSON.parse(run.stdout) };
}

test('the platform package is loaded first when it is of this version and loads, else the build', async (t) => {
  const cases = [
    { name: 'fits', platform: { loads: true }, build: true, from: 'platform' },
    { name: 'does not load', platform: { loads: false }, build: true, from: 'build' },
    { name: 'another version', platform: { loads: true, version: '0.0.1' }, build: true, from: 'build' },
    { name: 'none', platform: null, build: true, from: 'build' },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { main, pkgDir, name, report } = installedLayout(tempDir(t), c);
      assert.deepEqual(report.keys, [...EXPORTS, ...MEMORY_EXPORTS]);
      const file = c.from === 'platform' ? path.join(pkgDir, 'bzdelta.node')
        : path.join(main, 'build', 'Release', 'bzdelta.node');
      assert.deepEqual(report.loaded, [file]);
      assert.deepEqual(report.status, {
        file, name: c.from === 'platform' ? `${name}/bzdelta.node` : path.join('build', 'Release', 'bzdelta.node'),
        error: null,
      });
      // The tool: the platform package's when it is of this version.
      assert.equal(report.tool, c.platform && !c.platform.version ? path.join(pkgDir, toolName()) : null);
    });
  }
});

test('a platform package that does not load, and no build: the error and the install command name it', (t) => {
  const { pkgDir, name, report } = installedLayout(tempDir(t), { platform: { loads: false }, build: false });
  assert.match(report.error, new RegExp(`^bzdelta: ${name}/bzdelta\\.node does not load: .+, and no native ` +
    `module was built or prebuilt for ${process.platform}-${process.arch}; build it with`));
  assert.deepEqual(report.loaded, []);
  assert.equal(report.status.file, path.join(pkgDir, 'bzdelta.node'));
  assert.equal(report.status.name, `${name}/bzdelta.node`);
  assert.ok(report.status.error, 'the install command sees that it does not load');
});
