#!/usr/bin/env bash
# Builds the engine, the module, the tool and the native tests with
# AddressSanitizer and UndefinedBehaviorSanitizer (every report fatal), then
# runs the native suite with CTest and the JavaScript suite with the module
# loaded into node under the sanitizer runtime.
#
#   scripts/sanitize.sh [BUILD_DIR]      (default: build-asan)
#
# JOBS sets the parallelism (default: the number of cores). Prints the number
# of sanitizer reports at the end; exits non-zero when a test failed or a
# sanitizer reported anything.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build-asan}")"
jobs="${JOBS:-$(nproc)}"
logs="$dir/sanitize-logs"
cxx="${CXX:-g++}"

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBZDELTA_SANITIZE=ON -DBZDELTA_WERROR=ON -DBZDELTA_BUILD_MODULE=ON -DBZDELTA_BUILD_TESTS=ON \
  -DBZDELTA_BUILD_CLI=ON -DBZDELTA_BUILD_BENCHMARKS=OFF >/dev/null || exit 1
cmake --build "$dir" -j "$jobs" >"$dir/sanitize-build.log" 2>&1 || {
  tail -n 50 "$dir/sanitize-build.log"
  exit 1
}
rm -rf "$logs" && mkdir -p "$logs"

# strict_memcmp=0: the interceptor would otherwise check both whole ranges
# of every memcmp, which turns the match search quadratic.
common="strict_memcmp=0:halt_on_error=1:abort_on_error=0:log_path=$logs/report"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/report"

echo "== native tests under ASan/UBSan"
ASAN_OPTIONS="$common:detect_leaks=1" \
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
native=$?

# node itself is not instrumented: the runtime is preloaded so that the
# module's instrumentation finds it, and leak checking is off because node
# leaves memory to the process exit.
echo "== JavaScript tests with the sanitized module"
runtime="$("$cxx" -print-file-name=libasan.so)"
mapfile -t files < <(find "$root/test" -maxdepth 1 -name '*.test.js' | sort)
LD_PRELOAD="$runtime" ASAN_OPTIONS="$common:detect_leaks=0" BZDELTA_BUILD_DIR="$dir" \
  node --test "${files[@]}"
js=$?

reports=$(cat "$logs"/report.* 2>/dev/null | grep -cE '^(==[0-9]+==ERROR|.*runtime error:)' || true)
echo "sanitizer reports: $reports"
for f in "$logs"/report.*; do
  [[ -e "$f" ]] && { echo "--- $f"; head -n 40 "$f"; }
done
((native == 0 && js == 0 && reports == 0))
