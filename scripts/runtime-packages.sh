#!/usr/bin/env bash
# scripts/runtime-packages.sh <libOrlixPCSDK.so>
#
# The Debian packages a player's machine needs to run the library: the ones that hold the shared
# libraries it names as needed (readelf -d), where the dynamic linker finds them (ldd), as dpkg -S
# tells; apt brings what those need in turn. The launcher library is not among them: it is installed
# beside the SDK. Prints the package names on one line, sorted; exits 1 when a library belongs to no
# package.
set -euo pipefail
lib=${1:?usage: $0 <libOrlixPCSDK.so>}
resolved=$(ldd "$lib")
names=()
paths=()
for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p'); do
  [ "$needed" = libvrin_api64.so ] && continue
  # "name => path (address)", or "path (address)" for the dynamic linker itself.
  path=$(awk -v name="$needed" '$1 == name && $2 == "=>" { print $3; exit }
                                 $1 ~ "/" name "$" { print $1; exit }' <<<"$resolved")
  [ -n "$path" ] || { echo "$needed: not found by the dynamic linker" >&2; exit 1; }
  names+=("$needed")
  paths+=("$path")
done

# dpkg knows a file by the path its package installed it at: /lib and /usr/lib are one folder on a
# merged /usr, but only one of the two names is in its database. All names are asked at once (each
# question reads the whole database).
candidates() { printf '%s\n' "$1" "/usr$1" "${1#/usr}" "$(realpath "$1")"; }
owners=$(for path in "${paths[@]}"; do candidates "$path"; done | sort -u | xargs dpkg -S 2>/dev/null || true)
packages=()
for i in "${!paths[@]}"; do
  package=
  while read -r candidate; do
    package=$(awk -v path="$candidate" '$NF == path { sub(/:.*/, "", $1); print $1; exit }' <<<"$owners")
    [ -n "$package" ] && break
  done < <(candidates "${paths[$i]}")
  [ -n "$package" ] || { echo "${names[$i]} (${paths[$i]}): in no Debian package" >&2; exit 1; }
  packages+=("$package")
done
printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ' | sed 's/ $/\n/'
