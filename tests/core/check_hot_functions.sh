#!/usr/bin/env bash
# check_hot_functions.sh <library> <list>: the functions that the code-layout list names are still
# the library's. A list gone stale costs no correctness but loses the layout silently: once more than
# a quarter of its names are gone, write it again with scripts/hot-order.sh.
set -euo pipefail
lib=$1
list=$2
names=$(sed -n 's/^\.text\.hot\.//p' "$list" | sort -u)
[ -n "$names" ] || { echo "no names in $list"; exit 1; }
symbols=$(nm --defined-only "$lib" | awk '{ print $3 }' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$names") <(printf '%s\n' "$symbols"))
total=$(printf '%s\n' "$names" | wc -l)
gone=$( [ -z "$missing" ] && echo 0 || printf '%s\n' "$missing" | wc -l)
echo "$gone of $total names in $list are not in $lib"
[ -z "$missing" ] || printf '  %s\n' $missing
if [ $((gone * 4)) -gt "$total" ]; then
  echo "the list is stale: run bash scripts/hot-order.sh <build-dir> and commit sdk/hot-functions.txt"
  exit 1
fi
