#!/usr/bin/env python3
"""A real diff and patch of a pair above 4 GiB (a manual run, not part of CI).

    tests/hardening/large_diff_run.py DIR [OLD_MIB] [COPIES]   (default: 192, 23)

Writes into DIR an old file of OLD_MIB MiB of random bytes and a new file of
COPIES edited copies of it (a few changed bytes, a 1 KiB insertion and a
deletion in each copy), 4.3 GiB with the defaults, so that positions in the
new file, the diff stream and the patch stream's length all pass 2^32. Then
runs diffSync and patchSync from the module (BZDELTA_BUILD_DIR selects
which), each in its own process under /usr/bin/time, and checks that the
rebuilt file is the new file byte for byte. Needs about 3 x the new file of
disk and 1.5 x of memory.
"""
import hashlib
import os
import random
import subprocess
import sys
import time

MIB = 1 << 20


def run(label, script, *args):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    cmd = ['/usr/bin/time', '-f', '%e %M', 'node', '-e', script, '--', root, *args]
    r = subprocess.run(cmd, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(f'{label} failed with status {r.returncode}: {r.stderr.strip()}')
    wall, rss = r.stderr.strip().splitlines()[-1].split()
    print(f'{label}: {float(wall):.1f} s, peak {int(rss) // 1024} MiB')


def digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        while True:
            b = f.read(1 << 24)
            if not b:
                return h.digest()
            h.update(b)


def main():
    out_dir = sys.argv[1]
    old_size = int(sys.argv[2] if len(sys.argv) > 2 else 192) * MIB
    copies = int(sys.argv[3] if len(sys.argv) > 3 else 23)
    os.makedirs(out_dir, exist_ok=True)
    old_path = os.path.join(out_dir, 'old.bin')
    new_path = os.path.join(out_dir, 'new.bin')
    patch_path = os.path.join(out_dir, 'patch.bz2')
    rebuilt_path = os.path.join(out_dir, 'rebuilt.bin')
    rng = random.Random(7)

    t = time.time()
    old = rng.randbytes(old_size)
    with open(old_path, 'wb') as f:
        f.write(old)
    new_size = 0
    with open(new_path, 'wb') as f:
        for k in range(copies):
            copy = bytearray(old)
            for _ in range(16):
                copy[rng.randrange(old_size)] = rng.randrange(256)
            cut = rng.randrange(old_size - MIB)
            del copy[cut:cut + rng.randrange(1, 4096)]
            at = rng.randrange(len(copy))
            copy[at:at] = rng.randbytes(1024)
            f.write(copy)
            new_size += len(copy)
            del copy
    del old
    print(f'old file {old_size} bytes, new file {new_size} bytes ({time.time() - t:.1f} s)')
    if new_size <= 1 << 32:
        sys.exit('the new file must be above 4 GiB')

    run('diffSync', 'require(process.argv[1]).diffSync(process.argv[2], process.argv[3], process.argv[4])',
        old_path, new_path, patch_path)
    print(f'patch file: {os.path.getsize(patch_path)} bytes')
    run('patchSync', 'require(process.argv[1]).patchSync(process.argv[2], process.argv[3], process.argv[4])',
        old_path, rebuilt_path, patch_path)
    ok = os.path.getsize(rebuilt_path) == new_size and digest(rebuilt_path) == digest(new_path)
    print(f'rebuilt file {os.path.getsize(rebuilt_path)} bytes, {"identical" if ok else "DIFFERENT"}')
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
