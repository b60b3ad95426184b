#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole suite: an AddressSanitizer+UBSan build, a
# ThreadSanitizer build of the suites that cover our own concurrent parts, and a normal build last
# (its CTest summary ends the output). Exits non-zero when any build or test failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1
# The SDK honours the usual proxy settings; the tests' traffic stays on this machine.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

out=${ORLIX_BUILD_ROOT:-$root/build}
mkdir -p "$out"
jobs=$(nproc)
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

run_suite() { # name, ctest options, cmake options...
  local name=$1 ctest_opts=$2; shift 2
  local wrap=()
  if [ "$name" != normal ]; then wrap=("${norandom[@]}"); fi
  echo "=== $name build (at ${SECONDS} s)"
  if ! "${wrap[@]}" bash scripts/build.sh "$out/$name" "$@"; then
    echo "=== $name build FAILED"; status=1; failures+=("$name: the build failed"); return
  fi
  echo "=== $name tests (at ${SECONDS} s)"
  # shellcheck disable=SC2086
  if ! (cd "$out/$name" && "${wrap[@]}" ctest --output-on-failure --timeout 300 -j "$jobs" $ctest_opts); then
    status=1
    local failed="$out/$name/Testing/Temporary/LastTestsFailed.log"
    if [ -s "$failed" ]; then
      while IFS= read -r line; do
        failures+=("$name: $line")
        excerpt "$out/$name/Testing/Temporary/LastTest.log" "${line#*:}" >>"$out/failed-excerpts.txt"
      done <"$failed"
    else
      failures+=("$name: ctest failed")
    fi
  fi
}

# Tests never reach a real log service: the default remote event-log host is a closed loopback port.
common=(-DORLIX_LOG_HOST=http://127.0.0.1:9)
run_suite asan "" "${common[@]}" -DORLIX_SANITIZE=address -DORLIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_suite tsan "-L tsan" "${common[@]}" -DORLIX_SANITIZE=thread -DORLIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# Every answer parser, the launcher-data parser, the popup store reader and the billing decryption
# under libFuzzer, a fixed number of runs from the committed seeds (scripts/fuzz.sh --long for more).
echo "=== fuzz (at ${SECONDS} s)"
if ! ORLIX_BUILD_ROOT="$out" bash scripts/fuzz.sh --runs 1000; then
  status=1; failures+=("fuzz: a target failed (see $out/fuzz/logs)")
fi
run_suite normal "" "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== done after ${SECONDS} s"
if [ $status -ne 0 ]; then
  # The summary comes last so that it survives when only the end of the output is kept.
  if [ -s "$out/failed-excerpts.txt" ]; then
    echo "=== why (excerpts of the failed tests' output; whole in each build's Testing/Temporary/LastTest.log):"
    cat "$out/failed-excerpts.txt"
  fi
  echo "=== FAILED:"
  printf '  %s\n' "${failures[@]}"
fi
exit $status
