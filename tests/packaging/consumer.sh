#!/usr/bin/env bash
# The engine as a C++ library: installs the project with `cmake --install`
# into a temporary prefix, builds examples/consumer against it with
# find_package(bzdelta), and runs it on a pair of files.
#
#   tests/packaging/consumer.sh [CXX]     (default: the system's c++)
#
# Prints "N passed, N failed" at the end; exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/bzdelta-consumer-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cxx="${1:-c++}"
jobs="$(( $(nproc) < 8 ? $(nproc) : 8 ))"

source "$root/tests/packaging/lib.sh"

build="$work/build"
prefix="$work/prefix"
check "configure and build the library with $cxx" bash -c "
  cmake -S '$root' -B '$build' -DCMAKE_CXX_COMPILER='$cxx' -DBZDELTA_BUILD_TESTS=OFF \
    -DBZDELTA_BUILD_MODULE=OFF -DBZDELTA_BUILD_BENCHMARKS=OFF &&
  cmake --build '$build' -j $jobs"
check "cmake --install" cmake --install "$build" --prefix "$prefix"
check "the install holds the header, the libraries, the config and the tool" bash -c "
  test -f '$prefix/include/bzdelta/bzdelta.h' &&
  test -f '$prefix/lib/libbzdelta_common.a' -a -f '$prefix/lib/libbzdelta_bzip2.a' &&
  test -f '$prefix/lib/libbzdelta_format.a' &&
  test -f '$prefix/lib/libbzdelta_diff.a' -a -f '$prefix/lib/libbzdelta_patch.a' &&
  test -f '$prefix/lib/cmake/bzdelta/bzdeltaConfig.cmake' &&
  test -x '$prefix/bin/bzdelta'"
# The public headers (include/bzdelta/ of the source tree) are all that is
# installed of the sources, and the installed target adds only their
# directory and the language standard.
only_public_headers() {
  local found expected
  found="$(cd "$prefix/include" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')"
  expected="$(cd "$root/include" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')"
  echo "installed: $found"
  echo "public:    $expected"
  [[ "$found" == "$expected" ]]
}
check "the installed include dir holds exactly the public headers" only_public_headers
# Each public header compiles on its own.
headers_stand_alone() {
  local h
  for h in bzdelta result bytes progress; do
    echo "#include <bzdelta/$h.h>" |
      "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I "$prefix/include" -x c++ - ||
      return 1
  done
}
check "each installed header compiles on its own with $cxx" headers_stand_alone
target_interface() {
  local targets="$prefix/lib/cmake/bzdelta/bzdeltaTargets.cmake"
  grep -F 'INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"' "$targets" &&
    ! grep -F 'bzdelta/engine' "$targets" &&
    grep -F 'INTERFACE_COMPILE_FEATURES "cxx_std_20"' "$targets"
}
check "bzdelta::bzdelta adds include/ alone and carries cxx_std_20" target_interface
check "examples/consumer builds against the installed library" bash -c "
  cmake -S '$root/examples/consumer' -B '$work/consumer' -DCMAKE_CXX_COMPILER='$cxx' \
    -DCMAKE_PREFIX_PATH='$prefix' &&
  cmake --build '$work/consumer'"
(cd "$work" && head -c 200000 /dev/urandom >old.bin &&
  { head -c 100000 old.bin; echo "an insertion"; tail -c +100001 old.bin; } >new.bin)
check "the consumer round-trips in memory and through files" bash -c "
  cd '$work' && ./consumer/consumer old.bin new.bin patch.bz out.bin && cmp out.bin new.bin"
check "the installed tool applies the consumer's patch" bash -c "
  cd '$work' && '$prefix/bin/bzdelta' -q patch old.bin tool.out patch.bz && cmp tool.out new.bin"

summary
