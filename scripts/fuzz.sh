#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, libbz2 compiled from
# its Debian sources with the same instrumentation) and runs each one for a
# while, starting from the committed seeds.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default: 60, all)
#
# BUILD_DIR (default build-fuzz) holds the build, the growing corpora
# (corpus/<target>), the logs (logs/<target>.log) and any crash inputs
# (artifacts/). JOBS sets the build parallelism. Prints executions,
# coverage and time per target; exits non-zero when a target crashed.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${BUILD_DIR:-$root/build-fuzz}")"
seconds="${1:-60}"
shift || true
jobs="${JOBS:-$(nproc)}"

bzip2_src=""
if bzip2_src="$("$root/scripts/fetch-bzip2-source.sh" "$dir/cache/bzip2")"; then
  :
else
  echo "warning: no libbz2 sources; fuzzing against the uninstrumented system library" >&2
  bzip2_src=""
fi

CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S "$root" -B "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBZDELTA_FUZZ=ON -DBZDELTA_WERROR=ON -DBZDELTA_BUILD_TESTS=OFF \
  -DBZDELTA_BUILD_MODULE=OFF -DBZDELTA_BUILD_BENCHMARKS=OFF -DBZDELTA_BUILD_CLI=OFF \
  -DBZDELTA_BZIP2_SOURCE_DIR="$bzip2_src" >/dev/null || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd "$root/fuzz" && ls fuzz_*.cc | sed 's/\.cc$//')
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir/fuzz-build.log" 2>&1 || {
  tail -n 50 "$dir/fuzz-build.log"
  exit 1
}

mkdir -p "$dir/logs" "$dir/artifacts"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  # Two engine threads at most, and the memcmp interceptor checks only what
  # memcmp reads (otherwise every suffix comparison checks whole ranges).
  BZDELTA_THREADS=2 ASAN_OPTIONS=strict_memcmp=0 \
    "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "$root/fuzz/corpus/$t" \
    >"$dir/logs/$t.log" 2>&1
  rc=$?
  execs=$(grep -oP 'stat::number_of_executed_units: *\K[0-9]+' "$dir/logs/$t.log" || echo "?")
  cov=$(grep -oP '^#[0-9]+.*?cov: \K[0-9]+' "$dir/logs/$t.log" | tail -n1)
  echo "$t: ${execs} executions, cov ${cov:-?}, ${seconds} s, exit ${rc}"
  if ((rc != 0)); then
    failed=1
    grep -m1 -A30 -E 'ERROR|fuzz check failed|deadly signal' "$dir/logs/$t.log"
  fi
done
exit "$failed"
