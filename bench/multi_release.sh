#!/usr/bin/env bash
# Patches from many old releases to one new one, as a build server that
# publishes updates from every recent version would make them: the 12
# releases of @esbuild/linux-x64 from 0.25.10 to 0.27.7 (package/bin/esbuild)
# against 0.28.2, each fetched with `npm pack` and checked by SHA-256.
#   bench/multi_release.sh [WORK_DIR]
#
# For each old release and each tool, one row: patch bytes, diff wall
# seconds, apply wall seconds (every patch is applied and compared with the
# new file). Tools: ours at each level of LEVELS (the command-line tool,
# bare patches, `-N`), xdelta3 -9 (-D -R: inputs taken as they are, not
# unpacked) and zstd -19 --patch-from, each when on
# PATH (the script installs nothing). Then one line per tool with the
# totals. Run it under taskset to pin it to some cores.
#
# Environment: BUILD_DIR (default build), LEVELS (default "1 9"), PAIRS:
# other pairs to measure instead of the releases, "OLD:NEW ..." (e.g. the
# corpus of bench/corpus.sh: PAIRS="/tmp/corpus/esbuild.old:/tmp/corpus/esbuild.new").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/bzdelta-releases}
build=${BUILD_DIR:-$root/build}
levels=${LEVELS:-1 9}
cli=$build/Release/bzdelta
[ -x "$cli" ] || { echo "no command-line tool at $cli (set BUILD_DIR)" >&2; exit 1; }

new_version=0.28.2
declare -A sha=(
  [0.25.10]=b26b7502819ba76774dfd0b61f8c7d1ab8ee99482fca7b5970df746ce6042974
  [0.25.11]=ea457716999e8128d82684c15cc88f106d58ad7e73a54f99955c83074e72f979
  [0.25.12]=bab29b2ca7a9e89b67cf720b77b2d743f9f31f5cf0d5bd74ee8c8de30ced7014
  [0.26.0]=08c979a8247b9138e37e863b86c41308d4d3aed113b22a0280e4aedf90f6422c
  [0.27.0]=e4d41ef34045d7d1751c375cd4a90d07d929832f838830dc5212689a6567ee58
  [0.27.1]=a431546484f872f22902d79f38c804302268dec434ad44f2f08d6804ca07511d
  [0.27.2]=ecd2aeff7d78a9feefa96d9c6f3bb9a9cbb38cc74ec3e7f044e8e6ed02e33d00
  [0.27.3]=fd49340cbb5f7ca3ce6f313db78d056de21f07338135ec8dfad63294a304fd2c
  [0.27.4]=5186a0791db7cff10adf1fef03dc4790db502eaaff86117664679412fedeccae
  [0.27.5]=44eb0c105a85e318fc6e5ff43be098f398193b38cc6124cd3fec6305bd253f89
  [0.27.6]=8dff569de6fda5a2ccc664265e0832294958f3807618ee045c8cc6e13ce8cd7a
  [0.27.7]=c638273fcf95573ca74af586677800b4dd874c55f8f945adb54316d6902ba14b
  [0.28.2]=e1698a3d5c6c0798fee4fd3b5cc816651f460c63d390a7a26ea4beb0b1884100
)
old_versions=(0.25.10 0.25.11 0.25.12 0.26.0 0.27.0 0.27.1 0.27.2 0.27.3 0.27.4 0.27.5 0.27.6
  0.27.7)

mkdir -p "$work"
pairs=()
fetch() {
  local v=$1 bin=$work/esbuild-$1
  if [ ! -f "$bin" ]; then
    local tmp
    tmp=$(mktemp -d "$work/fetch.XXXXXX")
    (cd "$tmp" && npm pack --silent "@esbuild/linux-x64@$v" >/dev/null &&
      tar -xzf "esbuild-linux-x64-$v.tgz" package/bin/esbuild)
    mv "$tmp/package/bin/esbuild" "$bin"
    rm -rf "$tmp"
  fi
  local got
  got=$(sha256sum "$bin" | cut -d' ' -f1)
  [ "$got" = "${sha[$v]}" ] || { echo "esbuild $v: SHA-256 $got, expected ${sha[$v]}" >&2; exit 1; }
}
if [ -n "${PAIRS:-}" ]; then
  read -r -a pairs <<<"$PAIRS"
else
  for v in "${old_versions[@]}" "$new_version"; do fetch "$v"; done
  for v in "${old_versions[@]}"; do pairs+=("$work/esbuild-$v:$work/esbuild-$new_version"); done
fi
out=$(mktemp -d "$work/out.XXXXXX")
trap 'rm -rf "$out"' EXIT

# Wall seconds of a command, its output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.2f", $2 - $1}'
}

tools=()
for l in $levels; do tools+=("ours-$l"); done
command -v xdelta3 >/dev/null && tools+=(xdelta3-9)
command -v zstd >/dev/null && tools+=(zstd-19)
declare -A total_bytes total_diff total_apply

printf '%-16s %-10s %12s %8s %8s\n' old tool bytes diff_s apply_s
for pair in "${pairs[@]}"; do
  old=${pair%%:*} new=${pair#*:}
  v=$(basename "$old")
  for t in "${tools[@]}"; do
    p=$out/patch rebuilt=$out/rebuilt
    rm -f "$p" "$rebuilt"
    case $t in
      ours-*)
        d=$(seconds "$cli" diff -q -f --no-checksum "-${t#ours-}" "$old" "$new" "$p")
        a=$(seconds "$cli" patch -q -f "$old" "$rebuilt" "$p") ;;
      xdelta3-9)
        d=$(seconds xdelta3 -9 -D -R -f -e -s "$old" "$new" "$p")
        a=$(seconds xdelta3 -D -R -f -d -s "$old" "$p" "$rebuilt") ;;
      zstd-19)
        d=$(seconds zstd -q -f -19 "--patch-from=$old" "$new" -o "$p")
        a=$(seconds zstd -q -f -d "--patch-from=$old" "$p" -o "$rebuilt") ;;
    esac
    cmp -s "$rebuilt" "$new" || { echo "$t from $v: the patch does not rebuild the new file" >&2; exit 1; }
    bytes=$(stat -c %s "$p")
    printf '%-16s %-10s %12s %8s %8s\n' "$v" "$t" "$bytes" "$d" "$a"
    total_bytes[$t]=$(( ${total_bytes[$t]:-0} + bytes ))
    total_diff[$t]=$(echo "${total_diff[$t]:-0} $d" | awk '{printf "%.2f", $1 + $2}')
    total_apply[$t]=$(echo "${total_apply[$t]:-0} $a" | awk '{printf "%.2f", $1 + $2}')
  done
done
echo
printf '%-10s %12s %8s %8s\n' total bytes diff_s apply_s
for t in "${tools[@]}"; do
  printf '%-10s %12s %8s %8s\n' "$t" "${total_bytes[$t]}" "${total_diff[$t]}" "${total_apply[$t]}"
done
