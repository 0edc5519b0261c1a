'use strict';
// The benchmark's large synthetic pair (bench/make_synthetic.py --large),
// written at a small size: its length, its edits and that it is the same
// on every run; and the layout it takes at full size.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { tempDir } = require('./support');

const benchDir = path.join(__dirname, '..', 'bench');
const script = path.join(benchDir, 'make_synthetic.py');
const havePython = spawnSync('python3', ['--version']).status === 0;
const skip = havePython ? false : 'python3 is not installed';

function python(args) {
  const run = spawnSync('python3', args, { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

function writeLarge(dir, mib) {
  python([script, '--large', String(mib), dir]);
  const name = path.join(dir, `random-large-${mib}m`);
  return { old: fs.readFileSync(`${name}.old`), neu: fs.readFileSync(`${name}.new`) };
}

function layout(size) {
  const code = `import sys; sys.path.insert(0, ${JSON.stringify(benchDir)}); ` +
    `import make_synthetic; print(*make_synthetic.large_layout(${size}))`;
  return python(['-c', code]).trim().split(' ').map(Number);
}

test('the 1 GiB pair changes a byte every 4 KiB and inserts 64 KiB every 128 MiB', { skip }, () => {
  assert.deepEqual(layout(2 ** 30), [4096, 128 * 2 ** 20, 64 * 1024]);
});

test('the large pair at 8 MiB: one changed byte per 4 KiB, insertions at each eighth', { skip }, (t) => {
  const mib = 8;
  const { old, neu } = writeLarge(tempDir(t), mib);
  const [changeEvery, insertEvery, insertLen] = layout(mib * 2 ** 20);
  assert.equal(old.length, mib * 2 ** 20);
  const inserts = Math.ceil(old.length / insertEvery) - 1;
  assert.equal(inserts, 7);
  assert.equal(neu.length, old.length + inserts * insertLen);

  // The new file without its insertions, byte for byte against the old one.
  const pieces = [];
  for (let k = 0; k <= inserts; k++) {
    const from = k * (insertEvery + insertLen);
    pieces.push(neu.subarray(from, Math.min(from + insertEvery, neu.length)));
  }
  const edited = Buffer.concat(pieces);
  assert.equal(edited.length, old.length);
  for (let at = 0; at < old.length; at += changeEvery) {
    let differ = 0;
    for (let i = at; i < Math.min(at + changeEvery, old.length); i++) differ += old[i] !== edited[i];
    assert.equal(differ, 1, `bytes ${at} .. ${at + changeEvery - 1}`);
  }
  // The inserted bytes are not a copy of what surrounds them.
  const inserted = neu.subarray(insertEvery, insertEvery + insertLen);
  assert.notDeepEqual(inserted, old.subarray(insertEvery, insertEvery + insertLen));
});

test('the large pair is the same on every run', { skip }, (t) => {
  const a = writeLarge(tempDir(t), 2);
  const b = writeLarge(tempDir(t), 2);
  assert.ok(a.old.equals(b.old));
  assert.ok(a.neu.equals(b.neu));
  assert.ok(!a.old.equals(a.neu.subarray(0, a.old.length)));
});
