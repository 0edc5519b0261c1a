#!/usr/bin/env bash
# The build macOS and the BSDs get, made and tested on Linux: the whole
# suite configured with BZDELTA_PORTABLE_POSIX=ON (no Linux-only system call
# in the platform layer) and the system's clang where there is one, then
# the native tests with CTest and the JavaScript tests against that build.
# Before the tests it checks that the platform layer's object references
# none of the Linux-only calls.
#
#   scripts/portable-posix.sh [BUILD_DIR]      (default: build-portable-posix)
#
# JOBS sets the parallelism (default: the number of cores, at most 8).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build-portable-posix}")"
jobs="${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}"
compilers=()
if [[ -z "${CXX:-}" ]] && command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
include="$(cd "$root" && node -p "require('node-api-headers').include_dir" 2>/dev/null || true)"

mkdir -p "$dir"
cmake -S "$root" -B "$dir" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release "${compilers[@]}" \
  -DBZDELTA_PORTABLE_POSIX=ON -DBZDELTA_BUILD_MODULE=ON -DBZDELTA_BUILD_CLI=ON \
  -DBZDELTA_BUILD_TESTS=ON -DBZDELTA_BUILD_BENCHMARKS=OFF -DBZDELTA_PORTABLE=OFF \
  -DBZDELTA_SANITIZE=OFF -DBZDELTA_FUZZ=OFF -DBZDELTA_WERROR=ON \
  ${include:+-DBZDELTA_NODE_API_INCLUDE_DIR="$include"} >"$dir/portable-configure.log" 2>&1 || {
  tail -n 30 "$dir/portable-configure.log"
  exit 1
}
cmake --build "$dir" -j "$jobs" >"$dir/portable-build.log" 2>&1 || {
  tail -n 50 "$dir/portable-build.log"
  exit 1
}

# The layer's objects in this configuration: none of the calls that only
# Linux has, and no path under /proc.
mapfile -t objects < <(find "$dir/src/common" -name 'posix_*.cc.o' | sort)
if ((${#objects[@]} == 0)); then
  echo "portable-posix: no object of src/common/platform/posix_*.cc under $dir"
  exit 1
fi
linux_only="$(nm -u "${objects[@]}" | grep -Ew 'sched_getaffinity|__sched_cpucount|mremap|madvise|posix_fadvise|memfd_create' || true)"
if [[ -n "$linux_only" ]] || grep -q '/proc/' "${objects[@]}"; then
  echo "portable-posix: the platform layer still uses Linux-only calls:"
  echo "$linux_only"
  grep -ao '/proc/[a-z/]*' "${objects[@]}" || true
  exit 1
fi
echo "== portable POSIX build: the platform layer uses no Linux-only call"

echo "== native tests (portable POSIX build)"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
native=$?

echo "== JavaScript tests (portable POSIX build)"
mapfile -t files < <(find "$root/test" -maxdepth 1 -name '*.test.js' | sort)
BZDELTA_BUILD_DIR="$dir" node --test "${files[@]}"
js=$?

((native == 0 && js == 0))
