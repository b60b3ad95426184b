#!/usr/bin/env bash
# scripts/bench-side-by-side.sh [-s <suite>] [-t] <old-commit>... [rounds]: the figures of bench/README.md
# for one or more older commits beside this tree, measured in one run (figures from different runs do
# not compare).
#
# Builds each side, RelWithDebInfo with the benchmarks, under build/side-by-side/: each old commit taken
# from git (old-<sha>-src/), with this tree's bench/ in place of its own, and this tree as it is,
# uncommitted changes included. A program that does not build from this tree's bench/ against an old
# tree is built from the old tree's own bench/; one that builds neither way is left out, and its cells
# read "—". Then, in each round (3 unless given), runs every side one after the other, the old ones
# first in the order given in odd rounds and the new one first (then the old ones in reverse) in even
# ones. The suite says what runs:
#   transport (the default): wake_bench, sdk_bench's Init and frame-paced GetStat, and http_bench's
#     HTTPS round trips;
#   stat-writes: sdk_bench's frame-paced GetStat and SetStat, and its forty SetStats of one stat and of
#     forty stats;
#   stat-frames: stat_frames_bench, a stat set every frame for a minute against a 100 ms service.
# Prints one markdown table per figure, the sides beside each other with the load average at each
# side's start, and the rounds' median; some figures add the new side over the first old one, each
# round's pair and the median of the pairs. The tables also go to build/side-by-side/<suite>/side-by-side.md,
# and each program's output and JSON to build/side-by-side/<suite>/runs/. With -t, nothing is built or
# run: the tables are made again from the suite's last run (the same commits and rounds).
#
# ORLIX_BENCH_MIN_TIME (default 0.05): sdk_bench's --benchmark_min_time, in seconds of timed exports
# (a few thousand frames of 4 to 5 ms each). ORLIX_BENCH_STAT_FILTER: the stat-writes suite's
# --benchmark_filter, a part of it for more rounds in the time (its tables read "—" for the rest).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  sed -n 2,26p "$0" >&2
  exit 2
}
suite=transport
again=
while [ $# -ge 1 ]; do
  case $1 in
    -s) [ $# -ge 2 ] || usage; suite=$2; shift 2 ;;
    -t) again=1; shift ;;
    *) break ;;
  esac
done
case $suite in transport | stat-writes | stat-frames) ;; *) echo "no suite $suite" >&2; usage ;; esac
[ $# -ge 1 ] || usage
rounds=3
# A last argument of one or two digits is the rounds (a commit is named by four digits or more).
if [ $# -ge 2 ] && [[ ${!#} =~ ^[0-9]{1,2}$ ]]; then
  rounds=${!#}
  set -- "${@:1:$#-1}"
fi
[[ $rounds =~ ^[1-9][0-9]?$ ]] || { echo "rounds: 1 to 99" >&2; exit 2; }
min_time=${ORLIX_BENCH_MIN_TIME:-0.05}
stat_filter=${ORLIX_BENCH_STAT_FILTER:-'^(BM_(Get|Set)StatOnGameThread/2/2|BM_FortySetStatsOf(One|Forty)Stats?)/'}
olds=()         # the old sides, by short commit, in the order given
declare -A sha  # side -> full commit
for commit in "$@"; do
  full=$(git -C "$root" rev-parse --verify --quiet "$commit^{commit}") || { echo "no commit $commit" >&2; exit 2; }
  side=$(git -C "$root" rev-parse --short "$full")
  [ -z "${sha[$side]:-}" ] || continue
  sha[$side]=$full
  olds+=("$side")
done
new_name=$(git -C "$root" rev-parse --short HEAD)
[ -z "$(git -C "$root" status --porcelain)" ] || new_name="$new_name with changes"

out=$root/build/side-by-side
work=$out/$suite
results=$work/results.tsv
loads=$work/loads.tsv
notes=()
status=0
note() { notes+=("$1"); echo "--- $1"; }
sides=("${olds[@]}" new)

if [ -n "$again" ]; then
  [ -s "$results" ] || { echo "no results in $work" >&2; exit 1; }
  new_name=$(cat "$work/new-name" 2>/dev/null || echo "$new_name")
  note "the tables made again from the run of $(date -u -r "$results" '+%Y-%m-%d %H:%M UTC')"
else
bash "$root/scripts/setup.sh" || exit 1
# The SDK honours the usual proxy settings; the benchmarks' traffic stays on this machine.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

mkdir -p "$work"
log=$work/build.log
: >"$log"
case $suite in
  transport) programs=(wake_bench sdk_bench http_bench) ;;
  stat-writes) programs=(sdk_bench) ;;
  stat-frames) programs=(stat_frames_bench) ;;
esac
declare -A built # side:program -> 1

# Each old source, taken again only for another commit (its build tree then goes too).
for side in "${olds[@]}"; do
  src=$out/old-$side-src
  if [ "$(cat "$src/.commit" 2>/dev/null)" != "${sha[$side]}" ]; then
    rm -rf "$src" "$out/old-$side"
    mkdir -p "$src"
    git -C "$root" archive "${sha[$side]}" | tar -x -C "$src" || { echo "cannot extract $side" >&2; exit 1; }
    if [ -d "$src/bench" ]; then mv "$src/bench" "$src/bench.own"; else mkdir "$src/bench.own"; fi
    echo "${sha[$side]}" >"$src/.commit"
  fi
  # Copied afresh each run, with new times, so that every program is compiled from what is here now.
  rm -rf "$src/bench"
  cp -r "$root/bench" "$src/bench"
done

configure() { # source, build tree
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_LOG_HOST=http://127.0.0.1:9 \
    -DORLIX_SANITIZE= -DORLIX_BUILD_BENCH=ON >>"$log" 2>&1
}

# Others build on this machine too: six jobs at most.
compile() { cmake --build "$1" -j 6 --target "$2" >>"$log" 2>&1; }

build_side() { # side, source, build tree
  local side=$1 from=$2 tree=$3 p failed=()
  echo "=== building $side ($from) in $tree"
  if configure "$from" "$tree"; then
    for p in "${programs[@]}"; do
      if compile "$tree" "$p"; then built[$side:$p]=1; else failed+=("$p"); fi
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
    note "$side: cmake failed with its own bench/ (see $log)"
    status=1
    return
  fi
  for p in "${failed[@]}"; do
    if compile "$tree" "$p"; then
      built[$side:$p]=1
      note "$side: $p is built from the old tree's own bench/"
    else
      note "$side: $p does not build (see $log)"
      status=1
    fi
  done
}

for side in "${olds[@]}"; do build_side "$side" "$out/old-$side-src" "$out/old-$side"; done
build_side new "$root" "$out/new"
build_tree() { if [ "$1" = new ]; then echo "$out/new"; else echo "$out/old-$1"; fi; }

runs=$work/runs
rm -rf "$runs"
mkdir -p "$runs"
: >"$results"
echo "$new_name" >"$work/new-name"
: >"$loads"

run() { # side, round, name, program, arguments...
  local side=$1 round=$2 name=$3 program=$4 base
  shift 4
  [ -n "${built[$side:$program]:-}" ] || return
  base=$runs/$side-$round-$name
  # The programs' scratch folders (platform, test CA) go with the run.
  local scratch
  scratch=$(mktemp -d "$out/tmp.XXXXXX")
  if ! TMPDIR=$scratch timeout 1800 "$(build_tree "$side")/bench/$program" --benchmark_out="$base.json" \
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

run_side() { # side, round
  case $suite in
    transport)
      run "$1" "$2" wake wake_bench
      run "$1" "$2" sdk sdk_bench --benchmark_min_time="$min_time" \
        --benchmark_filter='^(BM_InitToOnInitComplete|BM_GetStatOnGameThread/2/2|BM_GetStatColdThenWarm)/'
      run "$1" "$2" http http_bench --benchmark_filter='^BM_RoundTripHttps(SystemBundle)?/'
      ;;
    stat-writes)
      run "$1" "$2" sdk sdk_bench --benchmark_min_time="$min_time" --benchmark_filter="$stat_filter"
      ;;
    stat-frames)
      run "$1" "$2" frames stat_frames_bench
      ;;
  esac
}

for ((round = 1; round <= rounds; round++)); do
  order=("${sides[@]}")
  if ! ((round % 2)); then
    order=()
    for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[i]}"); done
  fi
  for side in "${order[@]}"; do
    echo "=== round $round of $rounds: $side"
    printf '%s\t%s\t%s\n' "$side" "$round" "$(cut -d' ' -f1 /proc/loadavg)" >>"$loads"
    run_side "$side" "$round"
  done
done
fi

# One table per figure: a title, then its numbers as "label=benchmark-name-prefix:counter", separated
# by ";"; "a%b" is the ratio of a to b. Each number gets a column per side; a third field "pairs" adds
# one more, the new side over the first old one (each round's pair, and the median of the pairs).
figures() {
  case $suite in
    transport)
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
      ;;
    stat-writes)
      cat <<'EOF'
Frame-paced GetStat on the game's thread (sdk_bench BM_GetStatOnGameThread/2/2), µs|p50=BM_GetStatOnGameThread/2/2/:p50_us;p90=BM_GetStatOnGameThread/2/2/:p90_us|pairs
Frame-paced SetStat on the game's thread (sdk_bench BM_SetStatOnGameThread/2/2), µs|p50=BM_SetStatOnGameThread/2/2/:p50_us;p90=BM_SetStatOnGameThread/2/2/:p90_us|pairs
Forty SetStats of one stat in one frame, to a service answering in 10 ms (sdk_bench BM_FortySetStatsOfOneStat)|ms to the last answer=BM_FortySetStatsOfOneStat/:real_time;one write, ms=BM_FortySetStatsOfOneStat/:one_write_ms;in writes' time=BM_FortySetStatsOfOneStat/:round_trips;sent=BM_FortySetStatsOfOneStat/:sent;failed=BM_FortySetStatsOfOneStat/:failed;last stored=BM_FortySetStatsOfOneStat/:last_stored
Forty SetStats of forty stats in one frame, to a service answering in 10 ms (sdk_bench BM_FortySetStatsOfFortyStats)|ms to the last answer=BM_FortySetStatsOfFortyStats/:real_time;one write, ms=BM_FortySetStatsOfFortyStats/:one_write_ms;in writes' time=BM_FortySetStatsOfFortyStats/:round_trips;sent=BM_FortySetStatsOfFortyStats/:sent;failed=BM_FortySetStatsOfFortyStats/:failed;last stored=BM_FortySetStatsOfFortyStats/:last_stored
EOF
      ;;
    stat-frames)
      cat <<'EOF'
A stat set every frame for a minute against a 100 ms service (stat_frames_bench): the process's memory, MiB|at the start=BM_StatSetEveryFrame/:rss_start_kib/1024;at 10 s=BM_StatSetEveryFrame/:rss_10s_kib/1024;at 60 s=BM_StatSetEveryFrame/:rss_end_kib/1024;most=BM_StatSetEveryFrame/:rss_max_kib/1024
A stat set every frame for a minute: the SetStats|made=BM_StatSetEveryFrame/:set_calls;answered=BM_StatSetEveryFrame/:set_answers;failed=BM_StatSetEveryFrame/:set_errors;latest callback, s=BM_StatSetEveryFrame/:set_latest_s;mean, s=BM_StatSetEveryFrame/:set_mean_s;waiting at 60 s=BM_StatSetEveryFrame/:set_waiting_end;20 s later=BM_StatSetEveryFrame/:set_waiting_drained
A stat set every frame for a minute: the GetStats (two a second) and the end|made=BM_StatSetEveryFrame/:get_calls;answered=BM_StatSetEveryFrame/:get_answers;failed=BM_StatSetEveryFrame/:get_errors;latest callback, s=BM_StatSetEveryFrame/:get_latest_s;last value stored=BM_StatSetEveryFrame/:stored_is_last;UnInit, ms=BM_StatSetEveryFrame/:uninit_ms
EOF
      ;;
  esac
}

tables() {
  local label="" side
  for side in "${olds[@]}"; do label+="$side, "; done
  echo "## Side by side: ${label}and $new_name (new)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, $rounds rounds (${olds[*]} then new in odd rounds, the" \
    "reverse in even ones), suite $suite, sdk_bench --benchmark_min_time=$min_time; each cell is one round, the last" \
    "row the rounds' median; a \"new ÷ ${olds[0]}\" column is each round's pair, and in the last row the median of the pairs."
  for n in "${notes[@]}"; do echo "- $n"; done
  figures >"$work/figures.txt"
  awk -F'\t' -v rounds="$rounds" -v sideList="${sides[*]}" -v figureList="$work/figures.txt" -v loads="$loads" '
    BEGIN { nsides = split(sideList, side, " ") }
    FILENAME == figureList { figure[++nfigures] = $0; next }
    FILENAME == loads { load[$1, $2] = $3; next }
    { value[$1, $2, $3, $4] = $5; names[$3] = 1 }
    # The value of "prefix:counter[/divisor]" for a side and round, if reported; found sets ok.
    function lookup(side, round, item,    colon, prefix, key, n, slash, divisor) {
      colon = index(item, ":"); prefix = substr(item, 1, colon - 1); key = substr(item, colon + 1)
      divisor = 1; slash = index(key, "/")
      if (slash) { divisor = substr(key, slash + 1) + 0; key = substr(key, 1, slash - 1) }
      for (n in names) {
        if (index(n, prefix) == 1 && (side SUBSEP round SUBSEP n SUBSEP key) in value) { ok = 1; return value[side, round, n, key] / divisor }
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
    # The new side over the first old one in a round.
    function pair(round, item,    a, b, okA) {
      a = number("new", round, item); okA = ok
      b = number(side[1], round, item); ok = ok && okA && b != 0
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
    # The median over the rounds that reported the item: of one side, or of the pairs.
    function median(s, item,    r, v, n, i, j, t, list) {
      n = 0
      for (r = 1; r <= rounds; r++) { v = s == "pair" ? pair(r, item) : number(s, r, item); if (ok) list[++n] = v }
      if (n == 0) { ok = 0; return 0 }
      for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      ok = 1
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    function cell(s, round, item,    v) {
      if (!round) v = median(s, item)
      else v = s == "pair" ? pair(round, item) : number(s, round, item)
      return ok ? shown(v, s == "pair" || index(item, "%") > 0) : "—"
    }
    END {
      loadHead = ""
      for (s = 1; s <= nsides; s++) loadHead = loadHead (s > 1 ? " / " : "") side[s]
      for (f = 1; f <= nfigures; f++) {
        split(figure[f], parts, "|"); count = split(parts[2], items, ";")
        withPairs = parts[3] == "pairs" && nsides > 1
        head = "| round | load average (" loadHead ") |"; rule = "|---|---|"
        for (i = 1; i <= count; i++) {
          cut = index(items[i], "="); label = substr(items[i], 1, cut - 1); items[i] = substr(items[i], cut + 1)
          for (s = 1; s <= nsides; s++) { head = head " " (s == 1 ? label ", " : "") side[s] " |"; rule = rule "---|" }
          if (withPairs) { head = head " new ÷ " side[1] " |"; rule = rule "---|" }
        }
        printf "\n### %s\n\n%s\n%s\n", parts[1], head, rule
        # Each round, then the median.
        for (r = 1; r <= rounds + 1; r++) {
          loadCell = ""
          if (r <= rounds) for (s = 1; s <= nsides; s++) loadCell = loadCell (s > 1 ? " / " : "") load[side[s], r]
          row = sprintf("| %s | %s |", r <= rounds ? r : "median", loadCell)
          for (i = 1; i <= count; i++) {
            for (s = 1; s <= nsides; s++) row = row " " cell(side[s], r <= rounds ? r : 0, items[i]) " |"
            if (withPairs) row = row " " cell("pair", r <= rounds ? r : 0, items[i]) " |"
          }
          print row
        }
      }
    }' "$work/figures.txt" "$loads" "$results"
}

tables | tee "$work/side-by-side.md"
exit $status
