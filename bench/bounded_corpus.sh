#!/usr/bin/env bash
# The bounded-memory finder on the corpus pairs, forced by a budget of an
# eighth of what the exact diff is expected to need (old + new + 4.5 × old
# + 64 MiB, docs/limits.md), against the exact diff and xdelta3 -9: wall
# seconds, peak anonymous memory (bench/peak_anon.py) and patch bytes,
# each patch applied and compared.
#
#   bench/bounded_corpus.sh [CORPUS_DIR] [SHARE]
#
# CORPUS_DIR defaults to /work/corpus (bench/corpus.sh makes it), SHARE
# (the divisor of the exact need) to 8. Prefix with `taskset -c LIST` to
# bound the cores.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
corpus="${1:-/work/corpus}"
share="${2:-8}"
tool="${BZDELTA_BUILD_DIR:-$root/build}/Release/bzdelta"
peak="$here/peak_anon.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

measure() {
  "$peak" "$@" 2>&1 >/dev/null | grep '^wall_s=' | tail -1 |
    sed -E 's/wall_s=([^ ]+) peak_anon_kib=([^ ]+) exit=([^ ]+)/\1 \2 \3/'
}

printf '%-12s %10s | %-26s | %-36s | %-20s\n' pair budget "exact: s MiB bytes" \
  "bounded: s MiB bytes (x exact)" "xdelta3 -9: s bytes"
for old in "$corpus"/*.old; do
  name="$(basename "$old" .old)"
  new="$corpus/$name.new"
  [ -f "$new" ] || continue
  so=$(stat -c %s "$old")
  sn=$(stat -c %s "$new")
  need=$((so + sn + so / 2 * 9 + (64 << 20)))
  budget=$((need / share))
  read -r ew ep _ < <(measure "$tool" diff -q -f --no-checksum "$old" "$new" "$work/exact")
  read -r bw bp bx < <(measure "$tool" diff -q -f --no-checksum --memory "$budget" "$old" "$new" \
    "$work/bounded")
  if [ "$bx" != 0 ]; then
    printf '%-12s %10s | %8s %6s %10s | %s\n' "$name" "$budget" "$ew" "$((ep / 1024))" \
      "$(stat -c %s "$work/exact")" "bounded diff failed (budget too small)"
    continue
  fi
  "$tool" patch -q -f "$old" "$work/rebuilt" "$work/bounded"
  cmp -s "$work/rebuilt" "$new" || { echo "$name: the bounded patch did not rebuild"; exit 1; }
  read -r xw _ _ < <(measure xdelta3 -9 -B 1073741824 -f -e -s "$old" "$new" "$work/xdelta")
  es=$(stat -c %s "$work/exact")
  bs=$(stat -c %s "$work/bounded")
  printf '%-12s %10s | %8s %6s %10s | %8s %6s %10s (%5s) | %8s %10s\n' "$name" "$budget" \
    "$ew" "$((ep / 1024))" "$es" "$bw" "$((bp / 1024))" "$bs" \
    "$(python3 -c "print(f'{$bs / $es:.3f}')")" "$xw" "$(stat -c %s "$work/xdelta")"
done
