'use strict';
// Stress: a thousand calls in flight on worker pools of 1, 4 and 64 threads,
// the module in eight Workers at once, a Worker terminated while its tasks
// run, and process.exit with tasks in flight. Each scenario runs in a child
// node process, so an abort or a hang shows as that child's fate.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const { tempDir, writePair } = require('./support');

const root = path.resolve(__dirname, '..');

// Runs `source` in a child node with `env` added; resolves with its exit
// code, signal and output.
function runChild(source, { env = {}, args = [], timeout = 120000 } = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', source, '--', ...args], {
      env: { ...process.env, ...env },
      timeout,
      maxBuffer: 16 * 1024 * 1024,
    }, (error, stdout, stderr) => {
      resolve({
        code: error ? error.code ?? null : 0,
        signal: error ? error.signal ?? null : null,
        stdout,
        stderr,
      });
    });
  });
}

// Starts CALLS diff and patch calls at once, a third of them bad, and
// reports how each settled. A call that settles twice, or never, or with
// the wrong outcome, is counted as wrong.
const loadSource = `
  const fs = require('node:fs');
  const path = require('node:path');
  const [root, dir, calls] = process.argv.slice(1);
  const binding = require(root);
  const f = (name) => path.join(dir, name);
  const newBytes = fs.readFileSync(f('new.bin'));
  binding.diffSync(f('old.bin'), f('new.bin'), f('good.bz'));
  fs.writeFileSync(f('garbage.bz'), 'not a bzip2 stream');
  fs.writeFileSync(f('cut.bz'), fs.readFileSync(f('good.bz')).subarray(0, 40));

  const kinds = [
    // [name, start(i), expected rejection or null, check after success]
    ['diff', (i) => binding.diff(f('old.bin'), f('new.bin'), f('p' + i)), null,
      (i) => { binding.patchSync(f('old.bin'), f('c' + i), f('p' + i));
               return fs.readFileSync(f('c' + i)).equals(newBytes); }],
    ['patch', (i) => binding.patch(f('old.bin'), f('n' + i), f('good.bz')), null,
      (i) => fs.readFileSync(f('n' + i)).equals(newBytes)],
    ['diff of a missing file', (i) => binding.diff(f('missing'), f('new.bin'), f('p' + i)),
      'No such file or directory (os error 2)'],
    ['patch of garbage', (i) => binding.patch(f('old.bin'), f('n' + i), f('garbage.bz')),
      'bzip2: bz2 header missing'],
    ['patch cut short', (i) => binding.patch(f('old.bin'), f('n' + i), f('cut.bz')),
      'decompression not finished but EOF reached'],
    ['patch into a directory', (i) => binding.patch(f('old.bin'), dir, f('good.bz')),
      'Is a directory (os error 21)'],
  ];
  const settled = new Array(Number(calls)).fill(0);
  let fulfilled = 0, rejected = 0, wrong = 0;
  const started = Date.now();
  const all = [];
  for (let i = 0; i < settled.length; i++) {
    const [name, start, reason, verify] = kinds[i % kinds.length];
    all.push(start(i).then(() => {
      settled[i]++;
      fulfilled++;
      if (reason !== null || !verify(i)) { wrong++; console.error('wrong success', i, name); }
    }, (error) => {
      settled[i]++;
      rejected++;
      if (error.message !== reason || error.code !== 'GenericFailure') {
        wrong++; console.error('wrong failure', i, name, error.code, error.message);
      }
    }));
  }
  Promise.all(all).then(() => setTimeout(() => {
    const notOnce = settled.filter((n) => n !== 1).length;
    console.log(JSON.stringify({ calls: settled.length, fulfilled, rejected, wrong, notOnce,
                                 ms: Date.now() - started }));
  }, 100));
`;

for (const threads of [1, 4, 64]) {
  test(`1000 diff and patch calls in flight on a pool of ${threads}`, async (t) => {
    const dir = tempDir(t);
    writePair(dir, 4096);
    const r = await runChild(loadSource, {
      env: { UV_THREADPOOL_SIZE: String(threads) },
      args: [root, dir, '1000'],
    });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 0, r.stderr);
    const report = JSON.parse(r.stdout);
    t.diagnostic(`pool ${threads}: ${JSON.stringify(report)}`);
    assert.deepEqual({ ...report, ms: 0 },
      { calls: 1000, fulfilled: 334, rejected: 666, wrong: 0, notOnce: 0, ms: 0 });
  });
}

test('the module in 8 Workers at once', async (t) => {
  const dir = tempDir(t);
  writePair(dir, 32 * 1024);
  const source = `
    const { Worker } = require('node:worker_threads');
    const [root, dir] = process.argv.slice(1);
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const fs = require('node:fs');
      const path = require('node:path');
      const binding = require(workerData.root);
      const f = (name) => path.join(workerData.dir, name);
      const id = workerData.id;
      (async () => {
        for (let round = 0; round < 5; round++) {
          await binding.diff(f('old.bin'), f('new.bin'), f('p' + id));
          await binding.patch(f('old.bin'), f('n' + id), f('p' + id));
          binding.patchSync(f('old.bin'), f('s' + id), f('p' + id));
        }
        parentPort.postMessage(fs.readFileSync(f('n' + id)).equals(fs.readFileSync(f('new.bin'))) &&
                               fs.readFileSync(f('s' + id)).equals(fs.readFileSync(f('new.bin'))));
      })();
    \`;
    const runs = [];
    for (let id = 0; id < 8; id++) {
      const worker = new Worker(body, { eval: true, workerData: { root, dir, id } });
      runs.push(new Promise((resolve, reject) => {
        let ok = false;
        worker.on('message', (m) => { ok = m; });
        worker.on('error', reject);
        worker.on('exit', (code) => resolve(ok && code === 0));
      }));
    }
    Promise.all(runs).then((results) => console.log(JSON.stringify(results)));
  `;
  const r = await runChild(source, { args: [root, dir] });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), new Array(8).fill(true));
});

test('a Worker terminated while its tasks run leaves the main thread unharmed', async (t) => {
  const dir = tempDir(t);
  writePair(dir, 128 * 1024);
  const source = `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    const path = require('node:path');
    const [root, dir] = process.argv.slice(1);
    const binding = require(root);
    const f = (name) => path.join(dir, name);
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const path = require('node:path');
      const binding = require(workerData.root);
      const f = (name) => path.join(workerData.dir, name);
      for (let i = 0; i < 20; i++) {
        binding.diff(f('old.bin'), f('new.bin'), f('w' + workerData.round + '-' + i))
          .catch(() => {});
      }
      parentPort.postMessage('started');
    \`;
    (async () => {
      const codes = [];
      for (let round = 0; round < 4; round++) {
        const worker = new Worker(body, { eval: true, workerData: { root, dir, round } });
        await new Promise((resolve) => worker.once('message', resolve));
        codes.push(await worker.terminate());
      }
      // The main thread still works, and so does its pool.
      await binding.diff(f('old.bin'), f('new.bin'), f('main.bz'));
      await binding.patch(f('old.bin'), f('main.out'), f('main.bz'));
      const same = fs.readFileSync(f('main.out')).equals(fs.readFileSync(f('new.bin')));
      console.log(JSON.stringify({ codes, same }));
    })();
  `;
  const r = await runChild(source, { args: [root, dir] });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { codes: [1, 1, 1, 1], same: true });
});

test('process.exit with tasks in flight ends the process with its code', async (t) => {
  const dir = tempDir(t);
  writePair(dir, 128 * 1024);
  const source = `
    const path = require('node:path');
    const [root, dir] = process.argv.slice(1);
    const binding = require(root);
    const f = (name) => path.join(dir, name);
    for (let i = 0; i < 50; i++) {
      binding.diff(f('old.bin'), f('new.bin'), f('x' + i)).catch(() => {});
      binding.patch(f('old.bin'), f('y' + i), f('missing')).catch(() => {});
    }
    setImmediate(() => process.exit(7));
  `;
  for (const threads of ['1', '4']) {
    const r = await runChild(source, { env: { UV_THREADPOOL_SIZE: threads }, args: [root, dir] });
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 7, r.stderr);
    assert.equal(r.stderr, '');
  }
});
