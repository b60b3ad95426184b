#!/usr/bin/env bash
# Sets up the machine, builds the SDK, starts the local simulated platform and runs the sample game
# session against it. Nothing leaves 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${ORLIX_BUILD_ROOT:-$root/build}/normal
mkdir -p "$(dirname "$out")"
bash scripts/build.sh "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_BUILD_BENCH=OFF -DORLIX_BUILD_TESTS=OFF
"$out/samples/orlix_sample_game"
