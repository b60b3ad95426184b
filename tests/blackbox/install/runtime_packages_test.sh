#!/usr/bin/env bash
# runtime_packages_test.sh <README.md> <libOrlixPCSDK.so> <scripts/runtime-packages.sh>
#
# The README's list of the Debian packages a player's machine needs (the apt-get line after its
# marker) is the one the library's needed libraries give today. Skipped (77) without dpkg.
set -euo pipefail
readme=$1 lib=$2 script=$3
command -v dpkg >/dev/null || { echo "skipped: no dpkg here"; exit 77; }
listed=$(awk '/^<!-- runtime packages -->$/ { marked = 1; next }
              marked && /^apt-get install / { sub(/^apt-get install (--no-install-recommends )?/, ""); print; exit }' "$readme")
[ -n "$listed" ] || { echo "FAIL: README.md has no apt-get line after <!-- runtime packages -->"; exit 1; }
actual=$(bash "$script" "$lib")
if [ "$listed" != "$actual" ]; then
  echo "FAIL: README.md lists:  $listed"
  echo "      the library needs: $actual"
  exit 1
fi
echo "PASS: $actual"
