'use strict';
// The bzdelta command-line tool: through pipes (no progress display, the
// closing line on standard output, errors on standard error with the exit
// status), through the package's bin shim, and in a real terminal run by
// tmux, whose screen shows the progress lines and the closing line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cliPath, root } = require('../lib/locate');
const { tempDir, writePair } = require('./support');

const tool = cliPath();
// What Windows (as tested here, under wine) has no equivalent of.
const onWindows = process.platform === 'win32';
const kNoSymlinks = 'symbolic links need a privilege on Windows, and wine makes none';
const kNoInputPipe = "wine's node.exe cannot write a child's standard input pipe (spawnSync EOF)";
const kNoSignals = 'Windows has no SIGINT or SIGTERM to send another process: kill() ends it outright';
const version = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;

function bzdelta(args, options = {}) {
  const r = spawnSync(tool, args, { encoding: 'utf8', ...options });
  assert.ifError(r.error);
  return r;
}

// The same with standard output as bytes.
function bzdeltaBinary(args, input) {
  const r = spawnSync(tool, args, { input, maxBuffer: 1 << 28 });
  assert.ifError(r.error);
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString('utf8') };
}

// The names in a folder with the content of each, to tell that a command
// changed nothing (no output, no temporary file left behind).
function snapshot(dir) {
  return Object.fromEntries(fs.readdirSync(dir).sort()
    .map((name) => [name, fs.readFileSync(path.join(dir, name)).toString('hex')]));
}

const kTrailerSize = 104;

// "2.86 MiB" etc.; the share is checked against the files' real sizes.
const size = String.raw`\d+(?:\.\d+)? (?:B|KiB|MiB|GiB)`;
const diffLine = new RegExp(String.raw`^diff: ${size} old, ${size} new -> ${size} patch ` +
  String.raw`\(([\d.]+)% of new\) in [\d.]+ s\n$`);
const patchLine = new RegExp(String.raw`^patch: ${size} old \+ ${size} patch -> ${size} new ` +
  String.raw`\(patch ([\d.]+)% of new\) in [\d.]+ s\n$`);

function assertShare(percent, files) {
  const expected = (100 * fs.statSync(files.patch).size) / fs.statSync(files.new).size;
  assert.ok(Math.abs(Number(percent) - expected) < 0.01, `${percent}% vs ${expected}%`);
}

test('the tool is built', () => {
  assert.ok(tool, 'no bzdelta executable in the build directory');
});

test('diff and patch through pipes: closing lines on stdout, nothing on stderr', (t) => {
  const files = writePair(tempDir(t), 256 * 1024);
  const d = bzdelta(['diff', files.old, files.new, files.patch]);
  assert.equal(d.status, 0, d.stderr);
  assert.equal(d.stderr, '');
  assertShare(diffLine.exec(d.stdout)?.[1], files);

  const p = bzdelta(['patch', files.old, files.rebuilt, files.patch]);
  assert.equal(p.status, 0, p.stderr);
  assert.equal(p.stderr, '');
  assertShare(patchLine.exec(p.stdout)?.[1], files);
  assert.ok(fs.readFileSync(files.rebuilt).equals(files.newBytes));

  const q = bzdelta(['--quiet', '-f', 'patch', files.old, files.rebuilt, files.patch]);
  assert.deepEqual([q.status, q.stdout, q.stderr], [0, '', '']);
});

test('-1 .. -9 and --best: -1 writes the default patch, each level\'s patch rebuilds the new file', (t) => {
  const files = writePair(tempDir(t), 256 * 1024);
  const patchOf = (flags) => {
    const d = bzdelta(['-q', '-f', ...flags, 'diff', files.old, files.new, files.patch]);
    assert.equal(d.status, 0, d.stderr);
    const p = bzdelta(['-q', '-f', 'patch', files.old, files.rebuilt, files.patch]);
    assert.equal(p.status, 0, p.stderr);
    assert.ok(fs.readFileSync(files.rebuilt).equals(files.newBytes), flags.join(' '));
    return fs.readFileSync(files.patch);
  };
  assert.ok(patchOf(['-1']).equals(patchOf([])), '-1');
  assert.ok(patchOf(['--best']).equals(patchOf(['-9'])), '--best');
  patchOf(['-4']);
  assert.equal(bzdelta(['-0', 'diff', files.old, files.new, files.patch]).status, 2, '-0');
});

test('failures: exit status and "bzdelta: CODE: MESSAGE" on stderr', (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 4096);
  const missing = path.join(dir, 'missing');
  const cases = [
    // [what, args, status, stderr (a string is exact, a RegExp matches)]
    ['missing old file', ['diff', missing, files.new, files.patch], 1,
      'bzdelta: GenericFailure: No such file or directory (os error 2)\n'],
    ['a patch that is no bzip2 stream', ['patch', files.old, files.rebuilt, files.new], 1,
      'bzdelta: GenericFailure: bzip2: bz2 header missing\n'],
    ['no command', [], 2, /^bzdelta: InvalidArg: missing command \(diff, patch or verify\)\n/],
    ['unknown command', ['frob'], 2, /^bzdelta: InvalidArg: unknown command 'frob'\n/],
    ['unknown option', ['--frob', 'diff'], 2, /^bzdelta: InvalidArg: unknown option '--frob'\n/],
    ['too few paths', ['diff', files.old, files.new], 2,
      /^bzdelta: InvalidArg: diff takes three paths: OLD NEW PATCH, got 2\n/],
    ['a size that is none', ['--memory', '2X', 'diff', files.old, files.new, files.patch], 2,
      /^bzdelta: InvalidArg: --memory takes a size such as 512M or 2G, got '2X'\n/],
    ['a budget too small', ['--memory=1M', 'diff', files.old, files.new, files.patch], 1,
      /^bzdelta: GenericFailure: memory limit of 1048576 bytes \(1\.0 MiB\) is too small: this diff needs at least \d+ bytes \([\d.]+ MiB\)\n$/],
  ];
  for (const [what, args, status, stderr] of cases) {
    const r = bzdelta(args);
    assert.equal(r.status, status, what);
    assert.equal(r.stdout, '', what);
    if (typeof stderr === 'string') assert.equal(r.stderr, stderr, what);
    else assert.match(r.stderr, stderr, what);
  }
  assert.ok(!fs.existsSync(files.rebuilt), 'a failed patch created the new file');
  assert.ok(!fs.existsSync(files.patch), 'a failed diff created the patch file');
});

test('--memory: the closing line names the bounded finder only when it ran', (t) => {
  const files = writePair(tempDir(t), 256 * 1024);
  const exact = bzdelta(['--memory', '1T', 'diff', files.old, files.new, files.patch]);
  assert.equal(exact.status, 0, exact.stderr);
  assert.match(exact.stdout, diffLine);
  const bounded = bzdelta(['-f', '--memory', '20M', 'diff', files.old, files.new, files.patch]);
  assert.equal(bounded.status, 0, bounded.stderr);
  assert.match(bounded.stdout, new RegExp(String.raw`^diff: ${size} old, ${size} new -> ${size} ` +
    String.raw`patch \([\d.]+% of new\) in [\d.]+ s, by the bounded-memory finder within 20\.0 MiB\n$`));
  const p = bzdelta(['--memory', '16M', 'patch', files.old, files.rebuilt, files.patch]);
  assert.equal(p.status, 0, p.stderr);
  assert.ok(fs.readFileSync(files.rebuilt).equals(files.newBytes));
});

test('--help and --version', () => {
  const help = bzdelta(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, new RegExp(String.raw`^Usage: bzdelta diff \[OPTIONS\] OLD NEW PATCH\n {7}` +
    String.raw`bzdelta patch \[OPTIONS\] OLD NEW PATCH\n {7}bzdelta verify \[OPTIONS\] OLD PATCH\n`));
  assert.deepEqual([bzdelta(['-V']).stdout, bzdelta(['--version']).stdout],
    [`bzdelta ${version}\n`, `bzdelta ${version}\n`]);
});

test('the bin shim runs the tool with its arguments and exit status', (t) => {
  const files = writePair(tempDir(t), 4096);
  const shim = path.join(root, 'bin', 'bzdelta.js');
  const run = (args) => spawnSync(process.execPath, [shim, ...args], { encoding: 'utf8' });
  assert.equal(run(['--version']).stdout, `bzdelta ${version}\n`);
  assert.equal(run(['frob']).status, 2);
  const d = run(['diff', files.old, files.new, files.patch]);
  assert.equal(d.status, 0, d.stderr);
  assert.match(d.stdout, diffLine);
});

function haveTmux() {
  return !spawnSync('tmux', ['-V']).error;
}

test('in a terminal: progress lines on the screen, then the closing line', {
  skip: haveTmux() ? false : 'tmux is not installed',
}, async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 2 * 1024 * 1024);
  // A server of our own, on its own socket, ended with the test.
  const socket = `bzdelta-cli-test-${process.pid}`;
  const tmux = (...args) => spawnSync('tmux', ['-L', socket, ...args], { encoding: 'utf8' });
  t.after(() => tmux('kill-server'));

  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  const script = [
    'read go',
    `${q(tool)} diff ${q(files.old)} ${q(files.new)} ${q(files.patch)}; echo "EXIT=$?"`,
    `${q(tool)} patch ${q(files.old)} ${q(files.rebuilt)} ${q(files.patch)}; echo "EXIT=$?"`,
    'sleep 600',
  ].join('; ');
  const raw = path.join(dir, 'raw.log');
  assert.equal(tmux('new-session', '-d', '-s', 'cli', '-x', '120', '-y', '40', 'sh', '-c', script).status, 0);
  // Everything the programs write to the terminal, before the screen is
  // drawn from it; the shell waits for Enter until this is in place.
  assert.equal(tmux('pipe-pane', '-t', 'cli', '-o', `cat >> ${q(raw)}`).status, 0);
  tmux('send-keys', '-t', 'cli', 'Enter');

  let screen = '';
  for (let i = 0; i < 600 && (screen.match(/^EXIT=/gm) ?? []).length < 2; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    screen = tmux('capture-pane', '-p', '-t', 'cli').stdout;
  }
  const lines = screen.split('\n').map((line) => line.trimEnd()).filter(Boolean);
  const bar = String.raw`\[#{10,50}\] 100%  ${size} / ${size}  [\d.]+ s`;
  const expected = [
    /^reading {3}done {2}[\d.]+ s$/,
    // Indexing counts hundredths of its work: a percentage, no sizes.
    /^indexing  \[#{10,50}\] 100%  [\d.]+ s$/,
    new RegExp(`^scanning  ${bar}$`),
    new RegExp(diffLine.source.replace('\\n$', '$')),
    /^EXIT=0$/,
    /^reading {3}done {2}[\d.]+ s$/,
    new RegExp(`^applying  ${bar}$`),
    new RegExp(patchLine.source.replace('\\n$', '$')),
    /^EXIT=0$/,
  ];
  assert.equal(lines.length, expected.length, screen);
  expected.forEach((re, i) => assert.match(lines[i], re));
  assert.ok(fs.readFileSync(files.rebuilt).equals(files.newBytes));

  // The progress lines were redrawn in place: carriage return, then the
  // line, then erase-to-end-of-line.
  const output = fs.readFileSync(raw, 'latin1');
  assert.match(output, /\rscanning {2}\[[#.]+\] +\d+%.*\x1b\[K/);
});

test('outputs: an existing one needs --force, an input is never the output unless forced', (t) => {
  if (onWindows) return t.skip(kNoSymlinks);
  const dir = tempDir(t);
  const files = writePair(dir, 8192);
  const reference = path.join(dir, 'reference.bz');
  assert.equal(bzdelta(['-q', '--no-checksum', 'diff', files.old, files.new, reference]).status, 0);
  const referenceBytes = fs.readFileSync(reference);
  const existing = path.join(dir, 'existing');
  const oldLink = path.join(dir, 'old-link');
  const newHardLink = path.join(dir, 'new-hard-link');
  const refusedBy = (what) => new RegExp(`^bzdelta: GenericFailure: output '.*' ${what}; use -f \\(--force\\) to (overwrite|replace) it\\n$`);
  const cases = [
    // [what, args, the output, its bytes once forced]
    ['diff over an existing file', ['diff', files.old, files.new, existing], existing,
      referenceBytes, refusedBy('already exists')],
    ['patch over an existing file', ['patch', files.old, existing, reference], existing,
      files.newBytes, refusedBy('already exists')],
    ['diff a b a', ['diff', files.old, files.new, files.old], files.old, referenceBytes,
      refusedBy('is the old file of the command')],
    ['diff a b b', ['diff', files.old, files.new, files.new], files.new, referenceBytes,
      refusedBy('is the new file of the command')],
    ['diff over the old file through a symbolic link', ['diff', files.old, files.new, oldLink],
      files.old, referenceBytes, refusedBy('is the old file of the command')],
    // The name given is replaced by a new file; the input keeps its bytes.
    ['diff over the new file through a hard link', ['diff', files.old, files.new, newHardLink],
      newHardLink, referenceBytes, refusedBy('is the new file of the command')],
    ['patch in place', ['patch', files.old, files.old, reference], files.old, files.newBytes,
      refusedBy('is the old file of the command')],
    ['patch over the patch', ['patch', files.old, reference, reference], reference,
      files.newBytes, refusedBy('is the patch file of the command')],
  ];
  // A fresh folder state for each run.
  const reset = () => {
    fs.writeFileSync(files.old, files.oldBytes);
    fs.writeFileSync(files.new, files.newBytes);
    fs.writeFileSync(reference, referenceBytes);
    fs.writeFileSync(existing, 'keep me');
    fs.rmSync(oldLink, { force: true });
    fs.symlinkSync(files.old, oldLink);
    fs.rmSync(newHardLink, { force: true });
    fs.linkSync(files.new, newHardLink);
  };
  for (const [what, args, output, forced, refusal] of cases) {
    reset();
    const before = snapshot(dir);
    const refused = bzdelta(['--no-checksum', ...args]);
    assert.deepEqual([refused.status, refused.stdout], [1, ''], what);
    assert.match(refused.stderr, refusal, what);
    assert.deepEqual(snapshot(dir), before, `${what}: something changed`);

    for (const force of ['-f', '--force']) {
      reset();
      const done = bzdelta(['-q', '--no-checksum', force, ...args]);
      assert.deepEqual([done.status, done.stderr], [0, ''], `${what} ${force}`);
      assert.ok(fs.readFileSync(output).equals(forced), `${what} ${force}: wrong bytes`);
    }
    assert.ok(fs.lstatSync(oldLink).isSymbolicLink(), `${what}: the link was replaced`);
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('.bzdelta-')), [], what);
  }
});

test('"-": standard input for one input, standard output for the output', (t) => {
  if (onWindows) return t.skip(kNoInputPipe);
  const dir = tempDir(t);
  const files = writePair(dir, 64 * 1024);
  assert.equal(bzdelta(['-q', 'diff', files.old, files.new, files.patch]).status, 0);
  const patchBytes = fs.readFileSync(files.patch);
  const out = path.join(dir, 'out');
  const cases = [
    // [what, args, standard input, expected output, where it goes]
    ['diff, new from stdin, patch to stdout', ['diff', files.old, '-', '-'], files.newBytes,
      patchBytes, null],
    ['diff, old from stdin, patch to a file', ['diff', '-', files.new, out], files.oldBytes,
      patchBytes, out],
    ['patch, patch from stdin, new to stdout', ['patch', files.old, '-', '-'], patchBytes,
      files.newBytes, null],
    ['patch, old from stdin, new to a file', ['patch', '-', out, files.patch], files.oldBytes,
      files.newBytes, out],
  ];
  for (const [what, args, input, expected, file] of cases) {
    fs.rmSync(out, { force: true });
    const r = bzdeltaBinary(args, input);
    assert.equal(r.status, 0, `${what}: ${r.stderr}`);
    const got = file ? fs.readFileSync(file) : r.stdout;
    assert.ok(got.equals(expected), `${what}: wrong bytes`);
    // The closing line goes where the data does not.
    const line = (args[0] === 'diff' ? diffLine : patchLine).source.replace(/\^|\\n\$/g, '');
    assert.match(file ? r.stdout.toString() : r.stderr, new RegExp(line), what);
    if (!file) assert.ok(!fs.existsSync(path.join(dir, '-')), `${what}: wrote a file named '-'`);
  }
  // An output that is a FIFO is written in place, as the engine writes its
  // own: its reader gets the bytes and the FIFO stays one. (A reader that
  // never gets a writer gives up after 20 s.)
  const fifo = path.join(dir, 'fifo');
  const fromFifo = path.join(dir, 'from-fifo');
  const toFifo = [
    // [what, args with the FIFO as output, standard input, expected bytes]
    ['diff, new from stdin, patch to a FIFO', ['diff', files.old, '-', fifo], files.newBytes,
      patchBytes],
    ['patch, old from stdin, new to a FIFO', ['patch', '-', fifo, files.patch], files.oldBytes,
      files.newBytes],
  ];
  for (const [what, args, input, expected] of toFifo) {
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0, 'mkfifo');
    const script = 'timeout 20 cat "$FIFO" > "$GOT" & "$TOOL" -q -f "$@"; s=$?; wait; exit $s';
    const r = spawnSync('sh', ['-c', script, 'sh', ...args],
      { input, env: { ...process.env, FIFO: fifo, GOT: fromFifo, TOOL: tool } });
    assert.equal(r.status, 0, `${what}: ${r.stderr}`);
    assert.ok(fs.lstatSync(fifo).isFIFO(), `${what}: the FIFO was replaced`);
    assert.ok(fs.readFileSync(fromFifo).equals(expected), `${what}: wrong bytes`);
    fs.rmSync(fifo);
    fs.rmSync(fromFifo);
  }
  // verify reads either input from standard input.
  for (const args of [['verify', '-', files.patch], ['verify', files.old, '-']]) {
    const r = bzdeltaBinary(['-q', ...args], args[1] === '-' ? files.oldBytes : patchBytes);
    assert.deepEqual([r.status, r.stderr, r.stdout.length], [0, '', 0], args.join(' '));
  }

  const before = snapshot(dir);
  const refusals = [
    ['stdin twice', ['diff', '-', '-', out], 2, /^bzdelta: InvalidArg: '-' \(standard input\) can stand for one input only\n/],
  ];
  for (const [what, args, status, stderr] of refusals) {
    const r = bzdelta(args, { input: '' });
    assert.equal(r.status, status, what);
    assert.match(r.stderr, stderr, what);
  }
  // Standard output redirected to an input would destroy it: refused, even
  // forced. (The shell has truncated it by then; the tool refuses anyway.)
  const copy = path.join(dir, 'old-copy');
  fs.copyFileSync(files.old, copy);
  const fd = fs.openSync(copy, 'r+');
  t.after(() => fs.closeSync(fd));
  for (const force of [[], ['-f']]) {
    const r = spawnSync(tool, [...force, 'diff', copy, files.new, '-'], { stdio: ['ignore', fd, 'pipe'], encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.equal(r.stderr, 'bzdelta: GenericFailure: standard output is the old file; write the result elsewhere\n');
  }
  assert.ok(fs.readFileSync(copy).equals(files.oldBytes));
  fs.rmSync(copy);
  assert.deepEqual(snapshot(dir), before);
});

test('checksum trailer: written by default, checked by patch and verify', (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 32 * 1024);
  const bare = path.join(dir, 'bare.bz');
  assert.equal(bzdelta(['-q', 'diff', files.old, files.new, files.patch]).status, 0);
  assert.equal(bzdelta(['-q', '--no-checksum', 'diff', files.old, files.new, bare]).status, 0);
  const withTrailer = fs.readFileSync(files.patch);
  const bareBytes = fs.readFileSync(bare);
  assert.equal(withTrailer.length, bareBytes.length + kTrailerSize);
  assert.ok(withTrailer.subarray(0, bareBytes.length).equals(bareBytes));
  const explicit = path.join(dir, 'explicit.bz');
  assert.equal(bzdelta(['-q', '--no-checksum', '--checksum', 'diff', files.old, files.new, explicit]).status, 0);
  assert.ok(fs.readFileSync(explicit).equals(withTrailer), '--checksum (the last flag wins)');

  const wrongOld = path.join(dir, 'wrong-old');
  const changed = Buffer.from(files.oldBytes);
  changed[1000] ^= 1;
  fs.writeFileSync(wrongOld, changed);
  const shortOld = path.join(dir, 'short-old');
  fs.writeFileSync(shortOld, files.oldBytes.subarray(1));
  const mismatch = 'bzdelta: GenericFailure: old file does not match the patch\n';
  const checked = /^verify: the patch matches the old file \(both files checked against its checksum trailer\), /;
  const unchecked = /^verify: the patch applies to the old file \(it has no checksum trailer, so the old file's content could not be checked\), /;
  const cases = [
    // [what, args, status, stdout, stderr]
    ['verify, right old file', ['verify', files.old, files.patch], 0, checked, ''],
    ['verify, a byte changed', ['verify', wrongOld, files.patch], 1, '', mismatch],
    ['verify, shorter', ['verify', shortOld, files.patch], 1, '', mismatch],
    ['verify, no trailer', ['verify', files.old, bare], 0, unchecked, ''],
    ['patch, a byte changed', ['patch', wrongOld, files.rebuilt, files.patch], 1, '', mismatch],
    ['patch, shorter', ['patch', shortOld, files.rebuilt, files.patch], 1, '', mismatch],
    ['verify, not a patch', ['verify', files.old, files.old], 1, '',
      'bzdelta: GenericFailure: bzip2: bz2 header missing\n'],
  ];
  const before = snapshot(dir);
  for (const [what, args, status, stdout, stderr] of cases) {
    const r = bzdelta(args);
    assert.equal(r.status, status, `${what}: ${r.stderr}`);
    if (typeof stdout === 'string') assert.equal(r.stdout, stdout, what);
    else assert.match(r.stdout, stdout, what);
    assert.equal(r.stderr, stderr, what);
    assert.deepEqual(snapshot(dir), before, `${what}: something was written`);
  }
  // Without the trailer a same-size wrong old file cannot be told.
  const r = bzdelta(['-q', 'patch', wrongOld, files.rebuilt, bare]);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(!fs.readFileSync(files.rebuilt).equals(files.newBytes));
});

// Resolves once the process has a handler for `signal` (Linux tells in
// /proc; elsewhere after a pause), so that the signal is the tool's to
// handle and not the default action's.
async function handlerInstalled(pid, signal) {
  const bit = 1n << BigInt(require('node:os').constants.signals[signal] - 1);
  for (let waited = 0; waited < 10000; waited += 10) {
    let status;
    try {
      status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    } catch {
      break;
    }
    const caught = /^SigCgt:\s*([0-9a-f]+)$/m.exec(status);
    if (!caught) break;
    if (BigInt(`0x${caught[1]}`) & bit) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  await new Promise((resolve) => setTimeout(resolve, 100));
}

// A child whose input is a pipe kept open: it is certainly still running
// when the signal comes. Then with a diff that takes seconds over files.
test('SIGINT, SIGTERM and SIGHUP: exit 130, 143 and 129, no partial output', async (t) => {
  if (onWindows) return t.skip(kNoSignals);
  const dir = tempDir(t);
  const files = writePair(dir, 64 * 1024);
  assert.equal(bzdelta(['-q', 'diff', files.old, files.new, files.patch]).status, 0);
  const patchBytes = fs.readFileSync(files.patch);
  const out = path.join(dir, 'out');
  const { spawn } = require('node:child_process');
  const finished = (child) => new Promise((resolve) => {
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  });
  const cases = [
    ['patch', ['patch', files.old, out, '-'], patchBytes],
    ['diff', ['diff', files.old, '-', out], files.newBytes],
  ];
  // The same signal twice in a row is one stop delivered twice (a Ctrl-C
  // that reaches the tool and a wrapper that passes it on).
  for (const [signal, status, twice] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129],
    ['SIGINT', 130, true]]) {
    for (const [what, args, input] of cases) {
      fs.writeFileSync(out, 'before');
      const child = spawn(tool, ['-f', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
      const done = finished(child);
      // Half the input, then the signal once the tool has taken it.
      await new Promise((resolve) => child.stdin.write(input.subarray(0, input.length >> 1), resolve));
      await handlerInstalled(child.pid, signal);
      await new Promise((resolve) => setTimeout(resolve, 100));
      child.kill(signal);
      if (twice) child.kill(signal);
      const r = await done;
      child.stdin.destroy();
      assert.deepEqual([r.status, r.signal, r.stderr],
        [status, null, `bzdelta: Cancelled: interrupted by ${signal}\n`], `${what}, ${signal}`);
      assert.equal(fs.readFileSync(out, 'utf8'), 'before', `${what}, ${signal}: output changed`);
    }
  }

  // Over files the engine stops at its next step: the target holds its
  // old content, or, when the work was done before the signal was seen,
  // the complete new one; never a part.
  const big = writePair(dir, 8 * 1024 * 1024);
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    fs.writeFileSync(big.patch, 'before');
    const child = spawn(tool, ['-q', '-f', 'diff', big.old, big.new, big.patch], { stdio: ['ignore', 'pipe', 'pipe'] });
    const done = finished(child);
    await handlerInstalled(child.pid, signal);
    await new Promise((resolve) => setTimeout(resolve, 300));
    child.kill(signal);
    const r = await done;
    const left = fs.readFileSync(big.patch);
    if (left.toString() === 'before') {
      assert.deepEqual([r.status, r.stderr], [status, `bzdelta: Cancelled: interrupted by ${signal}\n`], signal);
    } else {
      // Complete, so the run has succeeded; and it rebuilds the new file.
      assert.deepEqual([r.status, r.stderr], [0, ''], signal);
      assert.equal(bzdelta(['-q', '-f', 'patch', big.old, big.rebuilt, big.patch]).status, 0, signal);
      assert.ok(fs.readFileSync(big.rebuilt).equals(big.newBytes), `${signal}: a partial patch`);
    }
    // With the engine's cancellation (BZDELTA_TEST_ENGINE_CANCELS=1 once it
    // checks the token) the output must be untouched.
    if (process.env.BZDELTA_TEST_ENGINE_CANCELS === '1') assert.equal(left.toString(), 'before', signal);
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('.bzdelta-')), [], signal);
  }
});

test('in a terminal: refusals, verify, and Ctrl-C', {
  skip: haveTmux() ? false : 'tmux is not installed',
}, async (t) => {
  const dir = tempDir(t);
  const files = writePair(dir, 64 * 1024);
  assert.equal(bzdelta(['-q', 'diff', files.old, files.new, files.patch]).status, 0);
  const out = path.join(dir, 'out');
  const fifo = path.join(dir, 'fifo');
  fs.writeFileSync(out, 'before');
  const socket = `bzdelta-cli-test-${process.pid}-2`;
  const tmux = (...args) => spawnSync('tmux', ['-L', socket, ...args], { encoding: 'utf8' });
  t.after(() => tmux('kill-server'));

  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  const script = [
    'read go',
    `${q(tool)} diff ${q(files.old)} ${q(files.new)} -; echo "EXIT=$?"`,
    `${q(tool)} verify ${q(files.old)} ${q(files.patch)}; echo "EXIT=$?"`,
    `${q(tool)} patch ${q(files.old)} ${q(out)} ${q(files.patch)}; echo "EXIT=$?"`,
    // Still waiting for its patch when Ctrl-C comes: the writer of the FIFO
    // runs in the background, where Ctrl-C does not reach it, so that the
    // shell sees the tool's own exit status.
    `mkfifo ${q(fifo)}; sleep 60 > ${q(fifo)} & ${q(tool)} -q -f patch ${q(files.old)} ${q(out)} - < ${q(fifo)}; echo "EXIT=$?"; kill $!`,
    'sleep 600',
  ].join('; ');
  // The pane stays when its shell ends, so that the screen still shows why.
  const started = tmux('new-session', '-d', '-s', 'cli', '-x', '160', '-y', '40', 'bash', '-c', script,
    ';', 'set-option', '-t', 'cli', 'remain-on-exit', 'on');
  assert.equal(started.status, 0, started.stderr);
  tmux('send-keys', '-t', 'cli', 'Enter');

  const screenWith = async (exits) => {
    let screen = '';
    for (let i = 0; i < 600 && (screen.match(/^EXIT=/gm) ?? []).length < exits; ++i) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      const captured = tmux('capture-pane', '-p', '-t', 'cli');
      screen = captured.stdout || `(no screen: ${captured.stderr})`;
      // An Enter sent before the shell was reading may be lost on a busy
      // machine; the commands after `read` do not read the terminal.
      if (i % 10 === 9 && !/^EXIT=/m.test(screen)) tmux('send-keys', '-t', 'cli', 'Enter');
    }
    return screen;
  };
  await screenWith(3);
  await new Promise((resolve) => setTimeout(resolve, 300));
  tmux('send-keys', '-t', 'cli', 'C-c');
  const screen = await screenWith(4);
  const lines = screen.split('\n').map((line) => line.trimEnd()).filter(Boolean);
  const expected = [
    /^bzdelta: GenericFailure: standard output is a terminal; redirect it, or use -f \(--force\) to write the patch there$/,
    /^EXIT=1$/,
    /^verify: the patch matches the old file \(both files checked against its checksum trailer\), .* new, in [\d.]+ s$/,
    /^EXIT=0$/,
    /^bzdelta: GenericFailure: output '.*' already exists; use -f \(--force\) to overwrite it$/,
    /^EXIT=1$/,
    /^(\^C)?bzdelta: Cancelled: interrupted by SIGINT$/,  // after the echo of the key
    /^EXIT=130$/,
  ];
  // The verify line may be preceded by progress lines.
  const found = lines.filter((line) => expected.some((re) => re.test(line)));
  assert.equal(found.length, expected.length, screen);
  expected.forEach((re, i) => assert.match(found[i], re, screen));
  assert.equal(fs.readFileSync(out, 'utf8'), 'before');
});
