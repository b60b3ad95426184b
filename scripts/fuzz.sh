#!/usr/bin/env bash
# Builds the fuzz targets (clang + libFuzzer, ASan + UBSan; tree build/fuzz) and runs each one.
#   bash scripts/fuzz.sh                  every target for a fixed number of runs from its committed
#                                         seeds (fuzz/corpus/<target>), after replaying the inputs of
#                                         crashes already fixed (fuzz/crashes-fixed/<target>): for CI
#   bash scripts/fuzz.sh --long SECONDS   every target for that many seconds, keeping what it finds in
#                                         build/fuzz/corpus-long/<target> for the next long run
#   options: --runs N (default 2000), --jobs J (targets fuzzed at a time, default 1), target names
# New inputs go to a scratch folder under build/fuzz, never into the committed seeds. A crash is saved
# as build/fuzz/artifacts/<target>/crash-* and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=2000
long=""
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    --long) long="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    -h|--help) sed -n 2,11p "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

build=${ORLIX_BUILD_ROOT:-$root/build}/fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DORLIX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DORLIX_BUILD_TESTS=OFF -DORLIX_BUILD_BENCH=OFF -DORLIX_UNITY_SDK=ON \
    -DORLIX_LOG_HOST=http://127.0.0.1:9
fi
cmake --build "$build" -j "$(nproc)" --target orlix_fuzz_targets

if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# ASan wants its shadow memory where the kernel's address randomisation may have put the program.
norandom=(setarch "$(uname -m)" -R)
logs="$build/logs"
mkdir -p "$logs"

run_target() {
  local t=$1
  local bin="$build/fuzz/fuzz_$t" log="$logs/$t.log" artifacts="$build/artifacts/$t/"
  mkdir -p "$artifacts"
  : > "$log"
  if [ ! -x "$bin" ]; then echo "$t: no fuzz target fuzz_$t" >> "$log"; return 1; fi
  # Inputs of crashes found and fixed earlier must stay fixed.
  local fixed="$root/fuzz/crashes-fixed/$t"
  if [ -d "$fixed" ] && [ -n "$(ls -A "$fixed")" ]; then
    "${norandom[@]}" "$bin" -artifact_prefix="$artifacts" "$fixed"/* >> "$log" 2>&1 || return 1
  fi
  local work options=(-artifact_prefix="$artifacts" -max_len=16384 -timeout=25 -rss_limit_mb=2560
                      -print_final_stats=1)
  if [ -n "$long" ]; then
    work="$build/corpus-long/$t"
    mkdir -p "$work"
    options+=(-max_total_time="$long")
  else
    work="$build/corpus-scratch/$t"
    rm -rf "$work"
    mkdir -p "$work"
    options+=(-runs="$runs" -seed=1)
  fi
  "${norandom[@]}" "$bin" "${options[@]}" "$work" "$root/fuzz/corpus/$t" >> "$log" 2>&1
}

summary() {
  local t=$1 status=$2
  local log="$logs/$t.log" execs cov
  execs=$(grep -aE 'stat::number_of_executed_units' "$log" | tail -1 | awk '{print $2}' || true)
  cov=$(grep -aE '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  if [ "$status" = 0 ]; then
    printf '%-18s ok     %8s runs  %s\n' "$t" "${execs:-?}" "${cov:-}"
  else
    printf '%-18s FAILED (log: %s)\n' "$t" "$log"
    grep -aE 'ERROR|SUMMARY|runtime error|fuzz property|Test unit written' "$log" | head -8 | sed 's/^/    /'
  fi
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    status=0
    run_target "$t" || status=$?
    summary "$t" "$status"
    [ "$status" = 0 ] || failed=1
  else
    run_target "$t" & pids+=($!); names+=("$t")
    if [ ${#pids[@]} -ge "$jobs" ]; then
      status=0; wait "${pids[0]}" || status=$?
      summary "${names[0]}" "$status"; [ "$status" = 0 ] || failed=1
      pids=("${pids[@]:1}"); names=("${names[@]:1}")
    fi
  fi
done
for i in "${!pids[@]}"; do
  status=0; wait "${pids[$i]}" || status=$?
  summary "${names[$i]}" "$status"; [ "$status" = 0 ] || failed=1
done
exit "$failed"
