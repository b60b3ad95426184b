#!/usr/bin/env bash
# minimal_game_test.sh <build tree> <source tree> <scratch folder>
#
# What the README promises a new game developer: its minimal game is samples/minimal_game.c as it
# is, and that game, built in the tree, runs against the simulated platform started by
# scripts/sim-platform.sh, with nothing but the settings the script writes for the game's shell, and
# logs no error.
set -euo pipefail
tree=$1 source=$2 scratch=$3
fail() { echo "FAIL: $*"; exit 1; }

# 1. The README's copy of the game, the fenced block after its marker, is the file.
shown=$(awk '/^<!-- samples\/minimal_game.c -->$/ { marked = 1; next }
             marked && /^```c$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$source/README.md")
[ -n "$shown" ] || fail "README.md shows no minimal game after <!-- samples/minimal_game.c -->"
diff <(printf '%s\n' "$shown") "$source/samples/minimal_game.c" >"$scratch.diff" 2>&1 \
  || { cat "$scratch.diff"; fail "README.md's minimal game differs from samples/minimal_game.c (above)"; }

# 2. The platform as a developer starts it, the game run as the README runs it.
rm -rf "$scratch"
mkdir -p "$scratch/game" "$scratch/home"
source "$source/scripts/sim-platform-session.sh"
trap stop_sim_platform EXIT
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
start_sim_platform "$tree" "$scratch/platform" "$scratch/platform.log" || fail "the simulated platform did not start"
grep -q "source $scratch/platform/game-env.sh" "$scratch/platform.log" || { cat "$scratch/platform.log"; fail "no settings printed"; }

set +e
out=$(cd "$scratch/game" && HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" \
  XDG_CONFIG_HOME="$scratch/home/config" "$tree/samples/orlix_minimal_game" "$ORLIX_SIM_ENV" 2>&1)
status=$?
set -e
expected=$'OnInitComplete\nOnGetStat: kills = 7'
if [ $status -ne 0 ] || [ "$out" != "$expected" ]; then
  echo "--- the game printed (status $status):"
  echo "$out"
  echo "--- its log file:"
  tail -30 "$scratch/game/OrlixPCSDK.log" 2>/dev/null || true
  fail "the minimal game did not read its stat"
fi
[ -f "$scratch/game/OrlixPCSDK.log" ] || fail "no OrlixPCSDK.log in the game's current folder"
# The settings cover every host the session reaches, the first remote events' log host included
# (ORLIX_LOG_HOST): the session logs no error.
errors=$(grep -aE '^[^ ]+ [^ ]+ (ERROR|FATAL) ' "$scratch/game/OrlixPCSDK.log" || true)
[ -z "$errors" ] || { echo "$errors"; fail "the session against the simulated platform logged errors (above)"; }
grep -aq "remote events go to https://$ORLIX_SIM_ENV/std_orlix (ORLIX_LOG_HOST)" "$scratch/game/OrlixPCSDK.log" \
  || fail "the log does not say that the first remote events go to the platform's log service"

stop_sim_platform
[ ! -e "$scratch/platform/game-env.sh" ] || fail "the settings outlived the platform"
grep -q "^stopped after" "$scratch/platform/platform.out" || fail "the platform did not stop cleanly"
echo "PASS"
