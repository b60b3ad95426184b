# Sourced by the scripts that run a game against the simulated platform (scripts/demo.sh, the
# README's minimal game test):
#   start_sim_platform <build tree> <folder> <log file>
#     runs scripts/sim-platform.sh in the background with the tree's programs as they are, waits for
#     the settings it writes for a game's shell and sources them into this shell; fails (1) with the
#     platform's output when it does not start.
#   stop_sim_platform
#     stops it (the platform writes its last line, the count of requests served, to
#     <folder>/platform.out); safe to call twice, and from an EXIT trap.
sim_platform_pid=

start_sim_platform() {
  local tree=$1 folder=$2 log=$3
  bash "$(dirname "${BASH_SOURCE[0]}")/sim-platform.sh" --build "$tree" --dir "$folder" --no-build >"$log" 2>&1 &
  sim_platform_pid=$!
  for _ in $(seq 300); do
    [ -f "$folder/game-env.sh" ] && break
    kill -0 "$sim_platform_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -f "$folder/game-env.sh" ]; then
    echo "the simulated platform did not start:"
    cat "$log"
    return 1
  fi
  # shellcheck source=/dev/null
  source "$folder/game-env.sh"
}

stop_sim_platform() {
  if [ -n "$sim_platform_pid" ]; then
    kill -TERM "$sim_platform_pid" 2>/dev/null || true
    wait "$sim_platform_pid" 2>/dev/null || true
    sim_platform_pid=
  fi
}
