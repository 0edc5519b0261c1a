#!/usr/bin/env python3
"""Writes the synthetic (old, new) pairs of the benchmark into DIR:
random data with scattered edits (1, 16 and 64 MiB), a run of zero bytes
against the same with one byte inserted (1 and 64 MiB), a short periodic
pattern with edits, and a text file with edits. Deterministic; a pair that
exists already is kept.

    make_synthetic.py DIR
    make_synthetic.py --large MIB DIR

--large writes only the large pair, random-large-MIBm.old/.new: MIB MiB of
random bytes (seeded), and the same with one byte changed in every 4 KiB and
64 KiB of random bytes inserted after every 128 MiB of the old file (both
scaled down with MIB below 1024, see large_layout). It is written in pieces,
so its size does not bound the memory the generator takes.

    make_synthetic.py --shaped MIB DIR

--shaped writes only shaped-MIBm.old/.new, the pair of bench/large_pair.sh:
blocks of random, zero and compressible bytes, moved, dropped, inserted and
changed between the two (see write_shaped)."""
import os
import random
import sys


def edits(data, rng, count):
    b = bytearray(data)
    for _ in range(count):
        at = rng.randrange(len(b))
        kind = rng.randrange(3)
        n = rng.randrange(1, 64)
        if kind == 0:
            for i in range(at, min(len(b), at + n)):
                b[i] ^= 0x5A
        elif kind == 1:
            b[at:at] = rng.randbytes(n)
        else:
            del b[at:at + n]
    return bytes(b)


def text(size, rng):
    words = [w.encode() for w in (
        "the patch of a file function return value if else while for const let "
        "import export default class extends new this null undefined true false "
        "{ } ( ) ; , . = == => + - * / \n \n \n").split(" ")]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def large_layout(size):
    """The large pair's edits for an old file of `size` bytes: (the bytes per
    changed byte, the old bytes per insertion, the bytes inserted). 4 KiB,
    128 MiB and 64 KiB from 1 GiB on; a smaller pair keeps the insertions
    at every eighth of the file and the share of inserted bytes per old
    byte. Insertions fall at every multiple of their spacing inside the
    file, not at its end."""
    gib = 1 << 30
    if size >= gib:
        return 4096, 128 << 20, 64 << 10
    every = max(1, size // 8)
    return 4096, every, max(1, (64 << 10) * every // (128 << 20))


def pair_paths(d, name):
    """The paths of pair `name` in d, which is made when missing."""
    os.makedirs(d, exist_ok=True)
    base = os.path.join(d, name)
    return base + ".old", base + ".new"


def write_large(d, mib):
    """Writes random-large-MIBm.old/.new into d (kept when it exists) and
    returns their paths."""
    old_path, new_path = pair_paths(d, "random-large-%dm" % mib)
    if os.path.exists(new_path):
        return old_path, new_path
    size = mib << 20
    change_every, insert_every, insert_len = large_layout(size)
    data = random.Random(1024)  # the old file's bytes
    edit = random.Random(4096)  # where the changes fall, and the inserted bytes
    piece = 1 << 22  # a multiple of change_every
    tmp_old, tmp_new = old_path + ".part", new_path + ".part"
    with open(tmp_old, "wb") as fo, open(tmp_new, "wb") as fn:
        at = 0
        while at < size:
            n = min(piece, size - at, insert_every - at % insert_every)
            block = data.randbytes(n)
            fo.write(block)
            changed = bytearray(block)
            # One byte of every change_every bytes of the old file, counted
            # from its start, at a random place in them; never left equal.
            first = -(-at // change_every) * change_every
            for start in range(first - at, n, change_every):
                i = start + edit.randrange(min(change_every, n - start))
                changed[i] ^= 1 + edit.randrange(255)
            fn.write(changed)
            at += n
            if at % insert_every == 0 and at < size:
                fn.write(edit.randbytes(insert_len))
    os.replace(tmp_old, old_path)
    os.replace(tmp_new, new_path)
    return old_path, new_path


# Letters of the compressible stretches of the shaped pair: 16 byte values.
COMPRESSIBLE = bytes.maketrans(bytes(range(256)), b"etaoinshrdlucmfw" * 16)


def shaped_block(seed, i):
    """Block i of the shaped pair's old file: its length (64 KiB to 2 MiB)
    and bytes, a function of (seed, i) alone, so that the new file can take
    any block again without the old file held: 55% random, 25% zeros, 20%
    compressible (16 letters at random)."""
    rng = random.Random(seed * 1000003 + i)
    n = rng.randrange(64 << 10, 2 << 20)
    kind = rng.randrange(20)
    if kind < 11:
        return rng.randbytes(n)
    if kind < 16:
        return bytes(n)
    return rng.randbytes(n).translate(COMPRESSIBLE)


def write_shaped(d, mib, seed=7):
    """Writes shaped-MIBm.old/.new into d (kept when they exist): the old
    file a run of shaped_block()s to MIB MiB, the new one the same blocks
    with 2% dropped, 3% moved (swapped with one up to 256 blocks on), 2% of
    fresh random bytes (4 KiB to 1 MiB) inserted before a block, and 10%
    changed in 1 to 8 places of 1 to 64 bytes each. Seeded; written block
    by block, so its size does not bound the generator's memory."""
    old_path, new_path = pair_paths(d, "shaped-%dm" % mib)
    if os.path.exists(new_path):
        return old_path, new_path
    size = mib << 20
    lengths = []
    with open(old_path + ".part", "wb") as fo:
        total = 0
        while total < size:
            block = shaped_block(seed, len(lengths))[: size - total]
            fo.write(block)
            lengths.append(len(block))
            total += len(block)
    rng = random.Random(seed)
    order = list(range(len(lengths)))
    for i in range(len(order)):
        if rng.randrange(100) < 3:
            j = min(len(order) - 1, i + rng.randrange(1, 257))
            order[i], order[j] = order[j], order[i]
    with open(new_path + ".part", "wb") as fn:
        for i in order:
            roll = rng.randrange(100)
            if roll < 2:
                continue
            if roll < 4:
                fn.write(rng.randbytes(rng.randrange(4 << 10, 1 << 20)))
            block = shaped_block(seed, i)[: lengths[i]]
            if rng.randrange(100) < 10:
                b = bytearray(block)
                for _ in range(rng.randrange(1, 9)):
                    at = rng.randrange(len(b))
                    for k in range(at, min(len(b), at + rng.randrange(1, 65))):
                        b[k] ^= 1 + rng.randrange(255)
                block = bytes(b)
            fn.write(block)
    os.replace(old_path + ".part", old_path)
    os.replace(new_path + ".part", new_path)
    return old_path, new_path


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--large":
        write_large(args[2], int(args[1]))
        return
    if len(args) == 3 and args[0] == "--shaped":
        write_shaped(args[2], int(args[1]))
        return
    if len(args) != 1:
        sys.exit("usage: make_synthetic.py [--large MIB | --shaped MIB] DIR")
    d = args[0]
    os.makedirs(d, exist_ok=True)
    MiB = 1 << 20

    def pair(name, make):
        if os.path.exists(os.path.join(d, name + ".new")):
            return
        old, new = make()
        with open(os.path.join(d, name + ".old"), "wb") as f:
            f.write(old)
        with open(os.path.join(d, name + ".new"), "wb") as f:
            f.write(new)

    for size, label in ((1, "1m"), (16, "16m"), (64, "64m")):
        def make(size=size):
            rng = random.Random(size)
            old = rng.randbytes(size * MiB)
            return old, edits(old, rng, 20 * size)
        pair("random-" + label, make)
    for size, label in ((1, "1m"), (64, "64m")):
        def make(size=size):
            old = bytes(size * MiB)
            return old, old[: len(old) // 2] + b"\x01" + old[len(old) // 2:]
        pair("zeros-insert-" + label, make)

    def periodic():
        rng = random.Random(5)
        old = (b"abcdefg" * (16 * MiB // 7 + 1))[: 16 * MiB]
        return old, edits(old, rng, 200)
    pair("period7-16m", periodic)

    def textpair():
        rng = random.Random(6)
        old = text(8 * MiB, rng)
        return old, edits(old, rng, 500)
    pair("text-8m", textpair)


if __name__ == "__main__":
    main()
