#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/seed-*).

The seeds are small valid inputs built from the worked examples of the patch
format, so that the fuzzers start inside the interesting paths. Reproducers of
crashes are added to the same folders by hand, named crash-<what>.
"""
import bz2
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def signed(v):
    return struct.pack('<Q', (-v) | (1 << 63) if v < 0 else v)


def entry(diff, extra, seek):
    return struct.pack('<QQ', len(diff), len(extra)) + signed(seek) + bytes(diff) + bytes(extra)


EXAMPLES = [
    # (old, patch stream)
    (b'hello world', entry([0] * 5, b', world!', 5)),
    (b'abcdefgh', entry([0, 0, 0, 0xF4, 0, 0, 0, 0], b'', -4)),
    (b'0123456789ABCDEFGHIJ',
     entry([], b'', 10) + entry([0] * 10, b'', -20) + entry([0] * 10, b'', -10)),
    (b'', entry([], b'abc', 0)),
    (b'xyz', b''),
]


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def main():
    for i, (old, stream) in enumerate(EXAMPLES):
        # mode byte: short reads of 3 bytes, an interruption every 5th read
        write('fuzz_apply_patch', f'seed-{i}', bytes([0x43]) + struct.pack('<H', len(old)) + old + stream)
        # mode 3: the old data comes from the input
        write('fuzz_patch_file', f'seed-{i}',
              bytes([3]) + struct.pack('<H', len(old)) + old + bz2.compress(stream, 9))
        new_len_split = struct.pack('<H', len(old))
        write('fuzz_suffix_sort', f'seed-{i}', old)
    # A megabyte run in one block, and a stream of four blocks (block size
    # 1) for the parallel decoder to find, split and check.
    runs = entry([], b'\0' * (1 << 20), 0)
    write('fuzz_patch_file', 'seed-long-run', bytes([1]) + bz2.compress(runs, 1))
    mixed = bytearray(b'ab' * (160 << 10))
    for k in range(0, len(mixed), 1 << 12):
        mixed[k] = 0x7F
    write('fuzz_patch_file', 'seed-multiblock-mixed',
          bytes([2]) + bz2.compress(entry([0] * 4096, bytes(mixed), -4096), 1))
    # The tail after the writers' fixed prefix: single bytes ending just
    # before, at and after the block limit, and runs across it.
    for singles in (979, 980, 981, 982, 983):
        pairs = b''.join(bytes([0x61 + i % 2, 0]) for i in range(singles))
        write('fuzz_bzip2_writers', f'seed-singles-{singles}', struct.pack('<H', 1000) + pairs)
    write('fuzz_bzip2_writers', 'seed-runs',
          struct.pack('<H', 7) + b''.join(bytes([0x61 + i % 2, 9 + i % 200]) for i in range(300)))
    # The block encoder: runs around the coding's thresholds, long runs, an
    # input ending around the block limit, and a block of one unit repeated.
    write('fuzz_block_encoder', 'seed-runs',
          bytes([0]) + b''.join(bytes([0x61 + i % 3, n]) for i, n in enumerate(
              [0, 2, 3, 4, 5, 253, 254, 255, 0, 191, 7] * 4)))
    write('fuzz_block_encoder', 'seed-long-runs',
          bytes([3]) + bytes([0, 250, 7, 0, 0, 200, 0x80, 3, 0, 255]))
    for extra in (975, 980, 981, 985):
        write('fuzz_block_encoder', f'seed-limit-{extra}',
              bytes([0xF0]) + struct.pack('<H', extra) + bytes([0x41, 0, 0x42, 3, 0x43, 10]))
    write('fuzz_block_encoder', 'seed-repeat', bytes([0]) + bytes([0x61, 254]) * 100)
    write('fuzz_suffix_sort', 'seed-repeats', b'abababababababab' + b'\0' * 16 + b'aaaaaaaab')
    pairs = [
        (b'hello world', b'hello, world!'),
        (b'abcdefgh', b'abcXefgh'),
        (b'0123456789ABCDEFGHIJ', b'ABCDEFGHIJ0123456789'),
        (b'', b'abc'),
        (b'the quick brown fox jumps over the lazy dog' * 3,
         b'the quick brown cat jumps over the lazy dog' * 3 + b'!'),
    ]
    # Small streams for the block decoder: runs of every length around the
    # run-length coding's 4 and 255, every byte value, text, noise.
    import random
    rng = random.Random(5)
    blocks = {
        'runs': b''.join(bytes([0x61 + n % 26]) * n for n in range(1, 12)) + b'z' * 260,
        'four-at-end': b'xyzzzz',
        'all-values': bytes(range(256)) * 2,
        'text': b'the quick brown fox jumps over the lazy dog\n' * 20,
        'noise': bytes(rng.randrange(256) for _ in range(600)),
        'zeros': b'\0' * 100000,
    }
    for name, content in blocks.items():
        write('fuzz_block_decoder', f'seed-{name}', bz2.compress(content, 9))
    write('fuzz_block_decoder', 'seed-level1', bz2.compress(b'ab' * 3000 + b'c' * 999, 1))
    for i, (old, new) in enumerate(pairs):
        # byte 0: flags (bit 0-3 zero: also through files); bytes 1-2: old length
        flags = 0x10 if i % 2 else 0x00
        write('fuzz_roundtrip', f'seed-{i}', bytes([flags]) + struct.pack('<H', len(old)) + old + new)


if __name__ == '__main__':
    main()
