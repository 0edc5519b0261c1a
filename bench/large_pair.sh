#!/usr/bin/env bash
# The large-pair benchmark: a seeded pair of two files of SIZE MiB each
# (bench/make_synthetic.py --shaped: blocks of random, zero and
# compressible bytes, moved, dropped, inserted and changed), diffed by the
# tool within each memory budget, and by xdelta3 -9 and zstd --patch-from
# on the same pair; each patch applied and compared. Prints one line per
# run: wall seconds, peak anonymous memory (RssAnon sampled by
# bench/peak_anon.py, which leaves out the mapped files' page cache) and
# patch bytes.
#
#   bench/large_pair.sh [SIZE_MIB] [DIR] [BUDGET...]
#
# SIZE_MIB defaults to 4096, DIR to /tmp/bzdelta-large, the budgets to
# 256M 1G 4G. The tool is build/Release/bzdelta (BZDELTA_BUILD_DIR
# overrides build/); prefix the command with `taskset -c LIST` to bound the
# cores. ZSTD_TIMEOUT (seconds, default 900) ends a zstd run that takes
# longer; COMPARE=0 leaves xdelta3 and zstd out; `exact` as a budget runs
# the tool without one. Needs 2.2 × SIZE
# MiB of disk for the pair and room for one rebuilt file at a time; the
# files stay in DIR for the next run.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
size="${1:-4096}"
dir="${2:-/tmp/bzdelta-large}"
shift $(($# < 2 ? $# : 2))
budgets=("$@")
[ ${#budgets[@]} -eq 0 ] && budgets=(256M 1G 4G)
tool="${BZDELTA_BUILD_DIR:-$root/build}/Release/bzdelta"
peak="$here/peak_anon.py"

python3 "$here/make_synthetic.py" --shaped "$size" "$dir"
old="$dir/shaped-${size}m.old"
new="$dir/shaped-${size}m.new"
out="$dir/rebuilt"
echo "pair: $old $(stat -c %s "$old") bytes, $new $(stat -c %s "$new") bytes"

# Runs "$@" under the sampler; prints "<wall> <peak KiB> <exit>".
measure() {
  local line
  line="$("$peak" "$@" 2>&1 >/dev/null | grep '^wall_s=' | tail -1)" || true
  echo "$line" | sed -E 's/wall_s=([^ ]+) peak_anon_kib=([^ ]+) exit=([^ ]+)/\1 \2 \3/'
}

row() {  # name, diff figures, patch bytes, apply figures, rebuilt right
  printf '%-22s diff %8s s %8s MiB  exit %-3s | patch %12s bytes | apply %8s s %8s MiB  %s\n' \
    "$1" "$2" "$(($3 / 1024))" "$4" "$5" "$6" "$(($7 / 1024))" "$8"
}

same() { if cmp -s "$new" "$out"; then echo "rebuilt"; else echo "DIFFERENT"; fi; }

for budget in "${budgets[@]}"; do
  patch="$dir/bzdelta.patch"
  rm -f "$patch" "$out"
  if [ "$budget" = exact ]; then
    read -r dw dp dx < <(measure "$tool" diff -q -f "$old" "$new" "$patch")
  else
    read -r dw dp dx < <(measure "$tool" diff -q -f --memory "$budget" "$old" "$new" "$patch")
  fi
  if [ "$dx" != 0 ]; then
    row "bzdelta $budget" "$dw" "$dp" "$dx" "-" "-" 0 "-"
    continue
  fi
  read -r aw ap ax < <(measure "$tool" patch -q -f --memory 256M "$old" "$out" "$patch")
  row "bzdelta $budget" "$dw" "$dp" "$dx" "$(stat -c %s "$patch")" "$aw" "$ap" "$(same)"
done

if [ "${COMPARE:-1}" != 0 ] && command -v xdelta3 >/dev/null; then
  patch="$dir/xdelta3.vcdiff"
  rm -f "$patch" "$out"
  read -r dw dp dx < <(measure xdelta3 -9 -B 1073741824 -f -e -s "$old" "$new" "$patch")
  read -r aw ap ax < <(measure xdelta3 -B 1073741824 -f -d -s "$old" "$patch" "$out")
  row "xdelta3 -9 -B 1G" "$dw" "$dp" "$dx" "$(stat -c %s "$patch")" "$aw" "$ap" "$(same)"
fi

if [ "${COMPARE:-1}" != 0 ] && command -v zstd >/dev/null; then
  patch="$dir/zstd.zst"
  rm -f "$patch" "$out"
  read -r dw dp dx < <(PEAK_TIMEOUT="${ZSTD_TIMEOUT:-900}" measure zstd -q -f -19 --long=31 -T0 \
    --patch-from="$old" "$new" -o "$patch")
  if [ "$dx" = 0 ]; then
    read -r aw ap ax < <(measure zstd -q -f -d --long=31 --patch-from="$old" "$patch" -o "$out")
    row "zstd -19 --long=31" "$dw" "$dp" "$dx" "$(stat -c %s "$patch")" "$aw" "$ap" "$(same)"
  else
    row "zstd -19 --long=31" "$dw" "$dp" "$dx" "-" "-" 0 "-"
  fi
fi
rm -f "$out"
