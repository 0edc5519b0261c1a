#!/usr/bin/env bash
# Puts libbz2's C sources into DEST, for the instrumented builds (fuzzing,
# sanitizers) and the prebuilt binaries, and prints DEST:
#
#   scripts/fetch-bzip2-source.sh [DEST [DIR]]    (default DEST: build-cache/bzip2)
#
# The sources come from DIR, or from the directory in BZDELTA_BZIP2_SOURCE_DIR,
# when one is given: an unpacked bzip2 source tree (bzlib.c, decompress.c, ...).
# Otherwise from the system's source package with `apt-get source bzip2`
# (Debian's sources with its patches applied), which needs dpkg-dev and a
# deb-src entry for the system's suite. Does nothing when DEST already holds
# the sources. Changes nothing outside DEST: when neither way is open it says
# what to install or configure and exits with status 2.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build-cache/bzip2}"
given="${2:-${BZDELTA_BZIP2_SOURCE_DIR:-}}"
files=(blocksort.c huffman.c crctable.c randtable.c compress.c decompress.c bzlib.c
       bzlib.h bzlib_private.h)

holds_sources() {  # holds_sources DIR: every file the build compiles is there
  local f
  for f in "${files[@]}"; do [[ -f "$1/$f" ]] || return 1; done
}

install_from() {  # install_from DIR: copies DIR's sources into DEST
  mkdir -p "$(dirname "$dest")"
  rm -rf "$dest.part"
  cp -r "$1" "$dest.part"
  rm -rf "$dest"
  mv "$dest.part" "$dest"
  echo "$dest"
}

if holds_sources "$dest"; then
  echo "$dest"
  exit 0
fi

if [[ -n "$given" ]]; then
  if ! holds_sources "$given"; then
    echo "fetch-bzip2-source.sh: $given does not hold libbz2's sources" \
      "(${files[*]})" >&2
    exit 2
  fi
  install_from "$given"
  exit 0
fi

# What `apt-get source bzip2` needs that this system lacks.
needs=()
if ! command -v apt-get >/dev/null 2>&1; then
  needs+=("apt-get: this is no system with Debian's packages")
else
  command -v dpkg-source >/dev/null 2>&1 ||
    needs+=("dpkg-dev, which unpacks source packages: apt-get install dpkg-dev")
  apt-cache showsrc bzip2 2>/dev/null | grep -q '^Package: bzip2$' ||
    needs+=("a deb-src entry beside the system's deb entries (their URIs and suites with
      'Types: deb-src' in a .sources file in /etc/apt/sources.list.d, or 'deb-src'
      lines in /etc/apt/sources.list), then apt-get update")
fi
if ((${#needs[@]})); then
  {
    echo "fetch-bzip2-source.sh: cannot get libbz2's sources into $dest. Either"
    echo "  - let apt-get fetch the system's source package bzip2; that needs"
    printf '    - %s\n' "${needs[@]}"
    echo "  - or give an unpacked bzip2 source tree (bzlib.c, decompress.c, ...):"
    echo "      scripts/fetch-bzip2-source.sh '$dest' DIR   (or BZDELTA_BZIP2_SOURCE_DIR=DIR)"
  } >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq bzip2 >&2)
src="$(find "$work" -maxdepth 2 -name bzlib.c -printf '%h\n' | head -n1)"
if [[ -z "$src" ]] || ! holds_sources "$src"; then
  echo "fetch-bzip2-source.sh: apt-get source bzip2 gave no libbz2 sources" >&2
  exit 1
fi
install_from "$src"
