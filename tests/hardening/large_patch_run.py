#!/usr/bin/env python3
"""A real patch of a pair above 4 GiB (a manual run, not part of CI).

    tests/hardening/large_patch_run.py DIR [GIB]      (default: 4.5 GiB)

Writes into DIR an old file of GIB GiB (sparse, with random blocks around
2^31, 2^32 and every 256 MiB), a patch file built directly in the patch
format (one entry per 256 MiB: the old bytes with a few changed, then 16
literal bytes), and the hash of the new file that the patch must give; then
runs patchSync from the module (BZDELTA_BUILD_DIR selects which) and checks
the new file's size and hash. Needs about twice GIB of memory and disk.

A diff of such a pair is out of reach on a 24 GiB machine: both inputs plus
the 64-bit suffix array (8 bytes per old byte) come to over 40 GiB.
large_diff_run.py diffs and patches a pair whose new file passes 4 GiB.
"""
import bz2
import hashlib
import os
import random
import struct
import subprocess
import sys
import time

CHUNK = 256 << 20
BLOCK = 4096


def signed(v):
    return struct.pack('<Q', (-v) | (1 << 63) if v < 0 else v)


def main():
    out_dir = sys.argv[1]
    size = int(float(sys.argv[2] if len(sys.argv) > 2 else 4.5) * (1 << 30))
    os.makedirs(out_dir, exist_ok=True)
    old_path = os.path.join(out_dir, 'old.bin')
    new_path = os.path.join(out_dir, 'new.bin')
    patch_path = os.path.join(out_dir, 'patch.bz2')
    rng = random.Random(5)

    t = time.time()
    marks = sorted({p for p in range(0, size - BLOCK, CHUNK)} |
                   {(1 << 31) - BLOCK // 2, (1 << 32) - BLOCK // 2, size - BLOCK})
    with open(old_path, 'wb') as f:
        f.truncate(size)
        for p in marks:
            f.seek(p)
            f.write(rng.randbytes(BLOCK))
    print(f'old file: {size} bytes, {len(marks)} random blocks ({time.time() - t:.1f} s)')

    t = time.time()
    want = hashlib.sha256()
    new_size = 0
    comp = bz2.BZ2Compressor(9)
    with open(old_path, 'rb') as old, open(patch_path, 'wb') as patch:
        pos = 0
        index = 0
        while pos < size:
            n = min(CHUNK, size - pos)
            extra = b'chunk %10d\n' % index
            extra = extra[:16].ljust(16, b'.')
            patch.write(comp.compress(struct.pack('<QQ', n, len(extra)) + signed(0)))
            diff = bytearray(n)
            for k in range(0, n, 1 << 24):
                diff[k] = 1 + index % 250
            old_bytes = old.read(n)
            # The diff is sparse: apply it without a loop over every byte.
            buf = bytearray(old_bytes)
            for k in range(0, n, 1 << 24):
                buf[k] = (buf[k] + diff[k]) & 0xFF
            want.update(buf)
            want.update(extra)
            new_size += n + len(extra)
            patch.write(comp.compress(bytes(diff)))
            patch.write(comp.compress(extra))
            del buf, diff, old_bytes
            pos += n
            index += 1
        patch.write(comp.flush())
    print(f'patch file: {os.path.getsize(patch_path)} bytes for a {new_size}-byte new file '
          f'({time.time() - t:.1f} s)')

    t = time.time()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    script = 'require(process.argv[1]).patchSync(process.argv[2], process.argv[3], process.argv[4])'
    r = subprocess.run(['node', '-e', script, '--', root, old_path, new_path, patch_path])
    elapsed = time.time() - t
    if r.returncode != 0:
        sys.exit(f'patchSync failed with status {r.returncode}')
    got = hashlib.sha256()
    with open(new_path, 'rb') as f:
        while True:
            b = f.read(1 << 24)
            if not b:
                break
            got.update(b)
    ok = os.path.getsize(new_path) == new_size and got.digest() == want.digest()
    print(f'patchSync: {elapsed:.1f} s, new file {os.path.getsize(new_path)} bytes, '
          f'{"identical" if ok else "DIFFERENT"}')
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
