#!/usr/bin/env node
'use strict';
// The package's `bzdelta` command: runs the native command-line tool with
// this process's arguments and standard streams, and exits as it exits.
// The tool is the platform package's (bzdelta-linux-x64, ...), else the
// one built from source (build/Release/bzdelta), else a prebuilt one in
// prebuilds/<platform>-<arch>/: lib/locate.js picks it.
//
// A signal that stops the command (SIGINT, SIGTERM, SIGHUP) is passed on to
// the tool, and this process waits for it: the tool stops without leaving a
// partial output, and this process ends after it, with its exit status (or
// by the signal that ended it).
//
// The same signal often reaches the tool directly as well: Ctrl-C in a
// terminal signals every process of the foreground group, and so does a
// signal sent to a process group or a service's control group. The tool
// takes the first stop signal as a request to stop and a second one as an
// order to end at once, but for the same signal again within a quarter of
// a second, which it takes as the first delivered twice: passing such a
// signal on at once does not cut its cleanup short. Where the kernel shows
// a process's signals (/proc/PID/status on Linux), a signal still pending
// for the tool is not passed on at all, and a tool still starting, whose
// handlers are not in place yet, gets the signal as soon as they are.

// Windows has no signals: Ctrl-C, Ctrl-Break and closing the console reach
// every process of the console, the tool included, so this process only
// waits for the tool.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const { cliPath } = require('../lib/locate');

const tool = cliPath();
if (!tool) {
  console.error(`bzdelta: GenericFailure: no bzdelta executable for ${process.platform}-${process.arch}; ` +
    'reinstall the package to build it from source (npm rebuild bzdelta)');
  process.exit(1);
}

const onWindows = process.platform === 'win32';
const kStopSignals = onWindows ? ['SIGINT', 'SIGBREAK', 'SIGHUP'] : ['SIGINT', 'SIGTERM', 'SIGHUP'];

let child = null;
const running = () => child?.pid !== undefined && child.exitCode === null && child.signalCode === null;

// What the tool does with `signal` at this moment: 'pending' (sent and not
// yet taken), 'caught' (a handler is in place), 'ignored' or 'default';
// null where the system does not show it.
function disposition(signal) {
  let status;
  try {
    status = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const bit = 1n << BigInt(os.constants.signals[signal] - 1);
  const has = (field) => {
    const match = new RegExp(`^${field}:\\s*([0-9a-fA-F]+)$`, 'm').exec(status);
    return match !== null && (BigInt(`0x${match[1]}`) & bit) !== 0n;
  };
  if (has('SigPnd') || has('ShdPnd')) return 'pending';
  if (has('SigCgt')) return 'caught';
  if (has('SigIgn')) return 'ignored';
  return 'default';
}

const passedOn = new Set();  // the signals this process has sent the tool
const waiting = new Map();   // signal -> timer, until the tool's handler is in place

function send(signal) {
  passedOn.add(signal);
  child.kill(signal);
}

// Sends `signal` once the tool has a handler for it; a tool that never
// gets one (it has taken the signal already) is left to finish.
function sendOnceHandled(signal) {
  if (waiting.has(signal)) return;
  const timer = setInterval(() => {
    if (!running()) return stopWaiting();
    if (disposition(signal) !== 'caught') return;
    clearInterval(timer);
    waiting.delete(signal);
    send(signal);
  }, 20);
  waiting.set(signal, timer);
}

function stopWaiting() {
  for (const timer of waiting.values()) clearInterval(timer);
  waiting.clear();
}

function passOn(signal) {
  switch (disposition(signal)) {
    case 'pending':
    case 'ignored':
      return;
    case 'default':
      // Its handler is not in place yet (or a tool of another build has
      // taken the signal and reset it); a repeat of one sent from here
      // ends it as the repeat would.
      return passedOn.has(signal) ? send(signal) : sendOnceHandled(signal);
    default:  // 'caught', or not known
      return send(signal);
  }
}

function onStopSignal(signal) {
  if (onWindows || !running()) return;
  if (signal !== 'SIGHUP') return passOn(signal);
  const hangup = disposition('SIGHUP');
  if (hangup === 'caught') return passOn('SIGHUP');
  // Pending: the hangup reached the tool too, and ends it as it would
  // have without this process.
  if (hangup === 'pending' || hangup === 'ignored') return;
  return passOn('SIGTERM');
}

// In place before the tool starts: a signal that comes while it starts is
// handled once `child` is set (the handlers run from the event loop).
for (const signal of kStopSignals) process.on(signal, onStopSignal);
child = spawn(tool, process.argv.slice(2), { stdio: 'inherit' });

child.on('error', (error) => {
  stopWaiting();
  console.error(`bzdelta: GenericFailure: cannot run ${tool}: ${error.message}`);
  process.exit(1);
});

child.on('exit', (status, signal) => {
  stopWaiting();
  if (signal) {
    // Die of the same signal, so that the caller sees what the tool saw.
    for (const s of kStopSignals) process.removeAllListeners(s);
    process.kill(process.pid, signal);
    process.exitCode = 128 + (os.constants.signals[signal] ?? 0);
    return;
  }
  process.exit(status ?? 1);
});
