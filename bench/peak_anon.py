#!/usr/bin/env python3
"""Runs a command and prints its wall time and peak anonymous memory.

  bench/peak_anon.py COMMAND [ARGS...]

Samples RssAnon in /proc/PID/status every 5 ms (Linux only): unlike the
peak resident size that /usr/bin/time gives, it leaves out the pages of
mapped files, which belong to the page cache. Prints one line to standard
error, "wall_s=... peak_anon_kib=... exit=...", and exits with the
command's status. PEAK_TIMEOUT (seconds), when set, ends a command that
runs longer (exit -9).
"""
import os
import subprocess
import sys
import time


def anon_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    start = time.monotonic()
    limit = float(os.environ.get("PEAK_TIMEOUT", "0"))
    child = subprocess.Popen(sys.argv[1:])
    peak = 0
    while child.poll() is None:
        peak = max(peak, anon_kib(child.pid))
        if limit > 0 and time.monotonic() - start > limit:
            child.kill()
        time.sleep(0.005)
    wall = time.monotonic() - start
    print(f"wall_s={wall:.2f} peak_anon_kib={peak} exit={child.returncode}", file=sys.stderr)
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
