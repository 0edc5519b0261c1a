#!/usr/bin/env bash
# What CI needs on a fresh Debian or Ubuntu machine: the packages below
# (installed with apt-get when missing) and a deb-src line for the bzip2
# source package. Run by .ci/run; changes nothing when all is there.
set -euo pipefail

need=()
# g++-aarch64-linux-gnu and qemu-user: the linux-arm64 prebuilt binaries,
# built here and run under user-mode emulation (tests/packaging/arm64.sh);
# the MinGW-w64 compilers and wine: the win32-x64 ones (tests/packaging/wine.sh).
# clang-format-14: the style check of `npm test` (scripts/check-format.js).
for pkg in cmake g++ libbz2-dev libgtest-dev tmux dpkg-dev clang libclang-rt-14-dev clang-format-14 \
    g++-aarch64-linux-gnu qemu-user \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v node >/dev/null 2>&1 || need+=(nodejs)
command -v npm >/dev/null 2>&1 || need+=(npm)
if ((${#need[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need[@]}"
fi

# libbz2's sources for the prebuilt binaries and the fuzzing build come from
# the system's source package: scripts/fetch-bzip2-source.sh runs
# `apt-get source bzip2` (dpkg-dev is in the list above), which needs a
# deb-src entry. Without one, CI adds one beside each of the distribution's
# deb entries (same URIs, suites and components) and updates the lists.
if ! apt-cache showsrc bzip2 2>/dev/null | grep -q '^Package: bzip2$'; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  entries="$(
    # deb822 stanzas signed with the distribution's archive key, comments dropped.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      awk 'BEGIN { RS = ""; FS = "\n" }
           /(^|\n)Types:[^\n]*deb/ && /Signed-By:[^\n]*(debian|ubuntu)-archive-keyring/ {
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^#/) continue
               print ($i ~ /^Types:/ ? "Types: deb-src" : $i)
             }
             print ""
           }' "$f"
    done
  )"
  if [ -n "$entries" ]; then
    printf '%s\n' "$entries" | $sudo_cmd tee /etc/apt/sources.list.d/bzdelta-ci-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $sudo_cmd tee /etc/apt/sources.list.d/bzdelta-ci-src.list >/dev/null
  fi
  $sudo_cmd apt-get update -q
fi
