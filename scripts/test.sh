#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole suite: a normal build, an AddressSanitizer+UBSan
# build, a ThreadSanitizer build of the suites that cover our own concurrent parts, and the fuzz
# targets. Each build's tests that mostly wait on real time run beside the others (see
# start_waiting). The output ends with the stage times, the failures if any, and one line counting
# every test of the run. Exits non-zero when any build or test failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1
# The SDK honours the usual proxy settings; the tests' traffic stays on this machine.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

out=${ORLIX_BUILD_ROOT:-$root/build}
mkdir -p "$out"
jobs=$(nproc)
# Tests get half as many slots again as there are processors: many of them spend part of their time
# waiting for a child process, a round trip or a deadline, and a slot each per processor left about a
# fifth of the processors' time unused in the sanitized builds.
test_jobs=$((jobs + (jobs + 1) / 2))
status=0

failures=()
rm -f "$out/failed-excerpts.txt"

# The lines of a failed test's output that tell why (assertions, sanitizer reports), with what
# follows each, at most 60 lines: CI keeps only the end of the output, where these are repeated.
excerpt() { # LastTest.log, test name
  echo "--- $2"
  # The name is compared as text: parameterised names hold "(", "[" and the like.
  awk -v name="$2" '
    !inside { head = $0; if (sub(/^[0-9]+\/[0-9]+ Test: /, "", head) && head == name) { inside = 1; next } }
    inside && /^<end of output>/ { exit }
    inside && (/Failure$/ || /: Failure/ || /ERROR: [A-Za-z]*Sanitizer/ || /WARNING: ThreadSanitizer/ ||
               /runtime error:/ || /child .* failed:/) { left = 12 }
    inside && left > 0 { print; left-- }
  ' "$1" | head -n 60
}

# Includes run only downward in the order of the README's layout table; checked before anything builds.
echo "=== include direction (at ${SECONDS} s)"
if ! bash scripts/check_includes.sh; then
  status=1; failures+=("includes: an #include points up the layout table (listed above)")
fi

# GCC 12's sanitizer runtimes cannot place their shadow memory when the kernel randomises mmap
# addresses with more than 28 bits (vm.mmap_rnd_bits = 32 on recent kernels): TSan aborts with
# "unexpected memory mapping" and ASan can spin on DEADLYSIGNAL. Sanitized builds run their test
# executables (test discovery) as well as CTest, so both run with address randomisation turned off
# for that process tree. Where a sandbox refuses that, root lowers the kernel setting for the run.
norandom=()
rnd_bits=/proc/sys/vm/mmap_rnd_bits
restore_rnd_bits=
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
elif [ -w "$rnd_bits" ] && [ "$(cat "$rnd_bits")" -gt 28 ]; then
  restore_rnd_bits=$(cat "$rnd_bits")
  echo 28 >"$rnd_bits" && trap 'echo "$restore_rnd_bits" >"$rnd_bits"' EXIT
fi

# The stage times and the tests' counts, for the summary at the end.
stages=()
stage_start=0
begin_stage() { stage_start=$SECONDS; echo "=== $1 (at ${SECONDS} s)"; }
end_stage() { stages+=("$(printf '%-22s %5d s' "$1" $((SECONDS - stage_start)))"); }
passed_total=0
failed_total=0

# Counts a finished ctest's tests from its output (its "N% tests passed, F tests failed out of T"
# line) and lists its failures with their excerpts. Arguments: build name, its output, its Testing
# folder's parent, its exit status.
tally() {
  local name=$1 log=$2 dir=$3 rc=$4 line total failed
  line=$(grep -aE '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    total=${line##* out of }
    failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed_total=$((passed_total + total - failed))
    failed_total=$((failed_total + failed))
  elif ! grep -aq 'No tests were found' "$log"; then
    rc=1
  fi
  [ "$rc" -eq 0 ] && return
  status=1
  local list="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$list" ]; then
    while IFS= read -r entry; do
      failures+=("$name: $entry")
      excerpt "$dir/Testing/Temporary/LastTest.log" "${entry#*:}" >>"$out/failed-excerpts.txt"
    done <"$list"
  else
    failures+=("$name: ctest failed")
  fi
}

# A build's tests that mostly wait on real time (label "...-waits", suites marked WAITS) run in a
# ctest of their own with a slot each, in the background, beside the tests that need a processor and
# the stages after them; their results are collected at the end. Their ctest runs from a folder of its
# own next to the build tree, so that the two ctests keep their logs apart.
waiting_pids=()
waiting_names=()
raise=()
if nice -n -5 true 2>/dev/null; then raise=(nice -n -5); fi
start_waiting() { # name, label regex
  local name=$1 label=$2 view="$out/$1-waits"
  rm -rf "$view"; mkdir -p "$view"
  printf 'subdirs("%s")\n' "$out/$name" >"$view/CTestTestfile.cmake"
  local count
  count=$(cd "$view" && ctest -N -L "$label" 2>/dev/null | sed -n 's/^Total Tests: //p')
  echo "=== $name: ${count:-0} waiting tests start beside the others (at ${SECONDS} s; output in $view.log)"
  # They get the processor first when they wake (where the system lets us raise their priority): a
  # build beside them then delays none of their timers.
  ( cd "$view" && "${raise[@]}" "${wrap[@]}" ctest --output-on-failure --timeout 300 -j 64 -L "$label" >"$view.log" 2>&1
    echo $? >"$view.rc"; echo $SECONDS >"$view.end" ) &
  waiting_pids+=($!)
  waiting_names+=("$name")
}

finish_waiting() {
  local i name view rc
  for i in "${!waiting_pids[@]}"; do
    name=${waiting_names[$i]} view="$out/$name-waits"
    wait "${waiting_pids[$i]}"
    rc=$(cat "$view.rc" 2>/dev/null || echo 1)
    echo "=== $name waiting tests (ended at $(cat "$view.end" 2>/dev/null || echo '?') s):"
    # ctest's summary of them and the list of those that failed (their output is in the log above).
    awk '/tests passed, .* failed out of|^Total Test time/ { print; next }
         /^The following tests FAILED:/ { failed = 1 } failed && /^[^\t]/ && !/FAILED/ { failed = 0 } failed' "$view.log"
    tally "$name (waiting)" "$view.log" "$view" "$rc"
  done
}

run_suite() { # name, label options of its ctest (regex), cmake options...
  local name=$1 labels=$2; shift 2
  wrap=()
  if [ "$name" != normal ]; then wrap=("${norandom[@]}"); fi
  begin_stage "$name build"
  if ! "${wrap[@]}" bash scripts/build.sh "$out/$name" "$@"; then
    echo "=== $name build FAILED"; status=1; failures+=("$name: the build failed"); end_stage "$name build"; return
  fi
  end_stage "$name build"
  local cpu_labels=(-LE waits) wait_label=waits
  if [ -n "$labels" ]; then cpu_labels=(-L "$labels" -LE waits); wait_label="$labels-waits"; fi
  start_waiting "$name" "$wait_label"
  begin_stage "$name tests"
  local log="$out/$name-tests.log" rc=0
  (cd "$out/$name" && "${wrap[@]}" ctest --output-on-failure --timeout 300 -j "$test_jobs" "${cpu_labels[@]}") 2>&1 |
    tee "$log" || rc=$?
  end_stage "$name tests"
  tally "$name" "$log" "$out/$name" "$rc"
}

# Tests never reach a real log service: the default remote event-log host is a closed loopback port.
# The headers every test suite begins with are precompiled once per tree (tests/CMakeLists.txt).
common=(-DORLIX_LOG_HOST=http://127.0.0.1:9 -DORLIX_TEST_PRECOMPILED=ON)
# The normal build first: its waiting tests (the longest) then run beside the sanitized builds. The
# benchmarks are not built (no test runs them; bench/README.md builds them).
# Debug information is line tables only (-g1): what a failure's stack, a sanitizer's report and a
# debugger's backtrace need, in about 60 % of the compile time of full -g for an optimised test source.
normal_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The sanitized trees compile the SDK's sources in batches (ORLIX_UNITY_SDK): the same code in fewer,
# larger compilations, about half the processor time of their SDK objects. The normal tree compiles
# them one by one, as a game's build does, and is the one the check of the batches' names reads.
sanitized_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DORLIX_UNITY_SDK=ON)
run_suite normal "" "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${normal_flags[@]}" -DORLIX_BUILD_BENCH=OFF
# No two SDK sources define the same internal name: in a batch one could bind another's helper.
# The check first shows on made-up sources that it sees what it is for.
echo "=== the SDK's internal names, for the batches (at ${SECONDS} s)"
if ! bash scripts/check_unity_names.sh --self-test; then
  status=1; failures+=("unity names: the check's self-test failed (listed above)")
elif ! bash scripts/check_unity_names.sh "$out/normal"; then
  status=1; failures+=("unity names: an internal name is defined in more than one SDK source (listed above)")
fi
run_suite asan "" "${common[@]}" -DORLIX_SANITIZE=address -DORLIX_BUILD_BENCH=OFF "${sanitized_flags[@]}"
run_suite tsan "tsan" "${common[@]}" -DORLIX_SANITIZE=thread -DORLIX_BUILD_BENCH=OFF "${sanitized_flags[@]}"
# Every answer parser, the launcher-data parser, the popup store reader and the billing decryption
# under libFuzzer, a fixed number of runs from the committed seeds (scripts/fuzz.sh --long for more),
# one target per processor.
begin_stage "fuzz"
if ! ORLIX_BUILD_ROOT="$out" bash scripts/fuzz.sh --runs 1000 --jobs "$jobs"; then
  status=1; failures+=("fuzz: a target failed (see $out/fuzz/logs)")
fi
end_stage "fuzz"
begin_stage "waiting tests' end"
finish_waiting
end_stage "waiting tests' end"

echo "=== done after ${SECONDS} s; stage times:"
printf '  %s\n' "${stages[@]}"
if [ $status -ne 0 ]; then
  # The summary comes last so that it survives when only the end of the output is kept.
  if [ -s "$out/failed-excerpts.txt" ]; then
    echo "=== why (excerpts of the failed tests' output; whole in each build's Testing/Temporary/LastTest.log):"
    cat "$out/failed-excerpts.txt"
  fi
  echo "=== FAILED:"
  printf '  %s\n' "${failures[@]}"
fi
# The last line counts every test of the run, each build's, waiting or not, in the plain form a
# reader of the output's end takes up: "Tests: P passed, F failed".
echo "=== all builds: $((passed_total + failed_total)) tests"
echo "Tests: $passed_total passed, $failed_total failed"
exit $status
