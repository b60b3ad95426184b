#!/usr/bin/env bash
# check_exports.sh <libOrlixPCSDK.so> <OrlixPCSDK.h>
# The shared library exports exactly C functions named OrlixPC_*, each declared in the public header.
set -euo pipefail
lib=$1 header=$2
symbols=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $2 " " $3 }')
status=0
declared=$(grep -oE '\bOrlixPC_[A-Za-z]+\(' "$header" | tr -d '(' | sort -u)
count=0
while read -r type name; do
    [ -z "$name" ] && continue
    count=$((count + 1))
    if [[ $name != OrlixPC_* ]]; then
        echo "exported symbol outside the C interface: $type $name"; status=1; continue
    fi
    if [[ $type != T ]]; then
        echo "exported OrlixPC_ symbol is not a function: $type $name"; status=1
    fi
    if ! grep -qx "$name" <<<"$declared"; then
        echo "exported function not declared in the public header: $name"; status=1
    fi
done <<<"$symbols"
echo "$count exported symbols; $(wc -l <<<"$declared") functions declared in the header"
exit $status
