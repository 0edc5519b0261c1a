#!/usr/bin/env python3
"""Where the bytes of a patch go.

Usage: bench/patch_breakdown.py PATCH...

Decodes each patch's stream and splits it into its three kinds of bytes:
control records, diff bytes (with how many of them are zero) and extra
bytes. For each kind it prints the raw size and its size compressed by
bzip2 (block size 9) alone, beside the patch's own size, so that the share
of the patch that each kind costs can be read off.
"""
import bz2
import sys


def field(b, off):
    v = int.from_bytes(b[off:off + 8], "little")
    return -(v & ~(1 << 63)) if v >> 63 else v


def breakdown(path):
    with open(path, "rb") as f:
        data = f.read()
    stream = bz2.BZ2Decompressor().decompress(data)
    control, diff, extra = bytearray(), bytearray(), bytearray()
    entries = 0
    pos = 0
    while pos < len(stream):
        d, e = field(stream, pos), field(stream, pos + 8)
        control += stream[pos:pos + 24]
        pos += 24
        diff += stream[pos:pos + d]
        pos += d
        extra += stream[pos:pos + e]
        pos += e
        entries += 1
    zeros = diff.count(0)
    print(f"{path}: patch {len(data):,} bytes, {entries:,} entries")
    for name, part in (("control", control), ("diff", diff), ("extra", extra)):
        packed = len(bz2.compress(bytes(part), 9)) if part else 0
        print(f"  {name:8} raw {len(part):>12,}  bzip2 alone {packed:>10,}")
    if diff:
        print(f"  diff bytes that are zero: {zeros / len(diff):.1%}")


for p in sys.argv[1:]:
    breakdown(p)
