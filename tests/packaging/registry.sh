#!/usr/bin/env bash
# The packages as users get them: published to a registry of this run's own
# and installed from it by name, `npm install bzdelta`, into empty projects.
#
#   - scripts/packages.js makes the platform packages (bzdelta-linux-x64,
#     bzdelta-linux-arm64, bzdelta-win32-x64) and the main package;
#   - verdaccio, installed from npm into this run's scratch folder (not a
#     dependency of the project), serves them on a loopback port, with a
#     storage and a user of its own; the packages it does not hold (the main
#     package's dependencies) come through it from the registry npm is
#     configured with here (`npm config get registry`);
#   - linux-x64: the install, with no compiler or cmake on PATH and an empty
#     npm cache, fetches the main package and bzdelta-linux-x64 alone, builds
#     nothing, and the module and the `bzdelta` command are the platform
#     package's; a diff and patch round-trip through both;
#   - linux-arm64: the same, npm itself run by the arm64 Node.js under
#     qemu-aarch64 (as in tests/packaging/arm64.sh), which picks
#     bzdelta-linux-arm64;
#   - win32-x64: npm told the system is win32-x64 (`--os win32 --cpu x64`:
#     the Windows Node.js under wine cannot open a TCP connection, so it
#     cannot reach the registry) picks bzdelta-win32-x64 and runs no
#     scripts; the install command and the round trip run in the Windows
#     Node.js under wine (as in tests/packaging/wine.sh);
#   - the platform package missing (unpublished from the registry): the
#     install skips it and builds from source, saying why in one line.
#
# For each platform it prints the install's time and the bytes fetched (the
# tarballs in the npm cache the install started with empty) and installed
# (node_modules).
# The registry is stopped at the end, by its pid.
#
#   tests/packaging/registry.sh
#
# Needs what tests/packaging/arm64.sh and wine.sh need (the cross
# toolchains for the packages; qemu-user and wine for those two installs).
# Prints "N passed, N failed" at the end; exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/bzdelta-registry-XXXXXX")"
registry_pid=""
wine_used=""
cleanup() {
  if [[ -n "$registry_pid" ]]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
  fi
  if [[ -n "$wine_used" ]]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/tests/packaging/lib.sh"
check_log_lines=60

# The version of verdaccio that runs on Node.js 18 and later.
verdaccio_version=6.5.2
version="$(node -p "require('$root/package.json').version")"

hidden="$work/hidden-bin"
path_without_compilers "$hidden"

echo "# the packages"
node "$root/scripts/packages.js" --out "$work/packages" >"$work/packages.log" 2>&1 || {
  cat "$work/packages.log"
  exit 1
}
grep '^bzdelta:' "$work/packages.log" || true
mapfile -t tarballs < <(grep '\.tgz$' "$work/packages.log")
for tarball in "${tarballs[@]}"; do
  echo "#   $(basename "$tarball"): $(stat -c %s "$tarball") bytes"
done
check "the main package carries no binary" bash -c "
  tar -tzf '$work/packages/bzdelta-$version.tgz' >'$work/main.files' &&
  ! grep -E '^package/prebuilds/|\.node$|\.exe$' '$work/main.files' &&
  tar -xzOf '$work/packages/bzdelta-$version.tgz' package/package.json | node -e \"
    const m = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    const want = { 'bzdelta-linux-x64': m.version, 'bzdelta-linux-arm64': m.version, 'bzdelta-win32-x64': m.version };
    require('assert').deepEqual(m.optionalDependencies, want)\""

echo "# the registry"
# verdaccio and its dependencies, from the machine's npm cache when there.
check "verdaccio $verdaccio_version installed into the scratch folder" \
  npm install --prefix "$work/verdaccio" --no-save --no-package-lock --no-audit --no-fund \
    "verdaccio@$verdaccio_version"
uplink="$(npm config get registry)"
port="$(node -e "const s = require('node:net').createServer().listen(0, '127.0.0.1', () => {
  console.log(s.address().port); s.close(); })")"
url="http://127.0.0.1:$port/"
mkdir -p "$work/storage"
cat >"$work/config.yaml" <<EOF
storage: $work/storage
auth:
  htpasswd:
    file: $work/htpasswd
    max_users: 1
uplinks:
  upstream:
    url: $uplink
packages:
  'bzdelta':
    access: \$all
    publish: \$authenticated
    unpublish: \$authenticated
  'bzdelta-*':
    access: \$all
    publish: \$authenticated
    unpublish: \$authenticated
  '**':
    access: \$all
    proxy: upstream
web:
  enable: false
max_body_size: 100mb
log: { type: stdout, format: pretty, level: warn }
EOF
node "$work/verdaccio/node_modules/verdaccio/bin/verdaccio" --config "$work/config.yaml" \
  --listen "127.0.0.1:$port" >"$work/registry.log" 2>&1 &
registry_pid=$!
# Up when it answers its ping (30 s at most); then a user of its own, whose
# token goes into an npm configuration of this script's own.
node -e "
  const until = Date.now() + 30000;
  (async function ping() {
    try { if ((await fetch('${url}-/ping')).ok) return; } catch {}
    if (Date.now() > until) { console.error('the registry does not answer'); process.exit(1); }
    setTimeout(ping, 200);
  })();" || { cat "$work/registry.log"; exit 1; }
token="$(node -e "
  fetch('${url}-/user/org.couchdb.user:ci', { method: 'PUT', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'ci', password: 'a password of this run' }) })
    .then(async (r) => { if (!r.ok) throw new Error(r.status + ' ' + await r.text()); return r.json(); })
    .then((r) => console.log(r.token))")"
export NPM_CONFIG_USERCONFIG="$work/npmrc"
printf 'registry=%s\n//127.0.0.1:%s/:_authToken=%s\n' "$url" "$port" "$token" >"$NPM_CONFIG_USERCONFIG"
echo "# verdaccio on $url, pid $registry_pid"

publish_all() {
  local tarball
  # The platform packages first: the main package names them.
  for tarball in $(printf '%s\n' "${tarballs[@]}" | grep -v "/bzdelta-$version.tgz\$") \
      "$work/packages/bzdelta-$version.tgz"; do
    npm publish --registry "$url" --cache "$work/publish-cache" "$tarball" || return 1
  done
}
check "the platform packages and the main package published" publish_all

# Sizes: the bytes an install fetched (the tarballs its empty cache holds;
# the registry's metadata aside) and the bytes its node_modules holds.
fetched() {  # fetched CACHE: bytes of the tarballs in that npm cache
  node -e "
    const fs = require('node:fs'), path = require('node:path');
    const index = path.join(process.argv[1], '_cacache', 'index-v5');
    let bytes = 0;
    const visit = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const f = path.join(d, e.name);
      if (e.isDirectory()) { visit(f); continue; }
      for (const line of fs.readFileSync(f, 'utf8').split('\n')) {
        const json = line.slice(line.indexOf('\t') + 1);
        if (!json.startsWith('{')) continue;
        const entry = JSON.parse(json);
        if (/\.tgz$/.test(entry.key)) bytes += entry.size;
      } } };
    visit(index);
    console.log(bytes);" "$1"
}
# timed NAME COMMAND...: runs the command, its time into $work/time-NAME.
timed() {
  local name="$1" started status=0
  shift
  started="$(date +%s%N)"
  "$@" || status=$?
  echo "$(( ($(date +%s%N) - started) / 1000000 )) ms" >"$work/time-$name"
  return "$status"
}
report_sizes() {  # report_sizes NAME PROJECT CACHE
  local tree
  tree="$(du -sb --apparent-size "$2/node_modules" | cut -f1)"
  echo "bzdelta*: $(cd "$2/node_modules" && ls -d bzdelta* | tr '\n' ' ')" \
    "$(cd "$2/node_modules" && du -scb --apparent-size bzdelta* | tail -n 1 | cut -f1) bytes" >"$work/sizes-$1"
  echo "# $1: installed in $(cat "$work/time-$1"); fetched $(fetched "$3") bytes of tarballs;" \
    "node_modules $tree bytes;" \
    "$(cat "$work/sizes-$1")"
}

# Diff and patch through the installed module (tests/packaging/round_trip.js)
# and the installed command; NODE runs both.
make_pair() {  # make_pair DIR
  (cd "$1" && head -c 300000 /dev/urandom >old.bin &&
    { head -c 150000 old.bin; echo "an insertion"; tail -c +150001 old.bin; } >new.bin)
}

echo "# linux-x64: npm install bzdelta, no compiler on PATH"
p1="$work/project-x64"
mkdir -p "$p1"
install_x64() {
  (cd "$p1" && PATH="$hidden" npm init -y >/dev/null &&
    PATH="$hidden" npm install --no-audit --no-fund --cache "$work/cache-x64" --foreground-scripts \
      "bzdelta@$version")
}
check "npm install from the registry" timed linux-x64 install_x64
check "the platform package alone is installed, and nothing was built" bash -c "
  cd '$p1/node_modules' && test -f bzdelta-linux-x64/bzdelta.node && test -x bzdelta-linux-x64/bzdelta &&
  test ! -e bzdelta-linux-arm64 && test ! -e bzdelta-win32-x64 && test ! -e bzdelta/build"
check "the module and the command are the platform package's" bash -c "cd '$p1' && PATH='$hidden' node -e \"
  require('bzdelta');
  const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
  const tool = require('./node_modules/bzdelta/lib/locate').cliPath();
  require('assert').deepEqual(loaded, [require.resolve('bzdelta-linux-x64/package.json').replace(/package.json\$/, 'bzdelta.node')]);
  require('assert').ok(tool.endsWith('/node_modules/bzdelta-linux-x64/bzdelta'), tool);\""
use_x64() {
  make_pair "$p1"
  (cd "$p1" && PATH="$hidden" node "$root/tests/packaging/round_trip.js" &&
    PATH="$hidden" ./node_modules/.bin/bzdelta diff old.bin new.bin cli.patch &&
    PATH="$hidden" ./node_modules/.bin/bzdelta patch old.bin cli.out cli.patch && cmp cli.out new.bin)
}
check "diff and patch through the installed module and command" use_x64
report_sizes linux-x64 "$p1" "$work/cache-x64" || true

echo "# linux-arm64: npm run by the arm64 Node.js under qemu-aarch64"
if command -v qemu-aarch64 >/dev/null; then
  arm_node="$(node "$root/scripts/fetch-node.js" linux-arm64)"
  # `node` on PATH starts the arm64 node under the emulator, so npm (a node
  # script) and the install command it runs are arm64 programs.
  mkdir -p "$work/arm-bin"
  printf '#!/bin/sh\nexec %s -L /usr/aarch64-linux-gnu %s "$@"\n' "$(command -v qemu-aarch64)" "$arm_node" \
    >"$work/arm-bin/node"
  chmod +x "$work/arm-bin/node"
  arm_path="$work/arm-bin:$hidden"
  # A node started as process.execPath (the install command's check of the
  # module) goes through the same launcher: tests/packaging/emulated_node.js.
  export BZDELTA_EMULATED_NODE="$work/arm-bin/node" BZDELTA_EMULATED_ARCH=arm64
  export NODE_OPTIONS="--require $root/tests/packaging/emulated_node.js"
  p2="$work/project-arm64"
  mkdir -p "$p2"
  install_arm64() {
    (cd "$p2" && echo '{ "name": "consumer", "version": "1.0.0", "private": true }' >package.json &&
      PATH="$arm_path" npm install --no-audit --no-fund --cache "$work/cache-arm64" --foreground-scripts \
        "bzdelta@$version")
  }
  check "npm install from the registry, in the arm64 node" timed linux-arm64 install_arm64
  check "the arm64 platform package alone is installed, and nothing was built" bash -c "
    cd '$p2/node_modules' && test -f bzdelta-linux-arm64/bzdelta.node && test ! -e bzdelta-linux-x64 &&
    test ! -e bzdelta-win32-x64 && test ! -e bzdelta/build"
  use_arm64() {
    make_pair "$p2"
    (cd "$p2" && PATH="$arm_path" node -e "
      require('bzdelta');
      const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
      if (loaded.join() !== process.cwd() + '/node_modules/bzdelta-linux-arm64/bzdelta.node') throw new Error(loaded);
      if (process.arch !== 'arm64') throw new Error(process.arch);" &&
      PATH="$arm_path" node "$root/tests/packaging/round_trip.js" &&
      PATH="$arm_path" node -p "require('./node_modules/bzdelta/lib/locate').cliPath()" >tool.txt &&
      test "$(cat tool.txt)" = "$p2/node_modules/bzdelta-linux-arm64/bzdelta" &&
      qemu-aarch64 "$(cat tool.txt)" diff old.bin new.bin cli.patch &&
      qemu-aarch64 "$(cat tool.txt)" patch old.bin cli.out cli.patch && cmp cli.out new.bin)
  }
  # The kernel does not start an arm64 program by itself here, so the tool
  # the package picks runs under the emulator.
  check "diff and patch through the installed module and tool, in the arm64 node" use_arm64
  report_sizes linux-arm64 "$p2" "$work/cache-arm64" || true
  unset BZDELTA_EMULATED_NODE BZDELTA_EMULATED_ARCH NODE_OPTIONS
else
  echo "# skipped: no qemu-aarch64 (Debian: apt-get install qemu-user)"
fi

echo "# win32-x64: npm told the system is win32-x64, node.exe under wine"
if command -v wine >/dev/null; then
  wine_used=1
  # A fresh prefix, unless BZDELTA_WINEPREFIX names one to reuse (as for
  # tests/packaging/wine.sh).
  export WINEPREFIX="${BZDELTA_WINEPREFIX:-$work/wineprefix}" WINEDEBUG=-all NODE_SKIP_PLATFORM_CHECK=1
  win_node="$(node "$root/scripts/fetch-node.js" win32-x64)"
  export WINEPATH="Z:$(dirname "$win_node" | tr / '\\')"
  # node.exe under wine fails when its output is a pipe: into a file, then
  # printed.
  winnode() {  # winnode OUT ARGS...
    local out="$1" status=0
    shift
    wine "$win_node" "$@" >"$out" 2>&1 </dev/null || status=$?
    tr -d '\r' <"$out"
    return "$status"
  }
  p3="$work/project-win32"
  mkdir -p "$p3"
  echo '{ "name": "consumer", "version": "1.0.0", "private": true }' >"$p3/package.json"
  install_win32() {
    (cd "$p3" && PATH="$hidden" npm install --no-audit --no-fund --ignore-scripts --os win32 --cpu x64 \
      --cache "$work/cache-win32" "bzdelta@$version") &&
    (cd "$p3/node_modules/bzdelta" && winnode "$work/win-script.txt" scripts/build.js --install)
  }
  check "npm install from the registry under wine, the install command loading the platform package" \
    timed win32-x64 install_win32
  check "the win32 platform package alone is installed, and nothing was built" bash -c "
    cd '$p3/node_modules' && test -f bzdelta-win32-x64/bzdelta.node && test -f bzdelta-win32-x64/bzdelta.exe &&
    test ! -e bzdelta-linux-x64 && test ! -e bzdelta-linux-arm64 && test ! -e bzdelta/build"
  cat >"$p3/which.js" <<'EOF'
require('bzdelta');
const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node')).map((f) => f.replace(/\\/g, '/'));
if (loaded.length !== 1 || !loaded[0].endsWith('/node_modules/bzdelta-win32-x64/bzdelta.node')) {
  throw new Error(loaded.join());
}
console.log(`loaded ${loaded[0]}`);
EOF
  use_win32() {
    make_pair "$p3"
    (cd "$p3" && winnode "$work/win-which.txt" which.js &&
      winnode "$work/win-use.txt" "$root/tests/packaging/round_trip.js" &&
      winnode "$work/win-cli1.txt" node_modules/bzdelta/bin/bzdelta.js diff old.bin new.bin cli.patch &&
      winnode "$work/win-cli2.txt" node_modules/bzdelta/bin/bzdelta.js patch old.bin cli.out cli.patch &&
      cmp cli.out new.bin)
  }
  check "diff and patch through the installed module and command under wine" use_win32
  report_sizes win32-x64 "$p3" "$work/cache-win32" || true
else
  echo "# skipped: no wine (Debian: apt-get install wine wine64)"
fi

echo "# the platform package missing: a build from source"
p4="$work/project-source"
mkdir -p "$p4"
check "bzdelta-linux-x64 unpublished" \
  npm unpublish --registry "$url" --cache "$work/publish-cache" --force "bzdelta-linux-x64@$version"
install_source() {
  (cd "$p4" && npm init -y >/dev/null &&
    npm install --no-audit --no-fund --cache "$work/cache-source" --foreground-scripts "bzdelta@$version") \
    >"$work/source.log" 2>&1 || { cat "$work/source.log"; return 1; }
}
check "npm install from the registry builds from source" timed source install_source
check "the install from source says why in one line" bash -c "
  grep -qx 'bzdelta: no module is built or prebuilt for this system (linux-x64); building it from source' '$work/source.log' &&
  test ! -e '$p4/node_modules/bzdelta-linux-x64' &&
  test -f '$p4/node_modules/bzdelta/build/Release/bzdelta.node' || { cat '$work/source.log'; false; }"
use_source() {
  make_pair "$p4"
  (cd "$p4" && node "$root/tests/packaging/round_trip.js" &&
    ./node_modules/.bin/bzdelta diff old.bin new.bin cli.patch &&
    ./node_modules/.bin/bzdelta patch old.bin cli.out cli.patch && cmp cli.out new.bin)
}
check "diff and patch through the module and command built from source" use_source
report_sizes source "$p4" "$work/cache-source" || true

summary
