#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole suite: an AddressSanitizer+UBSan build, a
# ThreadSanitizer build of the suites that cover our own concurrent parts, and a normal build last
# (its CTest summary ends the output). Exits non-zero when any build or test failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1

out=${ORLIX_BUILD_ROOT:-$root/build}
mkdir -p "$out"
jobs=$(nproc)
status=0

run_suite() { # name, ctest options, cmake options...
  local name=$1 ctest_opts=$2; shift 2
  echo "=== $name build"
  if ! bash scripts/build.sh "$out/$name" "$@"; then
    echo "=== $name build FAILED"; status=1; return
  fi
  echo "=== $name tests"
  # shellcheck disable=SC2086
  (cd "$out/$name" && ctest --output-on-failure --timeout 300 -j "$jobs" $ctest_opts) || status=1
}

# Tests never reach a real log service: the default remote event-log host is a closed loopback port.
common=(-DORLIX_LOG_HOST=http://127.0.0.1:9)
run_suite asan "" "${common[@]}" -DORLIX_SANITIZE=address -DORLIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_suite tsan "-L tsan" "${common[@]}" -DORLIX_SANITIZE=thread -DORLIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_suite normal "" "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ $status -ne 0 ]; then echo "=== FAILED (see above)"; fi
exit $status
