#!/usr/bin/env bash
# Fetches libbz2's C sources (Debian's source package, patches applied) into a
# cache directory, for the instrumented builds (fuzzing, sanitizers):
#
#   scripts/fetch-bzip2-source.sh [DEST]     (default: build-cache/bzip2)
#
# Prints DEST. Does nothing when DEST already holds the sources. Needs
# apt-get with source entries; adds them (and dpkg-dev) when missing.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build-cache/bzip2}"

if [[ -f "$dest/bzlib.c" && -f "$dest/decompress.c" ]]; then
  echo "$dest"
  exit 0
fi

have_source_entries() {
  grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ ||
    grep -qs '^deb-src ' /etc/apt/sources.list
}

if ! have_source_entries; then
  cat >/etc/apt/sources.list.d/bzdelta-bzip2-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -qq >&2
fi
if ! command -v dpkg-source >/dev/null; then
  apt-get install -y -qq dpkg-dev >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq bzip2 >&2) || {
  apt-get update -qq >&2
  (cd "$work" && apt-get source -qq bzip2 >&2)
}
src="$(find "$work" -maxdepth 2 -name bzlib.c -printf '%h\n' | head -n1)"
[[ -n "$src" ]] || { echo "apt-get source bzip2 gave no bzlib.c" >&2; exit 1; }

mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
cp -r "$src" "$dest"
echo "$dest"
