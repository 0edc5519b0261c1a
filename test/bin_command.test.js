'use strict';
// The package's `bzdelta` command (bin/bzdelta.js) stopped by a signal
// while the tool it runs is at work: it passes the signal on, ends only
// after the tool has ended, and ends as the tool did. Sent to the command
// alone (what child.kill(), a CI timeout or a process manager does), and to
// its whole process group (what Ctrl-C in a terminal does: the tool gets
// the signal directly too, and must not get it twice).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cliPath, root } = require('../lib/locate');
const { tempDir, writePair, childEnv } = require('./support');

const tool = cliPath();
const command = path.join(root, 'bin', 'bzdelta.js');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The pid of the process whose parent is `parent`, or null.
function childOf(parent) {
  // Without a preloaded sanitizer runtime (scripts/sanitize.sh), under which
  // ps never ends.
  const { LD_PRELOAD, ...env } = process.env;
  const ps = spawnSync('ps', ['-A', '-o', 'pid=', '-o', 'ppid='], { encoding: 'utf8', env });
  assert.ifError(ps.error);
  const line = ps.stdout.split('\n').map((l) => l.trim().split(/\s+/).map(Number))
    .find(([, ppid]) => ppid === parent);
  return line ? line[0] : null;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

const temporaries = (dir) => fs.readdirSync(dir).filter((name) => name.includes('.bzdelta-'));

// How the command ends for each signal: the tool's exit status for the
// stop it was asked for (a SIGHUP reaches a tool that does not handle it as
// SIGTERM), and the line it prints.
const kCases = [
  { signal: 'SIGTERM', to: 'command', statuses: [143] },
  { signal: 'SIGINT', to: 'command', statuses: [130] },
  { signal: 'SIGHUP', to: 'command', statuses: [129, 143] },
  { signal: 'SIGINT', to: 'group', statuses: [130] },
  { signal: 'SIGTERM', to: 'group', statuses: [143] },
];
const kStopLine = { 130: /^bzdelta: Cancelled: interrupted by SIGINT\n$/,
  143: /^bzdelta: Cancelled: interrupted by SIGTERM\n$/, 129: /^bzdelta: Cancelled: / };

test('a stop signal: the command ends after the tool, as the tool ended, no partial output', {
  skip: process.platform === 'win32' ? 'Windows has no signals to send another process: kill() ends it outright' : false,
}, async (t) => {
  assert.ok(tool, 'no bzdelta executable in the build directory');
  const dir = tempDir(t);
  // A diff of some seconds on one thread.
  const files = writePair(dir, 12 << 20);
  const before = Buffer.from('the target before the command');
  const leftRunning = new Set();
  t.after(() => { for (const pid of leftRunning) if (alive(pid)) process.kill(pid, 'SIGKILL'); });

  for (const { signal, to, statuses } of kCases) await t.test(`${signal} to the ${to}`, async () => {
    const what = `${signal} to the ${to}`;
    const out = path.join(dir, `${signal}-${to}`);
    fs.mkdirSync(out);
    const target = path.join(out, 'out.patch');
    fs.writeFileSync(target, before);

    // In a process group of its own, so that a signal to the group reaches
    // the command and the tool only.
    const child = spawn(process.execPath, [command, '-q', '-f', 'diff', files.old, files.new, target], {
      detached: true, stdio: ['ignore', 'pipe', 'pipe'], env: { ...childEnv(), BZDELTA_THREADS: '1' },
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    let toolPid = null;
    const closed = new Promise((resolve) => child.on('close', resolve));
    // At its exit: is the tool still there, and what did it leave?
    const exited = new Promise((resolve) => child.on('exit', (status, killedBy) => resolve({
      status, killedBy, toolAlive: toolPid !== null && alive(toolPid), temporaries: temporaries(out),
    })));

    // The tool at work: started, and writing its temporary file.
    for (let i = 0; i < 500 && (toolPid === null || temporaries(out).length === 0); i++) {
      toolPid ??= childOf(child.pid);
      await sleep(10);
    }
    assert.ok(toolPid !== null && temporaries(out).length > 0, `${what}: the tool did not start`);
    leftRunning.add(toolPid);
    process.kill(to === 'group' ? -child.pid : child.pid, signal);

    const r = await exited;
    await closed;
    assert.equal(r.toolAlive, false, `${what}: the command ended before the tool`);
    assert.deepEqual(r.temporaries, [], `${what}: a temporary file left`);
    const left = fs.readFileSync(target);
    if (left.equals(before)) {
      assert.ok(r.killedBy === null && statuses.includes(r.status),
        `${what}: ${JSON.stringify([r.status, r.killedBy, stderr])}, expected status ${statuses}`);
      assert.match(stderr, kStopLine[r.status], what);
    } else {
      // The tool finished before it saw the signal: the patch is complete.
      assert.deepEqual([r.status, r.killedBy, stderr], [0, null, ''], what);
      const rebuilt = path.join(out, 'rebuilt');
      assert.equal(spawnSync(tool, ['-q', 'patch', files.old, rebuilt, target]).status, 0, what);
      assert.ok(fs.readFileSync(rebuilt).equals(files.newBytes), `${what}: a partial patch`);
    }
  });
});

test('a tool killed by a signal: the command dies of the same signal', {
  skip: process.platform === 'win32' ? 'Windows has no signals' : false,
}, async (t) => {
  assert.ok(tool, 'no bzdelta executable in the build directory');
  const dir = tempDir(t);
  const files = writePair(dir, 12 << 20);
  const child = spawn(process.execPath, [command, '-q', 'diff', files.old, files.new, path.join(dir, 'p')], {
    stdio: ['ignore', 'ignore', 'pipe'], env: { ...childEnv(), BZDELTA_THREADS: '1' },
  });
  const exited = new Promise((resolve) => child.on('exit', (status, killedBy) => resolve({ status, killedBy })));
  let toolPid = null;
  for (let i = 0; i < 500 && toolPid === null; i++) {
    toolPid = childOf(child.pid);
    await sleep(10);
  }
  assert.ok(toolPid !== null, 'the tool did not start');
  process.kill(toolPid, 'SIGKILL');
  assert.deepEqual(await exited, { status: null, killedBy: 'SIGKILL' });
});
