#!/usr/bin/env bash
# The diff benchmark: for each (old, new) pair, the fast pipeline against the
# literal one (each diff and patch in its own process), and xdelta3 -9.
#   bench/run_bench.sh [CORPUS_DIR] [SYNTHETIC_DIR]
# Each diff and patch runs RUNS times (default 3; once when its first run
# takes more than 30 s) and the run of median wall time is reported, the
# same for both pipelines.
# The real pairs are fetched into CORPUS_DIR (default /tmp/corpus) by
# bench/corpus.sh when they are not there yet; the synthetic ones are made by
# bench/make_synthetic.py. xdelta3 is compared when it is on PATH.
# Environment: BUILD_DIR (default build-bench), LITERAL_TIMEOUT seconds
# (default 300; a literal diff that takes longer is reported as such),
# BZDELTA_THREADS as for the module, PAIRS to restrict to some pair names,
# RUNS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-/tmp/corpus}
synthetic=${2:-/tmp/bzdelta-synthetic}
build=${BUILD_DIR:-$root/build-bench}
timeout_s=${LITERAL_TIMEOUT:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -s "$corpus/rspack.new" ]; then
  bash "$root/bench/corpus.sh" "$corpus" >&2 || true
fi
python3 "$root/bench/make_synthetic.py" "$synthetic"
if ! command -v xdelta3 >/dev/null; then
  echo "xdelta3 is not on PATH: its columns stay empty (Debian: apt-get install xdelta3)" >&2
fi
if [ ! -x "$build/bench/bzdelta_pipeline_tool" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBZDELTA_BUILD_TESTS=OFF \
    -DBZDELTA_BUILD_MODULE=OFF >/dev/null
fi
cmake --build "$build" -j8 --target bzdelta_pipeline_tool >/dev/null
tool=$build/bench/bzdelta_pipeline_tool

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
runs=${RUNS:-3}
# The output line of the median-time run of a tool command (each run prints
# wall=... first); fails when a run fails.
median_of() {
  local outs=() out i
  for ((i = 0; i < runs; i++)); do
    out=$("$@") || return 1
    outs+=("$out")
    if [ "$i" = 0 ] && awk -v w="$(field wall "$out")" 'BEGIN { exit !(w > 30) }'; then break; fi
  done
  printf '%s\n' "${outs[@]}" | sort -t= -k2 -g | sed -n "$(((${#outs[@]} + 1) / 2))p"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || b + 0 == 0) print "-"; else printf "%.3f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

echo "cores: $(nproc), BZDELTA_THREADS=${BZDELTA_THREADS:-unset}"
fmt="%-16s %7s %7s | %7s %6s %6s %6s | %6s %6s %6s | %9s %6s | %7s %6s %6s %6s | %7s %7s %7s %6s | %9s %7s | %s\n"
printf "$fmt" pair oldMiB newMiB diff_s sort_s scan_s x_lit rssMiB bound x_lit patch_B x_lit \
  apply_s x_lit applyMiB x_lit lit_s l_sort l_scan litMiB xd3_B xd3_s same
# One untimed diff first: the first diff of a run has measured up to twice
# as slow as the same diff repeated right after (cores woken from idle).
first=$(ls "$corpus"/*.old "$synthetic"/*.old 2>/dev/null | head -1)
if [ -n "$first" ]; then
  "$tool" diff --pipeline fast "$first" "${first%.old}.new" "$work/warmup.patch" >/dev/null
fi
for old in "$corpus"/*.old "$synthetic"/*.old; do
  name=$(basename "$old" .old)
  new=${old%.old}.new
  if [ -n "${PAIRS:-}" ] && ! grep -qw "$name" <<<"$PAIRS"; then continue; fi
  os=$(stat -c %s "$old"); ns=$(stat -c %s "$new")
  fast=$(median_of "$tool" diff --pipeline fast "$old" "$new" "$work/fast.patch")
  fsize=$(stat -c %s "$work/fast.patch")
  fapply=$(median_of "$tool" patch "$old" "$work/fast.patch" "$work/fast.out")
  cmp -s "$work/fast.out" "$new" || { echo "$name: fast patch does not rebuild the new file" >&2; exit 1; }
  lit=$(median_of timeout "$timeout_s" "$tool" diff --pipeline literal "$old" "$new" "$work/lit.patch" ||
    echo "timeout")
  if [ "$lit" = timeout ]; then
    same="literal>${timeout_s}s"; lsize=""; lwall=""; lsort=""; lscan=""; lrss=""; lapply=""; lapply_rss=""
  else
    lsize=$(stat -c %s "$work/lit.patch")
    if cmp -s "$work/fast.patch" "$work/lit.patch"; then same=identical; else same=DIFFERENT; fi
    lwall=$(field wall "$lit"); lsort=$(field sort "$lit"); lscan=$(field scan "$lit"); lrss=$(field rss_kib "$lit")
    lapplied=$(median_of "$tool" patch "$old" "$work/lit.patch" "$work/lit.out")
    lapply=$(field wall "$lapplied"); lapply_rss=$(field rss_kib "$lapplied")
  fi
  xsize="-"; xwall="-"
  if command -v xdelta3 >/dev/null; then
    s=$(date +%s.%N); xdelta3 -9 -f -e -s "$old" "$new" "$work/x.vcdiff"; e=$(date +%s.%N)
    xsize=$(stat -c %s "$work/x.vcdiff"); xwall=$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f", b - a }')
  fi
  fwall=$(field wall "$fast"); frss=$(field rss_kib "$fast")
  bound=$(awk -v o="$os" -v n="$ns" 'BEGIN { printf "%.0f", (o + n + 4.5 * o) / 1048576 + 64 }')
  printf "$fmt" "$name" "$(awk -v b="$os" 'BEGIN{printf "%.1f", b/1048576}')" \
    "$(awk -v b="$ns" 'BEGIN{printf "%.1f", b/1048576}')" \
    "$fwall" "$(field sort "$fast")" "$(field scan "$fast")" "$(ratio "$fwall" "$lwall")" \
    "$(mib "$frss")" "$bound" "$(ratio "$frss" "$lrss")" "$fsize" "$(ratio "$fsize" "$lsize")" \
    "$(field wall "$fapply")" "$(ratio "$(field wall "$fapply")" "$lapply")" \
    "$(mib "$(field rss_kib "$fapply")")" "$(ratio "$(field rss_kib "$fapply")" "$lapply_rss")" \
    "${lwall:--}" "${lsort:--}" "${lscan:--}" "$( [ -n "$lrss" ] && mib "$lrss" || echo -)" \
    "$xsize" "$xwall" "$same"
  if [ "$same" = DIFFERENT ]; then echo "$name: patch files differ" >&2; exit 1; fi
done
