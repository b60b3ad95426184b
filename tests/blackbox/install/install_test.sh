#!/usr/bin/env bash
# install_test.sh <build dir> <sample_game.c> <consumer project> <cmake> <cc> <c++> [extra compile/link flags]
#
# cmake --install into a scratch prefix, check what landed there, then build the sample game (C) and
# the minimal game in C++ out of tree against that prefix twice (find_package, pkg-config), start the
# sample game in its mode that needs no platform, and run the C++ game against the simulated platform
# with the settings scripts/sim-platform.sh writes for a game's shell: its stat arrives and its
# session logs no error. The prefix is moved before the builds: both packages must find their files
# relative to themselves.
set -euo pipefail
build=$1 sample=$2 consumer=$3 cmake=$4 cc=$5 cxx=$6 flags=${7:-}
source_tree=$(cd "$(dirname "$0")/../../.." && pwd)
scratch=$(mktemp -d)
source "$source_tree/scripts/sim-platform-session.sh"
trap 'stop_sim_platform; rm -rf "$scratch"' EXIT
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
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DSAMPLE_SOURCE="$sample" >"$scratch/cmake.log" 2>&1 \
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
# C++: the compile line the README gives a C++ game.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror $flags -o "$scratch/pkg-game-cxx" "$consumer/minimal_game.cpp" \
  $(pkg-config --cflags --libs orlixpcsdk) -Wl,-rpath,"$pc_libdir" >"$scratch/pkg-cxx.log" 2>&1 \
  || { cat "$scratch/pkg-cxx.log"; fail "building the C++ game with pkg-config"; }

# 3. The C++ games against the simulated platform, each started from a shell with the platform's
# settings, in a folder of its own (where its log file goes).
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$scratch/home"
start_sim_platform "$build" "$scratch/platform" "$scratch/platform.log" || fail "the simulated platform did not start"
run_cxx_game() { # program, how it was built
  local game=$1 how=$2 folder=$scratch/run-$2 out status
  mkdir -p "$folder"
  set +e
  out=$(cd "$folder" && HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" XDG_CONFIG_HOME="$scratch/home/config" \
    "$game" "$ORLIX_SIM_ENV" 2>&1)
  status=$?
  set -e
  if [ $status -ne 0 ] || [ "$out" != $'OnInitComplete\nOnGetStat: kills = 7' ]; then
    echo "--- the game printed (status $status):"
    echo "$out"
    tail -30 "$folder/OrlixPCSDK.log" 2>/dev/null || true
    fail "$how: the C++ game did not read its stat from the simulated platform"
  fi
  local errors
  errors=$(grep -aE '^[^ ]+ [^ ]+ (ERROR|FATAL) ' "$folder/OrlixPCSDK.log" || true)
  [ -z "$errors" ] || { echo "$errors"; fail "$how: the session against the simulated platform logged errors (above)"; }
  echo "$how: the C++ game read its stat from the simulated platform"
}
run_cxx_game "$scratch/cmake-build/orlix_minimal_game_cxx" find_package
run_cxx_game "$scratch/pkg-game-cxx" pkg-config
echo "PASS"
