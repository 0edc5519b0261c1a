# What the packaging scripts share; each sources this file once it has made
# its scratch folder, $work:
#
#   source "$root/tests/packaging/lib.sh"
#
#   check NAME COMMAND...  runs the command, its output into $work/check.log,
#                          and counts the outcome: "ok - NAME", or "not ok -
#                          NAME" and the log's last $check_log_lines lines
#                          (40 unless the script sets it)
#   path_without_compilers DIR
#                          fills DIR with links to node, npm and the basic
#                          tools found on PATH: no compiler, no cmake, no
#                          make (a PATH of DIR alone proves an install
#                          builds nothing)
#   cache_dependencies CACHE
#                          puts the package's dependencies, at the versions
#                          of its lock file, into the npm cache CACHE: their
#                          registry metadata and tarballs, and nothing else,
#                          so that an install --offline from CACHE needs
#                          nothing more from the network (`npm ci` leaves no
#                          metadata in npm's own cache); prints them
#   make_packages TARGET   makes the main package and TARGET's platform
#                          package (scripts/packages.js, which first builds
#                          TARGET's binaries when they are stale) into
#                          $work/packages, and sets $main and $platform to
#                          their tarballs; prints the log and exits when it
#                          fails
#   summary                prints "N passed, N failed"; fails if any failed

passed=0
failed=0
check_log_lines=40
check() {  # check NAME COMMAND...: runs the command, counts the outcome
  local name="$1"
  shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
    sed 's/^/    /' "$work/check.log" | tail -n "$check_log_lines"
  fi
}

path_without_compilers() {  # path_without_compilers DIR
  local dir="$1" tool found
  mkdir -p "$dir"
  for tool in node npm npx sh bash env cat cmp cp ls mkdir mv rm rmdir ln tar gzip \
      head tail mktemp dirname basename readlink realpath uname tr sed grep chmod \
      true false test expr sort wc; do
    if found="$(command -v "$tool")"; then ln -s "$found" "$dir/$tool"; fi
  done
  for tool in c++ g++ gcc cc clang clang++ cmake make; do
    [[ ! -e "$dir/$tool" ]] || { echo "the PATH without compilers holds $tool" >&2; return 1; }
  done
}

cache_dependencies() {  # cache_dependencies CACHE
  local dependencies
  dependencies="$(cd "$root" && node -p "Object.entries(require('./package-lock.json').packages)
    .filter(([key]) => key.startsWith('node_modules/'))
    .map(([key, entry]) => key.slice('node_modules/'.length) + '@' + entry.version).join(' ')")"
  echo "$dependencies"
  # shellcheck disable=SC2086  # one argument per dependency
  npm cache add --cache "$1" $dependencies
}

make_packages() {  # make_packages TARGET
  node "$root/scripts/packages.js" --target "$1" --out "$work/packages" >"$work/packages.log" 2>&1 || {
    cat "$work/packages.log"
    exit 1
  }
  grep '^bzdelta:' "$work/packages.log" || true
  local version
  version="$(node -p "require('$root/package.json').version")"
  main="$work/packages/bzdelta-$version.tgz"
  platform="$work/packages/bzdelta-$1-$version.tgz"
}

summary() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
