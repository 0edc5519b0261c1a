#!/usr/bin/env bash
# The benchmark: for each (old, new) pair, diff and apply (each in its own
# process) on all cores, on two cores and on one thread, against xdelta3 -9
# on the same files and against the floor of reading the old file and
# writing the new one; the patch bytes are checked against the literal
# pipeline's and across the three thread counts.
#   bench/run_bench.sh [CORPUS_DIR] [SYNTHETIC_DIR]
#
# Rows, three per pair:
#   all  every core of the machine (BZDELTA_THREADS unset)
#   2c   taskset -c $TWO_CORES (default 0,1; the engine follows the affinity)
#   1t   BZDELTA_THREADS=1 on every core
# Columns: diff wall seconds (with its sort and scan), diff peak RSS MiB
# against the bound old + new + 4.5 x old + 64 MiB, patch bytes, whether
# they equal the literal pipeline's (=lit; "-" when it timed out) and the
# all-cores run's (=all), apply (patch_files) wall seconds and peak RSS
# MiB, the floor (`cat old > /dev/null` then `cat new > OUT` into the
# output directory), xdelta3 -9 diff seconds and bytes, xdelta3 -d
# seconds (-D -R: compressed inputs are taken as they are, not unpacked
# first), and the ratios diff/xd3, apply/xd3 -d and apply/floor. The 1t
# row reuses the all-cores xdelta3 figures (xdelta3 is single-threaded).
# lit_s, on the first row of a pair, is the literal diff's wall time (one
# run, on all cores, LITERAL_JOBS pairs side by side before the timed runs).
#
# Every timed command runs RUNS times (default 1; once when its first run
# takes more than 30 s) and the median run is shown. The real pairs are
# fetched into CORPUS_DIR (default /tmp/corpus) by bench/corpus.sh, which
# also checks their SHA-256; the synthetic ones are made by
# bench/make_synthetic.py. xdelta3 is compared when it is on PATH (the
# script installs nothing).
#
# The large pair, in a table of its own (rows all and 2c): a random old
# file of LARGE_MIB MiB and its copy with a byte changed every 4 KiB and
# 64 KiB inserted every 128 MiB (bench/make_synthetic.py --large), written
# into LARGE_DIR. Columns: diff wall, sort and scan seconds and peak RSS
# MiB, patch bytes and whether they equal the all-cores run's, apply
# seconds and peak RSS, xdelta3 -9 -B (the source window as large as the
# old file, at least 1 GiB) seconds, peak RSS (from /usr/bin/time, "-"
# without it) and bytes, xdelta3 -d seconds and peak RSS, and the ratios.
#
# The anchor table: the suffix sort alone of each pair's old file by
# bzdelta_sa_tool (BZDELTA_THREADS=T, SA_SPARE=0: all T threads whatever
# else the machine runs) and by the anchor tool (SA_ANCHOR FILE
# T, an outside suffix-array builder used only to measure against; never
# built, linked or copied here), both pinned with taskset to the first T of
# the cores the script started on, for T = 1, 2, 4 and all of them; ratio
# ours/anchor. Left out, with a note, when the anchor tool is missing.
#
# Environment: BUILD_DIR (default build-bench), RUNS, PAIRS (restrict to
# some pair names, the large pair's name is random-large-MIBm), LITERAL_TIMEOUT
# seconds (default 150; LITERAL=0 skips the literal pipeline; LITERAL_JOBS),
# TWO_CORES, SYNTHETIC=0 to leave out the synthetic pairs, LARGE=0 to leave
# out the large pair, LARGE_MIB (default 1024), LARGE_DIR (default
# /tmp/bzdelta-large), ANCHOR=0 to leave out the anchor table, SA_ANCHOR
# (default ../shared/bench/sa-anchor from the repository's root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-/tmp/corpus}
synthetic=${2:-/tmp/bzdelta-synthetic}
build=${BUILD_DIR:-$root/build-bench}
timeout_s=${LITERAL_TIMEOUT:-150}
two_cores=${TWO_CORES:-0,1}
runs=${RUNS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! bash "$root/bench/corpus.sh" "$corpus" >"$work/corpus.log" 2>&1; then
  cat "$work/corpus.log" >&2
  exit 1
fi
if [ "${SYNTHETIC:-1}" != 0 ]; then python3 "$root/bench/make_synthetic.py" "$synthetic"; fi
large_mib=${LARGE_MIB:-1024}
large_dir=${LARGE_DIR:-/tmp/bzdelta-large}
large_old=$large_dir/random-large-${large_mib}m.old
if [ "${LARGE:-1}" != 0 ]; then python3 "$root/bench/make_synthetic.py" --large "$large_mib" "$large_dir"; fi
anchor=${SA_ANCHOR:-$root/../shared/bench/sa-anchor}
have_anchor=0
if [ "${ANCHOR:-1}" != 0 ]; then
  if [ -x "$anchor" ]; then
    have_anchor=1
  else
    echo "note: no anchor tool at $anchor (set SA_ANCHOR); the anchor table is left out" >&2
  fi
fi
have_time=0
if [ -x /usr/bin/time ]; then have_time=1; fi
have_xdelta=1
if ! command -v xdelta3 >/dev/null; then
  have_xdelta=0
  echo "note: xdelta3 is not on PATH; its columns stay empty (Debian: apt-get install xdelta3)" >&2
fi
if [ ! -x "$build/bench/bzdelta_pipeline_tool" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBZDELTA_BUILD_TESTS=OFF \
    -DBZDELTA_BUILD_MODULE=OFF >/dev/null
fi
cmake --build "$build" -j8 --target bzdelta_pipeline_tool bzdelta_sa_tool >/dev/null
tool=$build/bench/bzdelta_pipeline_tool
sa_tool=$build/bench/bzdelta_sa_tool

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# Runs a command and prints wall=SECONDS of it; fails when it fails.
timed() {
  local s=$EPOCHREALTIME
  "$@" || return 1
  awk -v a="$s" -v b="$EPOCHREALTIME" 'BEGIN { printf "wall=%.3f\n", b - a }'
}
# The output line of the median-time run of a command that prints wall=...
# first; fails when a run fails.
median_of() {
  local outs=() out i
  for ((i = 0; i < runs; i++)); do
    out=$("$@") || return 1
    outs+=("$out")
    if [ "$i" = 0 ] && awk -v w="$(field wall "$out")" 'BEGIN { exit !(w > 30) }'; then break; fi
  done
  printf '%s\n' "${outs[@]}" | sort -t= -k2 -g | sed -n "$(((${#outs[@]} + 1) / 2))p"
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || a == "-" || b == "" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
# The rss_kib=... of a line in MiB, or "-" when it has none.
rss_or_dash() { local k; k=$(field rss_kib "$1"); if [ -n "$k" ]; then mib "$k"; else echo "-"; fi; }
# The floor: read the old file, write the new one into the output folder.
floor_once() { cat "$1" >/dev/null && rm -f "$work/floor.out" && cat "$2" >"$work/floor.out"; }
apply_once() { rm -f "$work/apply.out" && "$tool" patch "$@" "$work/apply.out"; }
xdelta_apply_once() { rm -f "$work/x.out" && xdelta3 -d -D -R -f -s "$1" "$2" "$work/x.out"; }
# Runs a command and prints wall=SECONDS rss_kib=PEAK of it (rss_kib only
# with /usr/bin/time); fails when it fails.
timed_rss() {
  if [ "$have_time" = 0 ]; then
    timed "$@"
    return
  fi
  local s=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" || return 1
  awk -v a="$s" -v b="$EPOCHREALTIME" -v k="$(tail -1 "$work/time.out")" \
    'BEGIN { printf "wall=%.3f rss_kib=%d\n", b - a, k }'
}

# diff_apply OLD NEW PATCH LABEL: diffs into PATCH and applies it (the
# median runs), leaving the tools' lines in d and a and the patch's size in
# psize; a patch that does not rebuild NEW fails the run (LABEL says which).
diff_apply() {
  d=$(median_of "$tool" diff "$1" "$2" "$3")
  psize=$(stat -c %s "$3")
  a=$(median_of apply_once "$1" "$3")
  if ! cmp -s "$work/apply.out" "$2"; then
    echo "$4: the patch does not rebuild the new file" >&2
    failed=1
  fi
}

# use_cpus all|2c|1t: this shell, and so every command it starts from now
# on, runs on the cores it was started with ("all"), on $two_cores ("2c"),
# or on them with one engine thread ("1t"); BZDELTA_THREADS from the caller
# never leaks into the all and 2c rows.
start_mask=$(taskset -p $$ | awk '{ print $NF }')
use_cpus() {
  case $1 in
    all | 1t) taskset -p "$start_mask" $$ >/dev/null ;;
    2c) taskset -cp "$two_cores" $$ >/dev/null ;;
  esac
  if [ "$1" = 1t ]; then export BZDELTA_THREADS=1; else unset BZDELTA_THREADS; fi
}

use_cpus all
echo "cores: $(nproc); 2c = taskset -c $two_cores; runs: $runs; $(date -u '+%F %T UTC')"
fmt="%-16s %11s %4s | %7s %6s %6s | %6s %6s | %10s %4s %4s | %7s %6s | %7s | %7s %10s %7s | %7s %7s %7s | %7s\n"
printf "$fmt" pair old/newMiB cpus diff_s sort_s scan_s diffMiB bound patch_B =lit =all \
  apply_s aplMiB floor_s xd3_s xd3_B xd3d_s diff/xd apl/xdd apl/flr lit_s
olds=("$corpus"/*.old)
if [ "${SYNTHETIC:-1}" != 0 ]; then olds+=("$synthetic"/*.old); fi
selected() { [ -z "${PAIRS:-}" ] || grep -qw -- "$1" <<<"$PAIRS"; }
failed=0

# The literal pipeline's patches first, LITERAL_JOBS (default 4) pairs at a
# time: it is serial and slow (minutes on the largest pairs), and what the
# table takes from it is its bytes; its wall time is from runs side by side.
if [ "${LITERAL:-1}" != 0 ]; then
  jobs=${LITERAL_JOBS:-4}
  for old in "${olds[@]}"; do
    name=$(basename "$old" .old)
    selected "$name" || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    (timeout "$timeout_s" "$tool" diff --pipeline literal "$old" "${old%.old}.new" \
      "$work/$name.lit.patch" >"$work/$name.lit.out" 2>/dev/null ||
      rm -f "$work/$name.lit.patch") &
  done
  wait
fi
# One untimed diff first: the first diff of a run has measured up to twice
# as slow as the same diff repeated right after (cores woken from idle).
first=$(ls "$corpus"/*.old 2>/dev/null | head -1)
if [ -n "$first" ]; then
  "$tool" diff "$first" "${first%.old}.new" "$work/warmup.patch" >/dev/null
fi

for old in "${olds[@]}"; do
  name=$(basename "$old" .old)
  new=${old%.old}.new
  selected "$name" || continue
  os=$(stat -c %s "$old"); ns=$(stat -c %s "$new")
  sizes=$(awk -v o="$os" -v n="$ns" 'BEGIN { printf "%.1f/%.1f", o / 1048576, n / 1048576 }')
  bound=$(awk -v o="$os" -v n="$ns" 'BEGIN { printf "%.0f", (o + n + 4.5 * o) / 1048576 + 64 }')

  lwall="-"
  if [ -f "$work/$name.lit.out" ]; then
    if [ -s "$work/$name.lit.patch" ]; then
      lwall=$(field wall "$(cat "$work/$name.lit.out")")
    else
      lwall=">$timeout_s"
    fi
  fi
  first_row=1
  for cpus in all 2c 1t; do
    use_cpus "$cpus"
    diff_apply "$old" "$new" "$work/$cpus.patch" "$name ($cpus)"
    same_lit="-"
    if [ -s "$work/$name.lit.patch" ]; then
      if cmp -s "$work/$cpus.patch" "$work/$name.lit.patch"; then same_lit=yes; else same_lit=NO; failed=1; fi
    fi
    if cmp -s "$work/$cpus.patch" "$work/all.patch"; then same_all=yes; else same_all=NO; failed=1; fi
    fl=$(field wall "$(median_of timed floor_once "$old" "$new")")

    if [ "$cpus" = 1t ]; then
      xwall=$xwall_all; xsize=$xsize_all; xdwall=$xdwall_all
    else
      xwall="-"; xsize="-"; xdwall="-"
      if [ "$have_xdelta" = 1 ]; then
        xwall=$(field wall "$(median_of timed xdelta3 -9 -D -R -f -e -s "$old" "$new" "$work/x.vcdiff")")
        xsize=$(stat -c %s "$work/x.vcdiff")
        xdwall=$(field wall "$(median_of timed xdelta_apply_once "$old" "$work/x.vcdiff")")
        cmp -s "$work/x.out" "$new" || echo "$name ($cpus): xdelta3 did not rebuild the new file" >&2
      fi
      if [ "$cpus" = all ]; then xwall_all=$xwall; xsize_all=$xsize; xdwall_all=$xdwall; fi
    fi
    dwall=$(field wall "$d"); awall=$(field wall "$a")
    printf "$fmt" "$name" "$sizes" "$cpus" "$dwall" "$(field sort "$d")" "$(field scan "$d")" \
      "$(mib "$(field rss_kib "$d")")" "$bound" "$psize" "$same_lit" "$same_all" \
      "$awall" "$(mib "$(field rss_kib "$a")")" "$fl" "$xwall" "$xsize" "$xdwall" \
      "$(ratio "$dwall" "$xwall")" "$(ratio "$awall" "$xdwall")" "$(ratio "$awall" "$fl")" \
      "$([ "$first_row" = 1 ] && echo "$lwall" || echo "")"
    first_row=0
  done
  use_cpus all
done

# The large pair.
if [ "${LARGE:-1}" != 0 ] && selected "random-large-${large_mib}m"; then
  new=${large_old%.old}.new
  name=$(basename "$large_old" .old)
  os=$(stat -c %s "$large_old"); ns=$(stat -c %s "$new")
  window=$((os > 1073741824 ? os : 1073741824))
  echo
  echo "large pair: xdelta3 -9 -B $window"
  lfmt="%-20s %11s %4s | %7s %6s %6s %7s | %10s %4s | %7s %6s | %7s %6s %10s | %7s %6s | %7s %7s\n"
  printf "$lfmt" pair old/newMiB cpus diff_s sort_s scan_s diffMiB patch_B =all apply_s aplMiB \
    xd3_s xd3MiB xd3_B xd3d_s xddMiB diff/xd apl/xdd
  sizes=$(awk -v o="$os" -v n="$ns" 'BEGIN { printf "%.0f/%.0f", o / 1048576, n / 1048576 }')
  for cpus in all 2c; do
    use_cpus "$cpus"
    diff_apply "$large_old" "$new" "$work/large-$cpus.patch" "$name ($cpus)"
    rm -f "$work/apply.out"
    if cmp -s "$work/large-$cpus.patch" "$work/large-all.patch"; then same_all=yes; else same_all=NO; failed=1; fi
    x="-"; xsize="-"; xd="-"
    if [ "$have_xdelta" = 1 ]; then
      x=$(median_of timed_rss xdelta3 -9 -B "$window" -D -R -f -e -s "$large_old" "$new" "$work/x.vcdiff")
      xsize=$(stat -c %s "$work/x.vcdiff")
      xd=$(median_of timed_rss xdelta3 -d -B "$window" -D -R -f -s "$large_old" "$work/x.vcdiff" "$work/x.out")
      cmp -s "$work/x.out" "$new" || echo "$name ($cpus): xdelta3 did not rebuild the new file" >&2
      rm -f "$work/x.out" "$work/x.vcdiff"
    fi
    dwall=$(field wall "$d"); awall=$(field wall "$a")
    xwall=$(field wall "$x"); xdwall=$(field wall "$xd")
    printf "$lfmt" "$name" "$sizes" "$cpus" "$dwall" "$(field sort "$d")" "$(field scan "$d")" \
      "$(mib "$(field rss_kib "$d")")" "$psize" "$same_all" "$awall" "$(mib "$(field rss_kib "$a")")" \
      "${xwall:--}" "$(rss_or_dash "$x")" "$xsize" "${xdwall:--}" "$(rss_or_dash "$xd")" \
      "$(ratio "$dwall" "$xwall")" "$(ratio "$awall" "$xdwall")"
  done
  rm -f "$work"/large-*.patch
  use_cpus all
fi

# The anchor table: the suffix sort alone, ours against the anchor tool,
# each pinned to the first T cores the script started on.
if [ "$have_anchor" = 1 ]; then
  # The script's cores, one a line, from the affinity list (e.g. 0-3,8).
  cores=$(taskset -cp $$ | awk '{ print $NF }' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
  ncores=$(wc -l <<<"$cores")
  first_cores() { head -n "$1" <<<"$cores" | paste -sd, -; }
  sa_ours() { SA_SPARE=0 BZDELTA_THREADS=$1 taskset -c "$(first_cores "$1")" "$sa_tool" "$2" 1 |
    sed -n 's/.* time \([0-9.]*\) s .*/wall=\1/p'; }
  sa_anchor() { taskset -c "$(first_cores "$1")" "$anchor" "$2" "$1" |
    sed -n 's/.* seconds \([0-9.]*\).*/wall=\1/p'; }
  threads=()
  for t in 1 2 4; do if [ "$t" -lt "$ncores" ]; then threads+=("$t"); fi; done
  threads+=("$ncores")
  echo
  echo "suffix sort alone: ours (bzdelta_sa_tool) / anchor ($anchor), seconds"
  header=$(printf "%-20s %7s" pair oldMiB)
  for t in "${threads[@]}"; do header+=$(printf " | %3st %6s %6s %5s" "$t" ours anchor ratio); done
  echo "$header"
  sort_olds=("${olds[@]}")
  if [ "${LARGE:-1}" != 0 ]; then sort_olds+=("$large_old"); fi
  for old in "${sort_olds[@]}"; do
    name=$(basename "$old" .old)
    selected "$name" || continue
    line=$(printf "%-20s %7.1f" "$name" "$(awk -v o="$(stat -c %s "$old")" 'BEGIN { print o / 1048576 }')")
    for t in "${threads[@]}"; do
      ours=$(field wall "$(median_of sa_ours "$t" "$old")")
      theirs=$(field wall "$(median_of sa_anchor "$t" "$old")")
      line+=$(printf " | %4s %6s %6s %5s" "" "${ours:--}" "${theirs:--}" "$(ratio "$ours" "$theirs")")
    done
    echo "$line"
  done
fi

if [ "$failed" != 0 ]; then
  echo "run_bench.sh: a patch differed or did not rebuild its new file (see above)" >&2
  exit 1
fi
