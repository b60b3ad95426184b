#!/usr/bin/env bash
# check_exports.sh <libOrlixPCSDK.so> <OrlixPCSDK.h>
# The shared library exports exactly C functions named OrlixPC_*, each declared in the public header,
# and every export built so far is among them.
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
# The exports built so far. Add each new export here when it lands.
required="OrlixPC_Init OrlixPC_UnInit OrlixPC_GetInitState OrlixPC_RunCallback
OrlixPC_GetToken OrlixPC_GetUser OrlixPC_GetStat OrlixPC_SetStat OrlixPC_GetAchievement
OrlixPC_GetAllAchievement OrlixPC_GetRank OrlixPC_SetGameProfile OrlixPC_GetAutoPopup
OrlixPC_GetManualPopup OrlixPC_GetNewsPopup OrlixPC_GetCouponPopup OrlixPC_GetCommunityPopup
OrlixPC_SetPopupDisallowed OrlixPC_SetLanguage OrlixPC_StashCustomEvent
OrlixPC_GetSDKVersion OrlixPC_TranslateLanguage OrlixPC_GetTraceHint OrlixPC_RegisterAddInCallback"
for name in $required; do
    if ! grep -qE "^T $name\$" <<<"$symbols"; then
        echo "export missing from the shared library: $name"; status=1
    fi
done
echo "$count exported symbols; $(wc -l <<<"$declared") functions declared in the header"
exit $status
