#!/usr/bin/env bash
# scripts/hot-order.sh [build-dir]: writes sdk/hot-functions.txt, the library's functions that a
# game's thread runs in a frame (a stats request and the pump, which share the export frame and the
# hand-over with every service export), in the order the linker is to lay them out together.
#
# An export that follows a pause (a game waiting for its next frame) finds its code gone from the
# processor's caches; kept together, that code costs a few pages instead of one or more per source
# file. Names that no longer exist are ignored by the linker, so a stale list costs speed only: run
# this after changing what those exports call, with the benchmarks built (the default), and commit
# the list. Needs valgrind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/normal}
bench=$build/bench/sdk_bench
[ -x "$bench" ] || { echo "no $bench: build with the benchmarks first" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Callgrind names each function run while an export runs, with the object it lives in.
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$out" --collect-atstart=no \
  --toggle-collect=OrlixPC_GetStat --toggle-collect=OrlixPC_RunCallback \
  "$bench" --benchmark_filter='GetStatOnGameThread/2/0' --benchmark_min_time=0.001 > /dev/null 2>&1
awk '
  # Names are given once, at a first mention (ob=, cob=, fn=, cfn=), and by number after it.
  /^c?ob=\(/ { id = $1; sub(/^c?ob=/, "", id); if (NF > 1) obj[id] = $2; if (/^ob=/) ours = (obj[id] ~ /libOrlixPCSDK/); next }
  /^c?fn=\(/ { id = $1; sub(/^c?fn=/, "", id); if (NF > 1) name[id] = $2 }
  /^fn=\(/ {
    if (ours && name[id] !~ /^0x/ && !(name[id] in seen)) { seen[name[id]] = 1; print name[id] }
  }' "$out" | sort | while read -r fn; do
    # A function of its own section (-ffunction-sections), marked hot or not, and its clones.
    # A constructor or destructor is named by its complete-object symbol (C1, D1), an alias of the
    # base-object one (C2, D2) that names its section.
    for name in "$fn" $(printf '%s\n' "$fn" | sed -n 's/\(C\|D\)1E/\12E/p'); do
      printf '.text.%s\n.text.%s.*\n.text.hot.%s\n' "$name" "$name" "$name"
    done
  done > "$root/sdk/hot-functions.txt"
echo "$(grep -c '^\.text\.hot\.' "$root/sdk/hot-functions.txt") names in sdk/hot-functions.txt"
