#!/usr/bin/env bash
# Feeds the matchmaking console 10,000 random command streams (the CI suite runs the first 300).
#   bash scripts/console_fuzz.sh [--asan] [--streams N] [--first-seed S] [--jobs J]
# One failing seed is replayed with --streams 1 --first-seed <seed>; its input is saved beside the
# test binary as console_stream_<seed>.in.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=10000
first=1
jobs=""
build=build/reliability
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) build=build/reliability-asan; extra=(-DORLIX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
    --streams) streams="$2"; shift ;;
    --first-seed) first="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    *) echo "usage: $0 [--asan] [--streams N] [--first-seed S] [--jobs J]" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DORLIX_BUILD_BENCH=OFF -DORLIX_LOG_HOST=http://127.0.0.1:9 "${extra[@]}"
fi
cmake --build "$build" -j4 --target orlix_reliability_console_tests

run=("$build/tests/console/orlix_reliability_console_tests" --gtest_filter='ConsoleStreams.*')
if [ "$build" = build/reliability-asan ]; then run=(setarch "$(uname -m)" -R "${run[@]}"); fi
ORLIX_CONSOLE_STREAMS="$streams" ORLIX_CONSOLE_FIRST_SEED="$first" ORLIX_CONSOLE_JOBS="$jobs" "${run[@]}"
