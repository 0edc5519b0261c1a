#!/usr/bin/env bash
# The package as users meet it: the main package and the linux-x64
# platform package made by scripts/packages.js, installed from their
# tarballs into an empty project, used through require() and through the
# `bzdelta` command (tests/packaging/registry.sh installs them from a
# registry, by name):
#
#   1. with the platform package, and no compiler or cmake on PATH, offline
#      (the dependencies from a cache of this script's own that holds the
#      two of the lock file and nothing else): the install uses the
#      platform package's module and tool, builds nothing;
#   2. the main package alone, with the compiler: the install builds from
#      source, saying why in one line (no stack trace);
#   3. with a platform package whose module does not load, and no compiler:
#      the install tries to build from source and fails, naming what does
#      not load and what is missing.
#
# And `npm install` in a copy of the repository leaves its package-lock.json
# as it is.
#
# In 1 and 2, hundreds of Workers use the installed module and end
# (tests/packaging/worker_exit.js; BZDELTA_WORKER_EXIT_RUNS sets how many).
#
#   tests/packaging/tarball.sh      (builds prebuilds/linux-x64 when stale)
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

echo "# the main package and the linux-x64 package"
make_packages linux-x64

# The platform package with a module that cannot be loaded (as on a system
# it does not fit).
broken_dir="$work/broken-platform"
mkdir -p "$broken_dir"
tar -xzf "$platform" -C "$broken_dir"
echo "not a shared object" >"$broken_dir/package/bzdelta.node"
broken_platform="$broken_dir/$(cd "$broken_dir/package" &&
  npm pack --silent --ignore-scripts --pack-destination "$broken_dir" | tail -n 1)"

check "the platform package carries the module and the tool, the main package no binary" \
  bash -c "tar -tzf '$platform' | grep -qx package/bzdelta.node &&
           tar -tzvf '$platform' | grep -q '^-rwx.* package/bzdelta\$' &&
           ! tar -tzf '$main' | grep -E 'prebuilds/|\.node\$|\.exe\$'"
# What runs when the package is used lives in lib/; of scripts/ only the
# install command's own build scripts are shipped.
check "the tarball carries lib/locate.js and, of scripts/, the build scripts alone" \
  bash -c "tar -tzf '$main' | grep -qx package/lib/locate.js &&
           test \"\$(tar -tzf '$main' | grep '^package/scripts/' | sort | tr '\n' ' ')\" = \
             'package/scripts/build-requirements.js package/scripts/build.js '"

# The package's dependencies, at the versions of the lock file, in an npm
# cache of this script's own, and nothing else: an install that succeeds
# --offline from it needs nothing more from the network.
cache="$work/npm-cache"
check "the lock file's dependencies cached" cache_dependencies "$cache"

# An empty project with the tarball installed; PATH as given.
# The dependencies come from that cache when they are there; with NETWORK
# set to --offline, only from there.
install_into() {  # install_into DIR TARBALLS PATH [NETWORK]
  mkdir -p "$1"
  # shellcheck disable=SC2086  # TARBALLS: one or two
  (cd "$1" && PATH="$3" npm init -y >/dev/null &&
    PATH="$3" npm install --no-audit --no-fund --cache "$cache" "${4:---prefer-offline}" \
      --foreground-scripts $2)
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

echo "# 1. the platform package, no compiler on PATH"
p1="$work/project-prebuilt"
check "npm install with no compiler, offline" install_into "$p1" "$main $platform" "$hidden" --offline
check "nothing was built" test ! -e "$p1/node_modules/bzdelta/build"
check "diff and patch with the platform package's module and tool" use_package "$p1" "$hidden"
check "the module and the tool are the platform package's" bash -c "cd '$p1' && PATH='$hidden' node -e \"
  require('bzdelta');
  const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
  const tool = require('./node_modules/bzdelta/lib/locate').cliPath();
  if (loaded.join() !== process.cwd() + '/node_modules/bzdelta-linux-x64/bzdelta.node') throw new Error(loaded);
  if (tool !== process.cwd() + '/node_modules/bzdelta-linux-x64/bzdelta') throw new Error(tool)\""
check "the platform package's module is never unloaded" bash -c \
  "readelf -d '$p1/node_modules/bzdelta-linux-x64/bzdelta.node' | grep -q 'Flags:.*NODELETE'"
# A build asked for where the platform package's module loads: the message
# says so instead of that none loads.
check "a build from source asked for with no compiler: the message says the platform module loads" \
  bash -c "cd '$p1/node_modules/bzdelta' && ! PATH='$hidden' node scripts/build.js >'$work/asked.log' 2>&1 &&
    grep -q 'bzdelta-linux-x64/bzdelta.node loads on this system' '$work/asked.log' &&
    ! grep -q 'does not load\|no prebuilt binary loads' '$work/asked.log' || { cat '$work/asked.log'; false; }"
# The installed package by its path (by its name, worker_exit.js would
# find this repository's own).
check "Workers that used the platform package's module end without bringing the process down" \
  bash -c "cd '$p1' && PATH='$hidden' node '$root/tests/packaging/worker_exit.js' '$p1/node_modules/bzdelta' ${BZDELTA_WORKER_EXIT_RUNS:-400}"
cat "$work/check.log" | sed 's/^/#   /'

echo "# 2. the main package alone, the compiler on PATH"
p2="$work/project-source"
# Offline: the platform packages are not in the cache, and the install
# goes on without them.
check "npm install builds from source" bash -c "$(declare -f install_into); cache='$cache'
  install_into '$p2' '$main' '$PATH' --offline >'$work/source.log' 2>&1 || { cat '$work/source.log'; false; }"
check "the install from source says why in one line, with no stack trace" bash -c "
  grep -qx 'bzdelta: no module is built or prebuilt for this system (linux-x64); building it from source' '$work/source.log' &&
  ! grep -q 'No native build was found' '$work/source.log' &&
  ! grep -qE '^ +at .*:[0-9]+:[0-9]+\)?\$' '$work/source.log' || { cat '$work/source.log'; false; }"
check "the build made the module and the tool" \
  test ! -e "$p2/node_modules/bzdelta-linux-x64" -a -f "$p2/node_modules/bzdelta/build/Release/bzdelta.node" -a \
       -x "$p2/node_modules/bzdelta/build/Release/bzdelta"
check "diff and patch with the module and tool built from source" use_package "$p2" "$PATH"
check "Workers that used the module built from source end cleanly" \
  bash -c "cd '$p2' && node '$root/tests/packaging/worker_exit.js' '$p2/node_modules/bzdelta' ${BZDELTA_WORKER_EXIT_RUNS:-400}"

echo "# 3. a platform package whose module does not load, no compiler on PATH"
p3="$work/project-broken"
check "npm install fails" bash -c "! { $(declare -f install_into); cache='$cache'; install_into '$p3' '$main $broken_platform' '$hidden' --offline >'$work/broken.log' 2>&1; }"
check "the failure names what does not load and what is missing" bash -c "
  grep -q 'cannot build the native module from source: bzdelta-linux-x64/bzdelta.node does not load on this system (linux-x64)' '$work/broken.log' &&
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
