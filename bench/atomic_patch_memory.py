#!/usr/bin/env python3
"""Memory and time of a large patch, in memory and atomic (a manual run).

    bench/atomic_patch_memory.py BUILD_DIR WORK_DIR [GIB]     (default: 4 GiB)

Writes into WORK_DIR (once; kept for later runs) an old file of GIB GiB of
random bytes, the new file (a byte changed every 64 KiB, 4 KiB of random
bytes inserted every 16 MiB) and its patch file, built directly in the
patch format and compressed by `bzip2 -9`; then applies it with the fault
child of BUILD_DIR (tests/hardening/bzdelta_fault_child) in memory and with
--atomic, on the whole pool and on one thread, and prints for each the wall
time, the peak resident size that `/usr/bin/time -v` reports, and the peaks
of the anonymous and the file-backed resident memory sampled from
/proc/PID/status every 20 ms. Each new file is checked against the hash of
the expected one and removed. Needs about 3 x GIB of disk and, for the runs
in memory, 2 x GIB of memory. With `eatmydata` on PATH the atomic runs are
repeated with fsync() made a no-op, to show what the flush costs.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import time

ENTRY = 16 << 20
EXTRA = 4096


def generate(work, gib):
    old_path = os.path.join(work, 'old')
    if os.path.exists(os.path.join(work, 'new.sha256')):
        return
    entries = int(gib * (1 << 30)) // ENTRY
    digest = hashlib.sha256()
    with open(os.path.join(work, 'patch'), 'wb') as patch_file:
        bz = subprocess.Popen(['bzip2', '-9', '-c'], stdin=subprocess.PIPE, stdout=patch_file)
        with open(old_path, 'wb') as old:
            for e in range(entries):
                chunk = os.urandom(ENTRY)
                old.write(chunk)
                diff = bytearray(ENTRY)
                new = bytearray(chunk)
                for i in range((e * 977) % 65536, ENTRY, 65536):
                    diff[i] = 1
                    new[i] = (new[i] + 1) & 255
                extra = os.urandom(EXTRA)
                bz.stdin.write(struct.pack('<QQQ', ENTRY, EXTRA, 0))
                bz.stdin.write(diff)
                bz.stdin.write(extra)
                digest.update(new)
                digest.update(extra)
        bz.stdin.close()
        if bz.wait() != 0:
            sys.exit('bzip2 failed')
    with open(os.path.join(work, 'new.sha256'), 'w') as f:
        f.write(digest.hexdigest() + '\n')


def status_kib(pid, field):
    try:
        with open(f'/proc/{pid}/status') as f:
            m = re.search(rf'^{field}:\s+(\d+)', f.read(), re.M)
            return int(m.group(1)) if m else 0
    except OSError:
        return 0


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        while block := f.read(64 << 20):
            h.update(block)
    return h.hexdigest()


def run(label, command, work, expected):
    out = os.path.join(work, 'out')
    timing = os.path.join(work, 'time.txt')
    start = time.monotonic()
    proc = subprocess.Popen(['/usr/bin/time', '-v', '-o', timing] + command + [
        os.path.join(work, 'old'), out, os.path.join(work, 'patch')], stdout=subprocess.PIPE)
    anon = file_backed = 0
    child = None
    while proc.poll() is None:
        if child is None:
            kids = subprocess.run(['pgrep', '-P', str(proc.pid)], capture_output=True, text=True)
            child = kids.stdout.split()[0] if kids.stdout.split() else None
        if child:
            anon = max(anon, status_kib(child, 'RssAnon'))
            file_backed = max(file_backed, status_kib(child, 'RssFile'))
        time.sleep(0.02)
    wall = time.monotonic() - start
    said = proc.stdout.read().decode().strip()
    with open(timing) as f:
        peak = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', f.read()).group(1))
    good = said == 'ok' and sha256_of(out) == expected
    os.remove(out)
    print(f'| {label} | {wall:.1f} | {peak / 1048576:.2f} GiB | {anon / 1024:.1f} MiB '
          f'| {file_backed / 1024:.1f} MiB | {"ok" if good else "WRONG: " + said} |', flush=True)


def main():
    build, work = sys.argv[1], sys.argv[2]
    gib = float(sys.argv[3]) if len(sys.argv) > 3 else 4
    os.makedirs(work, exist_ok=True)
    generate(work, gib)
    with open(os.path.join(work, 'new.sha256')) as f:
        expected = f.read().strip()
    child = os.path.join(build, 'tests', 'hardening', 'bzdelta_fault_child')
    print('| patch | wall s | peak RSS | peak anonymous | peak file-backed | result |')
    print('|---|---|---|---|---|---|')
    modes = [('in memory, parallel', [child, 'patch']),
             ('in memory, one thread', [child, '--threads', '1', 'patch']),
             ('atomic, parallel', [child, '--atomic', 'patch']),
             ('atomic, one thread', [child, '--threads', '1', '--atomic', 'patch'])]
    if shutil.which('eatmydata'):
        modes += [(label + ', fsync skipped', ['eatmydata'] + command)
                  for label, command in modes[2:]]
    for label, command in modes:
        subprocess.run(['sync'])
        run(label, command, work, expected)


if __name__ == '__main__':
    main()
