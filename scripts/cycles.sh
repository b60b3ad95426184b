#!/usr/bin/env bash
# scripts/cycles.sh [cycles] [build-dir]: the Init/UnInit cycles of the lifetime suite, longer than in
# CI (10,000 by default): late answers, no callback after UnInit, the same thread count after the last
# cycle as after the first. Builds the one test it needs into build-dir (default build/cycles) first.
# A sanitized build-dir (-DORLIX_SANITIZE=address) is run with address randomisation off.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-10000}
dir=${2:-$root/build/cycles}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DORLIX_BUILD_BENCH=OFF -DORLIX_LOG_HOST=http://127.0.0.1:9 >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
fi
cmake --build "$dir" -j "$(nproc)" --target lifetime_cycles_test
prefix=()
if grep -q '^ORLIX_SANITIZE:STRING=address' "$dir/CMakeCache.txt"; then prefix=(setarch "$(uname -m)" -R); fi
cd "$dir/tests/blackbox/lifetime"
ORLIX_LIFETIME_CYCLES=$cycles "${prefix[@]}" ./lifetime_cycles_test --gtest_filter='InitUnInitCycles.*'
