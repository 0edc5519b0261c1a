'use strict';
// SIGINT and SIGTERM at many moments of a real run of the tool over files:
// an atomic diff and a patch, each over an existing target. Whatever the
// moment, the run either was cancelled (the target as it was, exit 130 or
// 143 with the cancel line) or finished (the target complete, exit 0 with
// the closing line); never a finished update reported as cancelled, never a
// part-written target, never a temporary file left behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cliPath } = require('../lib/locate');
const { tempDir, writePair } = require('./support');

const tool = cliPath();
const kStatus = { SIGINT: 130, SIGTERM: 143 };
const kRunsPerCommand = 40;

// A small seeded generator (mulberry32): the same moments on every run.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Runs the tool; with `signal`, sends it `delay` ms after the start.
function run(args, signal, delay) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    const timer = signal ? setTimeout(() => child.kill(signal), delay) : null;
    child.on('close', (status, killedBy) => {
      clearTimeout(timer);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      resolve({ status, killedBy, stdout, stderr, ms });
    });
  });
}

test('a signal at any moment: the target as before and exit 130/143, or complete and exit 0', {
  skip: process.platform === 'win32' ? 'Windows has no SIGINT or SIGTERM to send another process' : false,
}, async (t) => {
  assert.ok(tool, 'no bzdelta executable in the build directory');
  const dir = tempDir(t);
  const files = writePair(dir, 256 * 1024);
  const reference = path.join(dir, 'reference.patch');
  assert.equal(spawnSync(tool, ['-q', 'diff', files.old, files.new, reference]).status, 0);
  const target = path.join(dir, 'target');
  const before = Buffer.from('the target before the run');
  const commands = [
    ['diff', ['-f', 'diff', files.old, files.new, target], fs.readFileSync(reference), /^diff: .* in [\d.]+ s\n$/],
    ['patch', ['-f', 'patch', files.old, target, reference], files.newBytes, /^patch: .* in [\d.]+ s\n$/],
  ];
  const random = seeded(0x5eed);
  for (const [name, args, complete, closingLine] of commands) {
    // The length of a whole run, from three without a signal.
    const lengths = [];
    for (let i = 0; i < 3; i++) {
      fs.writeFileSync(target, before);
      const r = await run(args);
      assert.equal(r.status, 0, `${name}: ${r.stderr}`);
      lengths.push(r.ms);
    }
    const length = lengths.sort((a, b) => a - b)[1];

    // Half the moments anywhere in the run, half in its last part and just
    // past it, where the target is replaced and the tool ends.
    const seen = { cancelled: 0, finished: 0 };
    for (let i = 0; i < kRunsPerCommand; i++) {
      const signal = i % 2 ? 'SIGTERM' : 'SIGINT';
      const delay = length * (i < kRunsPerCommand / 2 ? 1.1 * random() : 0.6 + 0.5 * random());
      fs.writeFileSync(target, before);
      const r = await run(args, signal, delay);
      const got = fs.readFileSync(target);
      const label = `${name}, ${signal} at ${delay.toFixed(1)} of ${length.toFixed(1)} ms: ` +
        `${JSON.stringify([r.status, r.killedBy, r.stderr])}, target of ${got.length} bytes`;
      assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('.bzdelta-')), [], label);
      if (r.status === 0) {
        assert.ok(got.equals(complete), `${label}: exit 0 without the complete target`);
        assert.match(r.stdout, closingLine, label);
        assert.equal(r.stderr, '', label);
        seen.finished++;
      } else {
        // Before the tool has set up its handlers the signal ends it as
        // the shell reports with the same status.
        if (r.status !== null || r.killedBy !== signal) {
          assert.equal(r.status, kStatus[signal], label);
          assert.equal(r.stderr, `bzdelta: Cancelled: interrupted by ${signal}\n`, label);
        }
        assert.ok(got.equals(before), `${label}: cancelled, yet the target changed`);
        assert.equal(r.stdout, '', label);
        seen.cancelled++;
      }
    }
    // The moments reached both sides of the end of the work.
    assert.ok(seen.cancelled > 0 && seen.finished > 0, `${name}: ${JSON.stringify(seen)}`);
  }
});
