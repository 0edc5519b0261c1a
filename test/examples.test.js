'use strict';
// The scripts of examples/, run as users run them, on small generated files:
// the updater (applied, refused, interrupted with Ctrl-C), the build server
// (patches from several old releases) and the in-memory patch of a download
// (served from a loopback HTTP server).
const assert = require('node:assert/strict');
const { execFile, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { test } = require('node:test');

const { diffSync, patchBufferSync } = require('..');
const { tempDir, writePair, writeLargePair, childEnv } = require('./support');

const examples = path.resolve(__dirname, '..', 'examples');

// Runs an example to its end: its exit code and output.
function run(script, args, cwd) {
  return new Promise((resolve) => {
    execFile(process.execPath, [path.join(examples, script), ...args],
      { cwd, env: childEnv(), timeout: 60000 }, (error, stdout, stderr) => {
        resolve({ code: error ? error.code : 0, stdout, stderr });
      });
  });
}

test('the updater verifies and applies a patch in place, and refuses one that does not fit',
  async (t) => {
    const dir = tempDir(t);
    const files = writePair(dir);
    diffSync(files.old, files.new, files.patch, { checksum: true });
    const updated = await run('updater.mjs', [files.old, files.patch], dir);
    assert.equal(updated.code, 0, updated.stderr);
    assert.match(updated.stdout, /^verifying: 100%$/m);
    assert.match(updated.stdout, /^applying: 100%$/m);
    assert.ok(fs.readFileSync(files.old).equals(files.newBytes));
    // Applied again, to the new file: the trailer refuses it.
    const refused = await run('updater.mjs', [files.old, files.patch], dir);
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /old file does not match the patch/);
    assert.ok(fs.readFileSync(files.old).equals(files.newBytes));
    assert.deepEqual(fs.readdirSync(dir).sort(), ['new.bin', 'old.bin', 'patch.bz']);
  });

test('Ctrl-C stops the updater and leaves the installed file as it was', {
  skip: process.platform === 'win32' ? 'Windows has no SIGINT to send another process' : false,
}, async (t) => {
  const dir = tempDir(t);
  // Fresh random bytes in the new file: their bzip2 blocks take a while to
  // decode, so the interrupt comes while the work runs.
  const files = writeLargePair(dir, 4 << 20, 8 << 20);
  diffSync(files.old, files.new, files.patch, { checksum: true });
  const child = spawn(process.execPath, [path.join(examples, 'updater.mjs'), files.old,
    files.patch], { cwd: dir, env: childEnv() });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  child.stdout.once('data', () => child.kill('SIGINT'));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 130, stderr);
  assert.match(stderr, /interrupted: nothing was changed/);
  assert.ok(fs.readFileSync(files.old).equals(files.oldBytes));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['large-new.bin', 'large-old.bin', 'large.patch']);
});

test('the build server makes a checked patch from each old release', async (t) => {
  const dir = tempDir(t);
  const newRelease = crypto.randomBytes(96 * 1024);
  const olds = [];
  for (let i = 0; i < 5; i++) {
    const old = Buffer.from(newRelease);
    for (let at = i * 1000; at < old.length; at += 7919 + i) old[at] ^= 0x20;
    olds.push(path.join(dir, `app-1.${i}.bin`));
    fs.writeFileSync(olds[i], old.subarray(0, old.length - i * 500));
  }
  fs.writeFileSync(path.join(dir, 'app-2.0.bin'), newRelease);
  const built = await run('build-server.mjs', ['app-2.0.bin', 'patches', ...olds], dir);
  assert.equal(built.code, 0, built.stderr);
  assert.match(built.stdout, /^5 patches in \d+ ms/m);
  for (const old of olds) {
    const patch = fs.readFileSync(path.join(dir, 'patches',
      `${path.basename(old)}-to-app-2.0.bin.patch`));
    assert.ok(patchBufferSync(fs.readFileSync(old), patch).equals(newRelease), old);
    // Checked: another release is refused.
    assert.throws(() => patchBufferSync(newRelease, patch), {
      message: 'old file does not match the patch',
    });
  }
});

test('the download example patches in memory and writes the new file only when it fits',
  async (t) => {
    const dir = tempDir(t);
    const files = writePair(dir);
    diffSync(files.old, files.new, files.patch, { checksum: true });
    const served = { '/good.patch': fs.readFileSync(files.patch), '/bad.patch': files.newBytes };
    const server = http.createServer((request, response) => {
      const body = served[request.url];
      response.writeHead(body ? 200 : 404);
      response.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    const url = (name) => `http://127.0.0.1:${server.address().port}/${name}`;
    // Some hosts (the Windows Node.js under wine) cannot connect to a
    // loopback server at all: the example has nothing to download there.
    try {
      await (await fetch(url('good.patch'))).arrayBuffer();
    } catch (error) {
      t.skip(`this host cannot connect to a loopback server (${error.cause?.code ?? error.message})`);
      return;
    }

    const got = await run('download-patch.js', [files.old, url('good.patch'), 'out.bin'], dir);
    assert.equal(got.code, 0, got.stderr);
    assert.ok(fs.readFileSync(path.join(dir, 'out.bin')).equals(files.newBytes));
    for (const [name, message] of [['bad.patch', /bzip2: bz2 header missing/],
      ['missing.patch', /HTTP 404/]]) {
      const failed = await run('download-patch.js', [files.old, url(name), 'other.bin'], dir);
      assert.equal(failed.code, 1, name);
      assert.match(failed.stderr, message);
    }
    assert.equal(fs.existsSync(path.join(dir, 'other.bin')), false);
  });
