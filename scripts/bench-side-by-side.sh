#!/usr/bin/env bash
# scripts/bench-side-by-side.sh <old-commit> [rounds]: the figures of bench/README.md for an older
# commit beside this tree, measured in one run (figures from different runs do not compare).
#
# Builds both, RelWithDebInfo with the benchmarks, under build/side-by-side/: the old commit taken
# from git (old-src/), with this tree's bench/ in place of its own, and this tree as it is, uncommitted
# changes included. A program that does not build from this tree's bench/ against the old tree is
# built from the old tree's own bench/; one that builds neither way is left out, and its cells read
# "—". Then, in each round (3 unless given), runs old and new one after the other, old first in odd rounds and new
# first in even ones: wake_bench, sdk_bench's Init and frame-paced GetStat, and http_bench's HTTPS
# round trips. Prints one markdown table per figure, old beside new with the load average at each
# round, and the rounds' median; the tables also go to build/side-by-side/side-by-side.md, and each
# program's output and JSON to build/side-by-side/runs/.
#
# ORLIX_BENCH_MIN_TIME (default 0.05): sdk_bench's --benchmark_min_time, in seconds of timed exports
# (a few thousand frames of 4 to 5 ms each).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  sed -n 2,16p "$0" >&2
  exit 2
fi
rounds=${2:-3}
[[ $rounds =~ ^[1-9][0-9]?$ ]] || { echo "rounds: 1 to 99" >&2; exit 2; }
min_time=${ORLIX_BENCH_MIN_TIME:-0.05}
old_sha=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") || { echo "no commit $1" >&2; exit 2; }
new_name=$(git -C "$root" rev-parse --short HEAD)
[ -z "$(git -C "$root" status --porcelain)" ] || new_name="$new_name with changes"

bash "$root/scripts/setup.sh" || exit 1
# The SDK honours the usual proxy settings; the benchmarks' traffic stays on this machine.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

out=$root/build/side-by-side
src=$out/old-src
mkdir -p "$out"
log=$out/build.log
: >"$log"
notes=()
status=0
note() { notes+=("$1"); echo "--- $1"; }
programs=(wake_bench sdk_bench http_bench)
declare -A built # side:program -> 1

# The old source, taken again only for another commit (its build tree then goes too).
if [ "$(cat "$src/.commit" 2>/dev/null)" != "$old_sha" ]; then
  rm -rf "$src" "$out/old"
  mkdir -p "$src"
  git -C "$root" archive "$old_sha" | tar -x -C "$src" || { echo "cannot extract $old_sha" >&2; exit 1; }
  if [ -d "$src/bench" ]; then mv "$src/bench" "$src/bench.own"; else mkdir "$src/bench.own"; fi
  echo "$old_sha" >"$src/.commit"
fi
# Copied afresh each run, with new times, so that every program is compiled from what is here now.
rm -rf "$src/bench"
cp -r "$root/bench" "$src/bench"

configure() { # source, build tree
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_LOG_HOST=http://127.0.0.1:9 \
    -DORLIX_SANITIZE= -DORLIX_BUILD_BENCH=ON >>"$log" 2>&1
}

build_side() { # side, source, build tree
  local side=$1 from=$2 tree=$3 p failed=()
  echo "=== building $side ($from) in $tree"
  if configure "$from" "$tree"; then
    for p in "${programs[@]}"; do
      if cmake --build "$tree" --target "$p" >>"$log" 2>&1; then built[$side:$p]=1; else failed+=("$p"); fi
    done
  else
    failed=("${programs[@]}")
  fi
  [ ${#failed[@]} -gt 0 ] || return 0
  if [ "$side" = new ]; then
    note "new: ${failed[*]} did not build (see $log)"
    status=1
    return
  fi
  # What does not build from this tree's bench/ is built from the old tree's own (the programs built
  # already stay as they are).
  rm -rf "$from/bench"
  cp -r "$from/bench.own" "$from/bench"
  if ! configure "$from" "$tree"; then
    note "old: cmake failed with its own bench/ (see $log)"
    status=1
    return
  fi
  for p in "${failed[@]}"; do
    if cmake --build "$tree" --target "$p" >>"$log" 2>&1; then
      built[old:$p]=1
      note "old: $p is built from the old tree's own bench/"
    else
      note "old: $p does not build (see $log)"
      status=1
    fi
  done
}

build_side old "$src" "$out/old"
build_side new "$root" "$out/new"

runs=$out/runs
rm -rf "$runs"
mkdir -p "$runs"
results=$out/results.tsv
loads=$out/loads.tsv
: >"$results"
: >"$loads"

run() { # side, round, name, program, arguments...
  local side=$1 round=$2 name=$3 program=$4 base
  shift 4
  [ -n "${built[$side:$program]:-}" ] || return
  base=$runs/$side-$round-$name
  # The programs' scratch folders (platform, test CA) go with the run.
  local scratch
  scratch=$(mktemp -d "$out/tmp.XXXXXX")
  if ! TMPDIR=$scratch timeout 1800 "$out/$side/bench/$program" --benchmark_out="$base.json" \
    --benchmark_out_format=json "$@" >"$base.txt" 2>&1; then
    note "$side, round $round: $program failed (see $base.txt)"
    status=1
  fi
  rm -rf "$scratch"
  [ -s "$base.json" ] || return
  # One line per number the run reported: side, round, benchmark, counter, value.
  jq -r --arg side "$side" --arg round "$round" '.benchmarks[] | select(.error_occurred != true) | .name as $n
    | to_entries[] | select(.value | type == "number") | [$side, $round, $n, .key, .value] | @tsv' \
    "$base.json" >>"$results" || note "$side, round $round: cannot read $base.json"
}

for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then order=(old new); else order=(new old); fi
  for side in "${order[@]}"; do
    echo "=== round $round of $rounds: $side"
    printf '%s\t%s\t%s\n' "$side" "$round" "$(cut -d' ' -f1 /proc/loadavg)" >>"$loads"
    run "$side" "$round" wake wake_bench
    run "$side" "$round" sdk sdk_bench --benchmark_min_time="$min_time" \
      --benchmark_filter='^(BM_InitToOnInitComplete|BM_GetStatOnGameThread/2/2|BM_GetStatColdThenWarm)/'
    run "$side" "$round" http http_bench --benchmark_filter='^BM_RoundTripHttps(SystemBundle)?/'
  done
done

# One table per figure: a title, then its numbers as "label=benchmark-name-prefix:counter", separated
# by ";"; "a%b" is the ratio of a to b. Each number gets two columns, old and new.
figures() {
  cat <<'EOF'
60 fps, one GetStat per frame (wake_bench): the transport thread, orlix-http|wake-ups per export=BM_TransportWakesGetStatPerFrame/:http_wakes_per_export;of them preempted=BM_TransportWakesGetStatPerFrame/:http_preempted_per_export;CPU, % of one processor=BM_TransportWakesGetStatPerFrame/:http_cpu_pct;CPU µs per export=BM_TransportWakesGetStatPerFrame/:http_cpu_us_per_export
60 fps, one GetStat per frame: the transport thread's wake-ups per export by cause|all=BM_TransportWakesGetStatPerFrame/:cause_wakes_per_export;hand-over=BM_TransportWakesGetStatPerFrame/:cause_hand_over_per_export;socket=BM_TransportWakesGetStatPerFrame/:cause_socket_per_export;timer=BM_TransportWakesGetStatPerFrame/:cause_timer_per_export;other=BM_TransportWakesGetStatPerFrame/:cause_other_per_export
60 fps, one GetStat per frame: the handler threads, orlix-handler|wake-ups per export=BM_TransportWakesGetStatPerFrame/:handler_wakes_per_export;CPU, % of one processor=BM_TransportWakesGetStatPerFrame/:handler_cpu_pct;CPU µs per export=BM_TransportWakesGetStatPerFrame/:handler_cpu_us_per_export
Pump only, no export (wake_bench): the transport thread, orlix-http|wake-ups per second=BM_TransportWakesPumpOnly/:http_wakes_per_s;of them preempted=BM_TransportWakesPumpOnly/:http_preempted_per_s;CPU, % of one processor=BM_TransportWakesPumpOnly/:http_cpu_pct
Pump only: the transport thread's wake-ups per second by cause|all=BM_TransportWakesPumpOnly/:cause_wakes_per_s;hand-over=BM_TransportWakesPumpOnly/:cause_hand_over_per_s;socket=BM_TransportWakesPumpOnly/:cause_socket_per_s;timer=BM_TransportWakesPumpOnly/:cause_timer_per_s;other=BM_TransportWakesPumpOnly/:cause_other_per_s
Pump only: the handler threads, orlix-handler|wake-ups per second=BM_TransportWakesPumpOnly/:handler_wakes_per_s;CPU, % of one processor=BM_TransportWakesPumpOnly/:handler_cpu_pct
Frame-paced GetStat on the game's thread (sdk_bench BM_GetStatOnGameThread/2/2), µs|p50=BM_GetStatOnGameThread/2/2/:p50_us;p90=BM_GetStatOnGameThread/2/2/:p90_us
After each 2 ms sleep (sdk_bench BM_GetStatColdThenWarm), µs|cold GetStat p50=BM_GetStatColdThenWarm/:cold_p50_us;cold GetStat p90=BM_GetStatColdThenWarm/:cold_p90_us;warm GetStat p50=BM_GetStatColdThenWarm/:warm_p50_us
HTTPS round trip on a kept connection (http_bench), µs|test CA only=BM_RoundTripHttps/:real_time;system bundle=BM_RoundTripHttpsSystemBundle/:real_time;system bundle against one CA=BM_RoundTripHttpsSystemBundle/:real_time%BM_RoundTripHttps/:real_time
Init to OnInitComplete (sdk_bench BM_InitToOnInitComplete)|ms=BM_InitToOnInitComplete/:real_time;game_process_threads after Init=BM_InitToOnInitComplete/:game_process_threads;round trips=BM_InitToOnInitComplete/:round_trips
The process's first Init to OnInitComplete (sdk_bench BM_InitToOnInitComplete), ms|on the clock=BM_InitToOnInitComplete/:first_init_ms;processor time, every thread=BM_InitToOnInitComplete/:first_init_cpu_ms
EOF
}

tables() {
  echo "## Side by side: $(git -C "$root" rev-parse --short "$old_sha") (old) and $new_name (new)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, $rounds rounds (old first in odd rounds, new first" \
    "in even ones), sdk_bench --benchmark_min_time=$min_time; each cell is one round, the last row the rounds' median."
  for n in "${notes[@]}"; do echo "- $n"; done
  figures >"$out/figures.txt"
  awk -F'\t' -v rounds="$rounds" -v figureList="$out/figures.txt" -v loads="$loads" '
    FILENAME == figureList { figure[++nfigures] = $0; next }
    FILENAME == loads { load[$1, $2] = $3; next }
    { value[$1, $2, $3, $4] = $5; names[$3] = 1 }
    # The value of "prefix:counter" for a side and round, if reported; found sets ok.
    function lookup(side, round, item,    colon, prefix, key, n) {
      colon = index(item, ":"); prefix = substr(item, 1, colon - 1); key = substr(item, colon + 1)
      for (n in names) {
        if (index(n, prefix) == 1 && (side SUBSEP round SUBSEP n SUBSEP key) in value) { ok = 1; return value[side, round, n, key] }
      }
      ok = 0; return 0
    }
    function number(side, round, item,    cut, a, b, okA) {
      cut = index(item, "%")
      if (!cut) return lookup(side, round, item)
      a = lookup(side, round, substr(item, 1, cut - 1)); okA = ok
      b = lookup(side, round, substr(item, cut + 1)); ok = ok && okA && b != 0
      return ok ? a / b : 0
    }
    function shown(v, ratio) {
      if (ratio) return sprintf("×%.2f", v)
      if (v == int(v)) return sprintf("%d", v)
      if (v >= 100 || v <= -100) return sprintf("%.0f", v)
      if (v >= 10 || v <= -10) return sprintf("%.1f", v)
      if (v >= 1 || v <= -1) return sprintf("%.2f", v)
      return sprintf("%.3f", v)
    }
    # The median of the rounds that reported the item.
    function median(side, item,    r, v, n, i, j, t, list) {
      n = 0
      for (r = 1; r <= rounds; r++) { v = number(side, r, item); if (ok) list[++n] = v }
      if (n == 0) { ok = 0; return 0 }
      for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      ok = 1
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    function cell(side, round, item,    v) {
      v = round ? number(side, round, item) : median(side, item)
      return ok ? shown(v, index(item, "%") > 0) : "—"
    }
    END {
      for (f = 1; f <= nfigures; f++) {
        split(figure[f], parts, "|"); count = split(parts[2], items, ";")
        head = "| round | load average (old / new) |"; rule = "|---|---|"
        for (i = 1; i <= count; i++) {
          cut = index(items[i], "="); label = substr(items[i], 1, cut - 1); items[i] = substr(items[i], cut + 1)
          head = head " " label ", old | new |"; rule = rule "---|---|"
        }
        printf "\n### %s\n\n%s\n%s\n", parts[1], head, rule
        # Each round, then the median.
        for (r = 1; r <= rounds + 1; r++) {
          row = r <= rounds ? sprintf("| %d | %s / %s |", r, load["old", r], load["new", r]) : "| median | |"
          for (i = 1; i <= count; i++) {
            row = row " " cell("old", r <= rounds ? r : 0, items[i]) " | " cell("new", r <= rounds ? r : 0, items[i]) " |"
          }
          print row
        }
      }
    }' "$out/figures.txt" "$loads" "$results"
}

tables | tee "$out/side-by-side.md"
exit $status
