#!/usr/bin/env bash
# install_test.sh <build dir> <sample_game.c> <consumer project> <cmake> <cc> [extra compile/link flags]
#
# cmake --install into a scratch prefix, check what landed there, then build the sample game out of
# tree against that prefix twice (find_package, pkg-config) and start it in its mode that needs no
# platform. The prefix is moved before the builds: both packages must find their files relative to
# themselves.
set -euo pipefail
build=$1 sample=$2 consumer=$3 cmake=$4 cc=$5 flags=${6:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }
mv "$scratch/staged" "$scratch/prefix"
prefix=$scratch/prefix
libdir=$(dirname "$(find "$prefix" -name 'libOrlixPCSDK.so.2.6.0' -print -quit)")
[ -d "$libdir" ] || fail "libOrlixPCSDK.so.2.6.0 not installed"

# What a game developer finds in the prefix.
for f in include/OrlixPCSDK.h; do [ -f "$prefix/$f" ] || fail "$f not installed"; done
for f in libOrlixPCSDK.so.2.6.0 libvrin_api64.so cmake/OrlixPCSDK/OrlixPCSDKConfig.cmake \
         cmake/OrlixPCSDK/OrlixPCSDKConfigVersion.cmake pkgconfig/orlixpcsdk.pc; do
  [ -f "$libdir/$f" ] || fail "$f not installed in $libdir"
done
[ "$(readlink "$libdir/libOrlixPCSDK.so.2")" = libOrlixPCSDK.so.2.6.0 ] || fail "libOrlixPCSDK.so.2 does not name the library"
[ "$(readlink "$libdir/libOrlixPCSDK.so")" = libOrlixPCSDK.so.2 ] || fail "libOrlixPCSDK.so does not name the soname"
dynamic=$(readelf -d "$libdir/libOrlixPCSDK.so.2.6.0")
grep -q 'Library soname: \[libOrlixPCSDK.so.2\]' <<<"$dynamic" || fail "soname is not libOrlixPCSDK.so.2"
grep -q 'Shared library: \[libvrin_api64.so\]' <<<"$dynamic" || fail "libvrin_api64.so is not a needed library"
grep -q 'runpath: \[\$ORIGIN\]' <<<"$dynamic" || fail "the installed library does not look next to itself: $(grep -i path <<<"$dynamic")"
if grep -q "$build" <<<"$dynamic"; then fail "the installed library still names the build tree"; fi

check_game() { # program, how it was built
  local game=$1 how=$2 out
  grep -q 'Shared library: \[libOrlixPCSDK.so.2\]' <<<"$(readelf -d "$game")" || fail "$how: the game does not need libOrlixPCSDK.so.2"
  # Immediate binding: every export the game uses must resolve in the installed library at start.
  out=$(LD_BIND_NOW=1 "$game" --help) || fail "$how: --help failed"
  grep -q '^usage: orlix_sample_game' <<<"$out" || fail "$how: --help printed: $out"
  # The installed library loads, answers and lets the process exit cleanly right after a call.
  out=$("$game" --version) || fail "$how: --version failed (status $?)"
  grep -q '2.6.0' <<<"$out" || fail "$how: --version printed: $out"
  # The launcher library the game runs with is the one installed next to the SDK.
  local loaded
  loaded=$(ldd "$game" | sed -n 's/^[[:space:]]*libvrin_api64.so => \(.*\) (0x.*/\1/p')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libvrin_api64.so")" ] \
    || fail "$how: libvrin_api64.so not loaded from the prefix: $(ldd "$game")"
  echo "$how: the sample game starts"
}

# 1. CMake: find_package(OrlixPCSDK) and the imported target.
"$cmake" -S "$consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DSAMPLE_SOURCE="$sample" >"$scratch/cmake.log" 2>&1 \
  || { cat "$scratch/cmake.log"; fail "configuring the CMake consumer"; }
grep -q "OrlixPCSDK" "$scratch/cmake-build/CMakeCache.txt" || fail "find_package left no trace"
"$cmake" --build "$scratch/cmake-build" >>"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "building the CMake consumer"; }
check_game "$scratch/cmake-build/orlix_sample_game" "find_package"

# 2. pkg-config, with the run path a game in a private prefix sets.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion orlixpcsdk)" = 2.6.0 ] || fail "pkg-config version"
grep -q -- '-lvrin_api64' <<<"$(pkg-config --static --libs orlixpcsdk)" || fail "pkg-config does not declare -lvrin_api64"
if grep -q -- '-lvrin_api64' <<<"$(pkg-config --libs orlixpcsdk)"; then fail "the game itself should not link -lvrin_api64"; fi
pc_libdir=$(pkg-config --variable=libdir orlixpcsdk)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$libdir" && pwd -P)" ] || fail "pkg-config libdir $pc_libdir is not $libdir"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags -o "$scratch/pkg-game" "$sample" \
  $(pkg-config --cflags --libs orlixpcsdk) -Wl,-rpath,"$pc_libdir" >"$scratch/pkg.log" 2>&1 \
  || { cat "$scratch/pkg.log"; fail "building with pkg-config"; }
check_game "$scratch/pkg-game" "pkg-config"
echo "PASS"
