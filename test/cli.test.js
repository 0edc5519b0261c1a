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
const { cliPath, root } = require('../scripts/locate');
const { tempDir, writePair } = require('./support');

const tool = cliPath();
const version = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;

function bzdelta(args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  assert.ifError(r.error);
  return r;
}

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

  const q = bzdelta(['--quiet', 'patch', files.old, files.rebuilt, files.patch]);
  assert.deepEqual([q.status, q.stdout, q.stderr], [0, '', '']);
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
    ['no command', [], 2, /^bzdelta: InvalidArg: missing command \(diff or patch\)\n/],
    ['unknown command', ['frob'], 2, /^bzdelta: InvalidArg: unknown command 'frob'\n/],
    ['unknown option', ['--frob', 'diff'], 2, /^bzdelta: InvalidArg: unknown option '--frob'\n/],
    ['too few paths', ['diff', files.old, files.new], 2,
      /^bzdelta: InvalidArg: diff takes three paths: OLD NEW PATCH, got 2\n/],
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

test('--help and --version', () => {
  const help = bzdelta(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: bzdelta diff OLD NEW PATCH\n {7}bzdelta patch OLD NEW PATCH\n/);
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
