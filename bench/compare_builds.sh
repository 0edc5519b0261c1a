#!/usr/bin/env bash
# Two builds of the command-line tool side by side, in one run, on the
# benchmark pairs: diff and apply wall time (median of RUNS, the two tools
# taking turns), and whether their patch files are the same bytes.
#   bench/compare_builds.sh BEFORE_TOOL AFTER_TOOL [CORPUS_DIR] [SYNTHETIC_DIR]
# The tools are `bzdelta` executables (build/Release/bzdelta of each build).
# Pairs come from the same places as bench/run_bench.sh takes them.
# Environment: RUNS (default 5), PAIRS to restrict to some pair names,
# BZDELTA_THREADS as for the tool.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
before=$1
after=$2
corpus=${3:-/tmp/corpus}
synthetic=${4:-/tmp/bzdelta-synthetic}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -s "$corpus/rspack.new" ]; then
  bash "$root/bench/corpus.sh" "$corpus" >&2 || true
fi
python3 "$root/bench/make_synthetic.py" "$synthetic" >/dev/null

# Wall seconds of one command.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "cores: $(nproc), BZDELTA_THREADS=${BZDELTA_THREADS:-unset}, runs: $runs"
fmt="%-18s | %8s %8s %6s | %8s %8s %6s | %s\n"
printf "$fmt" pair diff_b diff_a a/b apply_b apply_a a/b patch
for old in "$corpus"/*.old "$synthetic"/*.old; do
  [ -e "$old" ] || continue
  name=$(basename "$old" .old)
  if [ -n "${PAIRS:-}" ] && ! grep -qw "$name" <<<"$PAIRS"; then continue; fi
  new=${old%.old}.new
  db=() da=() ab=() aa=()
  # One untimed diff each first, so that neither tool meets cold caches.
  "$before" -q diff "$old" "$new" "$work/b.patch"
  "$after" -q diff "$old" "$new" "$work/a.patch"
  for ((i = 0; i < runs; i++)); do
    db+=("$(seconds "$before" -q diff "$old" "$new" "$work/b.patch")")
    da+=("$(seconds "$after" -q diff "$old" "$new" "$work/a.patch")")
    ab+=("$(seconds "$before" -q patch "$old" "$work/b.out" "$work/b.patch")")
    aa+=("$(seconds "$after" -q patch "$old" "$work/a.out" "$work/a.patch")")
  done
  same=identical
  cmp -s "$work/b.patch" "$work/a.patch" || same=DIFFERENT
  cmp -s "$work/a.out" "$new" || same="$same, WRONG NEW FILE"
  mdb=$(median "${db[@]}") mda=$(median "${da[@]}") mab=$(median "${ab[@]}") maa=$(median "${aa[@]}")
  printf "$fmt" "$name" "$mdb" "$mda" "$(ratio "$mda" "$mdb")" "$mab" "$maa" "$(ratio "$maa" "$mab")" "$same"
done
