#!/usr/bin/env bash
# Sets up the machine, builds the SDK, starts the local simulated platform and runs the sample game
# session against it. Nothing leaves 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
out=${ORLIX_BUILD_ROOT:-$root/build}/demo
mkdir -p "$(dirname "$out")"
bash scripts/build.sh "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_BUILD_BENCH=OFF -DORLIX_BUILD_TESTS=OFF \
  -DORLIX_LOG_HOST=http://127.0.0.1:9

# The simulated platform runs for the length of the session and is stopped whatever happens.
ports=$(mktemp)
"$out/sim/platform/orlix_sim_platform_server" > "$ports" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$ports"' EXIT
for _ in $(seq 100); do grep -q '^ready' "$ports" && break; sleep 0.1; done
grep -q '^ready' "$ports" || { echo "the simulated platform did not start"; exit 1; }
port=$(sed -n 's/^http_port=//p' "$ports")
echo "simulated platform on http://127.0.0.1:$port"

ORLIX_SIM_PLATFORM_URL="http://127.0.0.1:$port" "$out/samples/orlix_sample_game"
