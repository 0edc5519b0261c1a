#!/usr/bin/env bash
# The package as users meet it: packed with `npm pack`, installed into an
# empty project, used through require() and through the `bzdelta` command.
#
#   1. with the prebuilt binaries, and no compiler or cmake on PATH, offline
#      (the dependencies from a cache of this script's own that holds the
#      two of the lock file and nothing else): the install uses the prebuilt
#      module and tool, builds nothing;
#   2. without prebuilt binaries, with the compiler: the install builds from
#      source, saying why in one line (no stack trace);
#   3. with a prebuilt module that does not load, and no compiler: the
#      install tries to build from source and fails, naming what does not
#      load and what is missing.
#
# And `npm install` in a copy of the repository leaves its package-lock.json
# as it is.
#
# In 1 and 2, hundreds of Workers use the installed module and end
# (tests/packaging/worker_exit.js; BZDELTA_WORKER_EXIT_RUNS sets how many).
#
#   tests/packaging/tarball.sh      (builds prebuilds/ with scripts/prebuild.js)
#
# Prints "N passed, N failed" at the end; exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/bzdelta-tarball-XXXXXX")"
trap 'rm -rf "$work"' EXIT

source "$root/tests/packaging/lib.sh"

# A PATH with node, npm and the basic tools only: no compiler, no cmake, no
# make.
hidden="$work/hidden-bin"
path_without_compilers "$hidden"

echo "# building the prebuilt binaries"
node "$root/scripts/prebuild.js" >"$work/prebuild.log" 2>&1 || {
  cat "$work/prebuild.log"
  exit 1
}
grep '^bzdelta:' "$work/prebuild.log"

echo "# packing"
(cd "$root" && npm pack --silent --pack-destination "$work") >"$work/pack.log"
with_prebuilt="$work/$(tail -n 1 "$work/pack.log")"

# Variants of the same tarball: without prebuilds/, and with a module in
# prebuilds/ that cannot be loaded (as on a system it does not fit).
repack() {  # repack NAME EDIT-COMMAND: unpacks, edits package/, packs again
  local dir="$work/$1"
  mkdir -p "$dir"
  tar -xzf "$with_prebuilt" -C "$dir"
  (cd "$dir/package" && eval "$2")
  (cd "$dir/package" && npm pack --silent --ignore-scripts --pack-destination "$dir") | tail -n 1
}
without_prebuilt="$work/no-prebuilt/$(repack no-prebuilt 'rm -rf prebuilds')"
broken_prebuilt="$work/broken-prebuilt/$(repack broken-prebuilt \
  'echo "not a shared object" > prebuilds/linux-x64/bzdelta.napi.glibc.node')"

check "the tarball carries the prebuilt module and tool" \
  bash -c "tar -tzf '$with_prebuilt' | grep -qx package/prebuilds/linux-x64/bzdelta.napi.glibc.node &&
           tar -tzf '$with_prebuilt' | grep -qx package/prebuilds/linux-x64/bzdelta &&
           ! tar -tzf '$without_prebuilt' | grep -q prebuilds/"
# What runs when the package is used lives in lib/; of scripts/ only the
# install command's own build scripts are shipped.
check "the tarball carries lib/locate.js and, of scripts/, the build scripts alone" \
  bash -c "tar -tzf '$with_prebuilt' | grep -qx package/lib/locate.js &&
           test \"\$(tar -tzf '$with_prebuilt' | grep '^package/scripts/' | sort | tr '\n' ' ')\" = \
             'package/scripts/build-requirements.js package/scripts/build.js '"

# The package's dependencies, at the versions of the lock file, in an npm
# cache of this script's own, and nothing else: an install that succeeds
# --offline from it needs nothing more from the network.
cache="$work/npm-cache"
check "the lock file's dependencies cached" cache_dependencies "$cache"

# An empty project with the tarball installed; PATH as given.
# The dependencies come from that cache when they are there; with NETWORK
# set to --offline, only from there.
install_into() {  # install_into DIR TARBALL PATH [NETWORK]
  mkdir -p "$1"
  (cd "$1" && PATH="$3" npm init -y >/dev/null &&
    PATH="$3" npm install --no-audit --no-fund --cache "$cache" "${4:---prefer-offline}" \
      --foreground-scripts "$2")
}

# Diff and patch through the module (sync and async:
# tests/packaging/round_trip.js) and through the package's command; each
# rebuilt file must equal the new one.
use_package() {  # use_package DIR PATH
  local dir="$1"
  (cd "$dir" && head -c 300000 /dev/urandom >old.bin &&
    { head -c 150000 old.bin; echo "an insertion"; tail -c +150001 old.bin; } >new.bin)
  (cd "$dir" && PATH="$2" node "$root/tests/packaging/round_trip.js") &&
  (cd "$dir" && PATH="$2" ./node_modules/.bin/bzdelta diff old.bin new.bin cli.patch &&
    PATH="$2" ./node_modules/.bin/bzdelta patch old.bin cli.out cli.patch && cmp cli.out new.bin)
}

echo "# 1. prebuilt binaries, no compiler on PATH"
p1="$work/project-prebuilt"
check "npm install with no compiler, offline" install_into "$p1" "$with_prebuilt" "$hidden" --offline
check "nothing was built" test ! -e "$p1/node_modules/bzdelta/build"
check "diff and patch with the prebuilt module and tool" use_package "$p1" "$hidden"
check "the module loaded is the prebuilt one" bash -c "cd '$p1' && PATH='$hidden' node -e \"
  const p = require('node-gyp-build').resolve('node_modules/bzdelta');
  if (!p.endsWith('prebuilds/linux-x64/bzdelta.napi.glibc.node')) throw new Error(p)\""
check "the prebuilt module is never unloaded" bash -c \
  "readelf -d '$p1/node_modules/bzdelta/prebuilds/linux-x64/bzdelta.napi.glibc.node' | grep -q 'Flags:.*NODELETE'"
# A build asked for where the prebuilt module loads: the message says so
# instead of that none loads.
check "a build from source asked for with no compiler: the message says the prebuilt module loads" \
  bash -c "cd '$p1/node_modules/bzdelta' && ! PATH='$hidden' node scripts/build.js >'$work/asked.log' 2>&1 &&
    grep -q 'prebuilds/linux-x64/bzdelta.napi.glibc.node loads on this system' '$work/asked.log' &&
    ! grep -q 'does not load\|no prebuilt binary loads' '$work/asked.log' || { cat '$work/asked.log'; false; }"
# The installed package by its path (by its name, worker_exit.js would
# find this repository's own).
check "Workers that used the prebuilt module end without bringing the process down" \
  bash -c "cd '$p1' && PATH='$hidden' node '$root/tests/packaging/worker_exit.js' '$p1/node_modules/bzdelta' ${BZDELTA_WORKER_EXIT_RUNS:-400}"
cat "$work/check.log" | sed 's/^/#   /'

echo "# 2. no prebuilt binaries, the compiler on PATH"
p2="$work/project-source"
check "npm install builds from source" bash -c "$(declare -f install_into); cache='$cache'
  install_into '$p2' '$without_prebuilt' '$PATH' >'$work/source.log' 2>&1 || { cat '$work/source.log'; false; }"
check "the install from source says why in one line, with no stack trace" bash -c "
  grep -qx 'bzdelta: no module is built or prebuilt for this system (linux-x64); building it from source' '$work/source.log' &&
  ! grep -q 'No native build was found' '$work/source.log' &&
  ! grep -qE '^ +at .*:[0-9]+:[0-9]+\)?\$' '$work/source.log' || { cat '$work/source.log'; false; }"
check "the build made the module and the tool" \
  test -f "$p2/node_modules/bzdelta/build/Release/bzdelta.node" -a \
       -x "$p2/node_modules/bzdelta/build/Release/bzdelta"
check "diff and patch with the module and tool built from source" use_package "$p2" "$PATH"
check "Workers that used the module built from source end cleanly" \
  bash -c "cd '$p2' && node '$root/tests/packaging/worker_exit.js' '$p2/node_modules/bzdelta' ${BZDELTA_WORKER_EXIT_RUNS:-400}"

echo "# 3. a prebuilt module that does not load, no compiler on PATH"
p3="$work/project-broken"
check "npm install fails" bash -c "! { $(declare -f install_into); cache='$cache'; install_into '$p3' '$broken_prebuilt' '$hidden' >'$work/broken.log' 2>&1; }"
check "the failure names what does not load and what is missing" bash -c "
  grep -q 'cannot build the native module from source: prebuilds/linux-x64/bzdelta.napi.glibc.node does not load on this system (linux-x64)' '$work/broken.log' &&
  grep -q 'cmake 3.20 or later (no cmake on PATH)' '$work/broken.log' &&
  grep -q 'a C++20 compiler' '$work/broken.log' || { cat '$work/broken.log'; false; }"

sed -n '/cannot build the native module/,/npm rebuild/p' "$work/broken.log" | sed 's/^/#   /'

echo "# npm install in a copy of the repository"
clone="$work/clone"
mkdir -p "$clone"
(cd "$root" && cp package.json package-lock.json "$clone" && cp -r bin "$clone")
check "npm install leaves package-lock.json as it is" bash -c "
  cd '$clone' && npm install --no-audit --no-fund --offline --ignore-scripts --cache '$cache' &&
  { cmp -s package-lock.json '$root/package-lock.json' || { diff '$root/package-lock.json' package-lock.json; false; }; }"

summary
