#!/usr/bin/env python3
"""Writes the synthetic (old, new) pairs of the benchmark into DIR:
random data with scattered edits (1, 16 and 64 MiB), a run of zero bytes
against the same with one byte inserted (1 and 64 MiB), a short periodic
pattern with edits, and a text file with edits. Deterministic; a pair that
exists already is kept."""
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


def main():
    d = sys.argv[1]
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
