'use strict';
// The checksum trailer is the one right where the patch's bzip2 stream
// ends, whatever holds the patch and whatever follows the trailer: a wrong
// old file is refused by every entry point, from a regular file, a FIFO, a
// pipe named by path and standard input alike, however many bytes come
// after the trailer. A bare stream followed by the same bytes has nothing
// to be checked against and is applied as it is.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const binding = require('..');
const { cliPath } = require('../lib/locate');
const { tempDir, writePair, childEnv } = require('./support');

const posix = process.platform !== 'win32';
const mismatch = 'old file does not match the patch';

// One call of the module in a child process, for a patch read from the
// child's standard input by path: prints {ok} or {message}.
const runner = `
  const b = require(${JSON.stringify(path.resolve(__dirname, '..'))});
  const [how, oldPath, outPath, patchPath] = process.argv.slice(1);
  const done = (error) => process.stdout.write(JSON.stringify(error ? { message: error.message } : { ok: true }));
  try {
    if (how === 'patchSync') { b.patchSync(oldPath, outPath, patchPath); done(); }
    else b.patch(oldPath, outPath, patchPath, { atomic: how === 'patch atomic' }).then(() => done(), done);
  } catch (error) { done(error); }`;

// The same call in this process.
async function callHere(how, oldPath, outPath, patchPath) {
  try {
    if (how === 'patchSync') binding.patchSync(oldPath, outPath, patchPath);
    else await binding.patch(oldPath, outPath, patchPath, { atomic: how === 'patch atomic' });
    return { ok: true };
  } catch (error) {
    return { message: error.message };
  }
}

// Where the patch comes from: its path, and what feeds it.
const containers = [
  { name: 'regular file', feed: (bytes, file) => ({ path: file }) },
  {
    name: 'FIFO',
    posixOnly: true,
    feed: (bytes, file) => {
      const fifo = `${file}.fifo`;
      fs.rmSync(fifo, { force: true });
      assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
      // A writer of its own, which waits for the reader to open it.
      const writer = spawn('sh', ['-c', 'cat "$0" > "$1"', file, fifo], { stdio: 'ignore' });
      return { path: fifo, writer };
    },
  },
  // Standard input a pipe made by the shell (Node's own stdio pipes are
  // sockets, which cannot be opened by path).
  { name: 'pipe by path', posixOnly: true, feed: (bytes, file) => ({ path: '/dev/stdin', piped: file }) },
];

// Runs `command` with its standard input given by `fed`.
function run(command, args, fed, options = {}) {
  if (fed.piped) {
    return spawnSync('sh', ['-c', 'cat "$0" | "$@"', fed.piped, command, ...args], options);
  }
  return spawnSync(command, args, fed.input ? { ...options, input: fed.input } : options);
}

function outcomeOf(child) {
  return child.status === 0 ? 'ok' : (child.stderr.toString().includes(mismatch) ? 'mismatch' : `other: ${child.stderr}`);
}

async function settle(fed) {
  if (!fed.writer) return;
  if (fed.writer.exitCode === null) {
    // A call that failed before it opened the FIFO leaves the writer waiting.
    fs.closeSync(fs.openSync(fed.path, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
    await new Promise((resolve) => fed.writer.once('exit', resolve));
  }
}

test('the trailer right after the stream is checked, whatever follows it and whatever holds it', async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  const checked = path.join(dir, 'checked.bz');
  const bare = path.join(dir, 'bare.bz');
  binding.diffSync(files.old, files.new, checked, { checksum: true });
  binding.diffSync(files.old, files.new, bare);
  const wrongOld = path.join(dir, 'wrong-old');
  const changed = Buffer.from(files.oldBytes);
  changed[4321] ^= 0x08;
  fs.writeFileSync(wrongOld, changed);

  // Fewer under Windows, where every process starts slowly.
  const tails = (posix ? [1, 2, 8, 103, 104, 4096] : [1, 104, 4096]).map((n) => Buffer.alloc(n, n & 0xff));
  const patches = [];
  for (const tail of tails) {
    for (const [kind, base] of [['trailer', checked], ['bare', bare]]) {
      const file = path.join(dir, `${kind}-${tail.length}.bz`);
      fs.writeFileSync(file, Buffer.concat([fs.readFileSync(base), tail]));
      // With the trailer a wrong old file is refused; without it, nothing
      // can tell, and the patch applies.
      patches.push({ what: `${kind} + ${tail.length} bytes`, file, expected: kind === 'trailer' ? 'mismatch' : 'ok' });
    }
  }
  const tool = cliPath();
  const entryPoints = ['patchSync', 'patch', 'patch atomic', ...(tool ? ['cli patch', 'cli verify'] : [])];
  const uses = containers.filter((c) => posix || !c.posixOnly);
  // (Wine's node.exe cannot feed a child's standard input.)
  if (tool && posix) uses.push({ name: 'standard input (-)', cliOnly: true, feed: (bytes) => ({ path: '-', input: bytes }) });

  for (const p of patches) {
    const bytes = fs.readFileSync(p.file);
    for (const container of uses) {
      for (const how of entryPoints) {
        if (container.cliOnly && !how.startsWith('cli')) continue;
        const where = `${p.what}, ${container.name}, ${how}`;
        const out = path.join(dir, 'out.bin');
        fs.rmSync(out, { force: true });
        const fed = container.feed(bytes, p.file);
        let outcome;
        if (how.startsWith('cli')) {
          const args = how === 'cli verify' ? ['verify', wrongOld, fed.path] : ['-q', 'patch', wrongOld, out, fed.path];
          outcome = outcomeOf(run(tool, args, fed));
        } else {
          let result;
          if (fed.piped) {
            const child = run(process.execPath, ['-e', runner, how, wrongOld, out, fed.path], fed,
              { env: childEnv() });
            result = JSON.parse(child.stdout.toString() || '{}');
          } else {
            result = await callHere(how, wrongOld, out, fed.path);
          }
          outcome = result.ok ? 'ok' : (result.message === mismatch ? 'mismatch' : `other: ${result.message}`);
        }
        await settle(fed);
        assert.equal(outcome, p.expected, where);
        if (how !== 'cli verify') assert.equal(fs.existsSync(out), p.expected === 'ok', `${where}: the new file`);
      }
    }
  }

  // The right old file gives the new file through the trailer-checked
  // patch with bytes after it.
  const out = path.join(dir, 'out.bin');
  binding.patchSync(files.old, out, patches[patches.length - 2].file);
  assert.ok(fs.readFileSync(out).equals(files.newBytes));
  if (tool) {
    const verified = spawnSync(tool, ['verify', files.old, patches[0].file]);
    assert.equal(verified.status, 0);
    assert.match(verified.stdout.toString(), /^verify: the patch matches the old file \(both files checked/);
    const unchecked = spawnSync(tool, ['verify', files.old, patches[1].file]);
    assert.equal(unchecked.status, 0);
    assert.match(unchecked.stdout.toString(), /^verify: the patch applies to the old file \(it has no checksum trailer/);
  }
});

// Bytes after the stream that already differ from the trailer's magic are
// all that is read of them: a writer that keeps its pipe open after them
// is not waited on.
test('a pipe left open after other bytes is not waited on', {
  skip: posix ? false : 'no FIFOs', timeout: 60000,
}, async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 16 * 1024);
  binding.diffSync(files.old, files.new, files.patch);
  const fifo = path.join(dir, 'fifo');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const writer = spawn('sh', ['-c', 'exec 3>"$1"; cat "$0" >&3; printf x >&3; sleep 600', files.patch, fifo],
    { stdio: 'ignore' });
  t.after(() => writer.kill('SIGKILL'));
  await binding.patch(files.old, files.rebuilt, fifo);
  assert.ok(fs.readFileSync(files.rebuilt).equals(files.newBytes));
});
