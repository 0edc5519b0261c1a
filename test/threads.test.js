'use strict';
// diffSync, patchSync and the command-line tool when the thread pool cannot
// start its threads: under a process-count limit (which counts the user's
// threads and does not bind root, so a root run drops to "nobody" through
// setpriv) and under an address-space limit that leaves no room for the
// threads' stacks. The pool runs with the threads it got, down to none, so
// the operations give their usual bytes, or "out of memory" when the space
// the stacks took leaves too little for the work; the process never aborts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cliPath, modulePath } = require('../lib/locate');
const { tempDir, writePair } = require('./support');

const nobody = 65534;
const isRoot = process.getuid?.() === 0;
// The limits are POSIX resource limits, applied with util-linux's prlimit.
const noLimits = process.platform === 'win32'
  ? 'Windows has no per-process resource limits (prlimit)' : null;
const sanitized = /asan/.test(process.env.LD_PRELOAD ?? '') || process.env.ASAN_OPTIONS !== undefined;

function hasSetpriv() {
  const r = spawnSync('setpriv', ['--version'], { encoding: 'utf8' });
  return !r.error && r.status === 0;
}

function hasPrlimit() {
  const r = spawnSync('prlimit', ['--version'], { encoding: 'utf8' });
  return !r.error && r.status === 0;
}

// The threads of user `uid` now: the count RLIMIT_NPROC is checked against.
function threadsOf(uid) {
  let total = 0;
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let status;
    try {
      status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    } catch {
      continue;
    }
    const real = /^Uid:\s+(\d+)/m.exec(status);
    const threads = /^Threads:\s+(\d+)/m.exec(status);
    if (real && threads && Number(real[1]) === uid) total += Number(threads[1]);
  }
  return total;
}

// The user the limited runs are made as, and the command prefix that gets
// there; null when a process-count limit cannot bind (root that cannot
// drop its privileges).
function limitedUser() {
  if (!isRoot) return { uid: process.getuid(), prefix: [] };
  if (!hasSetpriv()) return null;
  return {
    uid: nobody,
    prefix: ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'],
  };
}

function run(command, args, options = {}) {
  const r = spawnSync(command, args, {
    encoding: 'utf8',
    // A guard only: a process that cannot start its own threads may hang.
    timeout: 120000,
    ...options,
    env: { ...process.env, BZDELTA_THREADS: '8', ...options.env },
  });
  assert.ifError(r.error);
  return r;
}

// A node process that loads the module and runs one operation, printing
// "ok" or the message of the error it threw.
function nodeScript(module, op, args) {
  return `const m = require(${JSON.stringify(module)});
try { m.${op}(...${JSON.stringify(args)}); console.log('ok'); }
catch (e) { console.log(e.message); }`;
}

// The pair, its patch, and copies of the module and the tool in a folder
// that the unprivileged user may read (the build directory may not be).
function filesFor(t, size = 256 * 1024) {
  const dir = tempDir(t);
  fs.chmodSync(dir, 0o777);
  const files = writePair(dir, size);
  const reference = path.join(dir, 'reference.bz');
  const module = path.join(dir, 'bzdelta.node');
  fs.copyFileSync(modulePath(), module);
  fs.chmodSync(module, 0o755);
  let tool = null;
  if (cliPath()) {
    tool = path.join(dir, 'bzdelta');
    fs.copyFileSync(cliPath(), tool);
    fs.chmodSync(tool, 0o755);
  }
  const m = require(modulePath());
  m.diffSync(files.old, files.new, reference);
  return { ...files, reference, referenceBytes: fs.readFileSync(reference), module, tool };
}

test('diffSync and patchSync under a process-count limit', (t) => {
  if (noLimits) return t.skip(noLimits);
  const user = limitedUser();
  if (!user) return t.skip('running as root without setpriv to drop to nobody');
  if (!hasPrlimit()) return t.skip('prlimit (util-linux) is not installed');
  const files = filesFor(t);
  const probeCommand = [...user.prefix, process.execPath, '-e',
    `require(${JSON.stringify(files.module)});
     console.log(/^Threads:\\s+(\\d+)/m.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1])`];
  const probe = run(probeCommand[0], probeCommand.slice(1));
  assert.equal(probe.status, 0, probe.stderr);
  // Room for node's own threads, none for the pool's.
  const nproc = threadsOf(user.uid) + Number(probe.stdout);
  const steps = [
    ['diffSync', [files.old, files.new, files.patch], files.patch, files.referenceBytes],
    ['patchSync', [files.old, files.rebuilt, files.reference], files.rebuilt, files.newBytes],
  ];
  for (const [op, args, output, expected] of steps) {
    const command = [...user.prefix, 'prlimit', `--nproc=${nproc}`, process.execPath,
      '-e', nodeScript(files.module, op, args)];
    const r = run(command[0], command.slice(1));
    assert.deepEqual([r.signal, r.status, r.stdout], [null, 0, 'ok\n'], `${op}: ${r.stderr}`);
    assert.ok(fs.readFileSync(output).equals(expected), `${op}: wrong bytes`);
  }
});

test('diffSync and patchSync under an address-space limit', (t) => {
  if (noLimits) return t.skip(noLimits);
  if (sanitized) return t.skip('AddressSanitizer cannot run under an address-space limit');
  if (!hasPrlimit()) return t.skip('prlimit (util-linux) is not installed');
  // The limit leaves some room on top of what node takes with the module
  // loaded, enough for the operations. With a stack limit of 1 GiB every
  // new thread asks for a stack of that size, so the pool gets none of its
  // threads. With stacks of the usual size, sixteen threads would take all
  // of 64 MiB (and their malloc arenas more), leaving node's own heap none:
  // the pool starts only as many as fit in half the room.
  const setups = [
    { what: '1 GiB stacks', prefix: ['--stack=1073741824'], threads: '8', room: 200, size: 256 },
    { what: 'usual stacks', prefix: [], threads: '16', room: 64, size: 3072 },
  ];
  for (const { what, prefix, threads, room, size } of setups) {
    const files = filesFor(t, size * 1024);
    const probe = run('prlimit', [...prefix, process.execPath, '-e',
      `require(${JSON.stringify(files.module)});
       console.log(/^VmPeak:\\s+(\\d+) kB/m.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1])`]);
    assert.equal(probe.status, 0, probe.stderr);
    const limit = Number(probe.stdout) * 1024 + room * 1024 * 1024;
    const steps = [
      ['diffSync', [files.old, files.new, files.patch], files.patch, files.referenceBytes],
      ['patchSync', [files.old, files.rebuilt, files.reference], files.rebuilt, files.newBytes],
    ];
    for (const [op, args, output, expected] of steps) {
      fs.rmSync(output, { force: true });
      const r = run('prlimit', [...prefix, `--as=${limit}`, process.execPath, '-e',
        nodeScript(files.module, op, args)], { env: { BZDELTA_THREADS: threads } });
      assert.deepEqual([r.signal, r.status, r.stdout], [null, 0, 'ok\n'],
        `${op} with ${what}: ${r.stderr}`);
      assert.ok(fs.readFileSync(output).equals(expected), `${op} with ${what}: wrong bytes`);
    }
  }
});

test('the command-line tool under a process-count limit and an address-space limit', (t) => {
  if (noLimits) return t.skip(noLimits);
  if (!cliPath()) return t.skip('no bzdelta executable in the build directory');
  if (!hasPrlimit()) return t.skip('prlimit (util-linux) is not installed');
  const user = limitedUser();
  const files = filesFor(t);
  const tool = files.tool;
  const limits = [];
  // The tool's own thread only.
  if (user) {
    limits.push({ what: 'process-count limit', prefix: user.prefix,
      limit: () => `--nproc=${threadsOf(user.uid) + 1}` });
  }
  if (!sanitized) {
    for (const mib of [24, 40, 64]) {
      limits.push({ what: `${mib} MiB of address space`, prefix: [],
        limit: () => `--as=${mib * 1024 * 1024}` });
    }
  }
  if (limits.length === 0) return t.skip('neither limit can be applied here');
  for (const { what, prefix, limit } of limits) {
    const steps = [
      // The bare stream, to compare with the module's.
      ['diff', ['--no-checksum', files.old, files.new, files.patch], files.patch, files.referenceBytes],
      ['patch', [files.old, files.rebuilt, files.reference], files.rebuilt, files.newBytes],
    ];
    for (const [op, args, output, expected] of steps) {
      fs.rmSync(output, { force: true });
      const command = [...prefix, 'prlimit', limit(), tool, '--quiet', op, ...args];
      const r = run(command[0], command.slice(1));
      const context = `${op} under a ${what}: ${r.stderr}`;
      assert.equal(r.signal, null, context);
      if (r.status === 0) {
        assert.ok(fs.readFileSync(output).equals(expected), `${context}: wrong bytes`);
      } else {
        assert.ok(what !== 'process-count limit', context);
        assert.deepEqual([r.status, r.stderr], [1, 'bzdelta: GenericFailure: out of memory\n'], context);
      }
    }
  }
});
