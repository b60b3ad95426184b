#!/usr/bin/env bash
# Sets up the machine, builds the SDK, starts the local simulated platform (HTTPS with a CA made for
# this run, plus the log service) and runs the sample game session against it twice: signed in by
# launcher data in the environment, then by the launcher library (the stand-in). Prints each
# session's summary and exits non-zero when either failed. Nothing leaves 127.0.0.1.
#
# ORLIX_DEMO_BUILD=<build tree> runs the sessions with that tree's programs, without the set-up and the
# build; ORLIX_DEMO_RUN=<folder> keeps the run's files there (scripts/demo_ipv6_first.sh uses both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -n "${ORLIX_DEMO_BUILD:-}" ]; then
  out=$ORLIX_DEMO_BUILD
else
  bash scripts/setup.sh
  out=${ORLIX_BUILD_ROOT:-$root/build}/demo
  mkdir -p "$(dirname "$out")"
  echo "=== building into $out (log: $out.build.log; the first build takes several minutes)"
  bash scripts/build.sh "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_BUILD_BENCH=OFF -DORLIX_BUILD_TESTS=OFF \
    -DORLIX_LOG_HOST=http://127.0.0.1:9 >"$out.build.log" 2>&1 || { tail -50 "$out.build.log"; exit 1; }
fi

# Everything of this run (certificates, log files, the user's folders) stays in one folder, kept
# afterwards for a look at the SDK's log files.
run=${ORLIX_DEMO_RUN:-$out-run}
rm -rf "$run"
mkdir -p "$run"

# The simulated platform runs for the length of the sessions and is stopped whatever happens; the
# settings of the game's process (its CA, billing settings, launcher data) come from it.
platform_dir=$run/platform
source scripts/sim-platform-session.sh
trap stop_sim_platform EXIT
start_sim_platform "$out" "$platform_dir" "$run/platform.log" || exit 1
echo "=== simulated platform at https://$ORLIX_SIM_ENV (test CA $SSL_CERT_FILE)"

# The game's process: the user's folders in the scratch folder.
# The SDK honours the usual proxy settings, as a player's machine needs; this run stays on 127.0.0.1.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export HOME=$run/home XDG_DATA_HOME=$run/home/data XDG_CONFIG_HOME=$run/home/config
mkdir -p "$HOME" "$run/log-env" "$run/log-launcher"
game=$out/samples/orlix_sample_game
status=0

echo
echo "=== session 1: launcher data in the environment"
set +e
"$game" --env "$ORLIX_SIM_ENV" --log-dir "$run/log-env" | tee "$run/session-env.txt"
first=${PIPESTATUS[0]}
echo
echo "=== session 2: the launcher library (stand-in), no launcher data"
"$game" --env "$ORLIX_SIM_ENV" --log-dir "$run/log-launcher" --launcher | tee "$run/session-launcher.txt"
second=${PIPESTATUS[0]}
set -e

stop_sim_platform
echo
echo "=== simulated platform: $(sed -n 's/^stopped //p' "$platform_dir/platform.out")"
echo "=== session 1 (environment):      $(grep '^summary:' "$run/session-env.txt" || echo 'no summary')"
echo "=== session 2 (launcher library): $(grep '^summary:' "$run/session-launcher.txt" || echo 'no summary')"
if [ "$first" -ne 0 ] || [ "$second" -ne 0 ]; then
  status=1
  echo "=== FAILED (exit codes $first and $second); the SDK's log files:"
  for f in "$run"/log-*/OrlixPCSDK.log; do
    echo "--- $f (last 40 lines)"
    tail -40 "$f"
  done
else
  echo "=== both sessions passed; the SDK's log files are in $run/log-env and $run/log-launcher"
fi
exit $status
