#!/usr/bin/env bash
# scripts/demo_ipv6_first.sh [--runs N] [--build DIR] [--out DIR]
#
# The sample game's sessions of scripts/demo.sh, run N times (default 20) on a machine whose hosts
# file names localhost for 127.0.0.1 and ::1, as a fresh Debian root's does: glibc then answers ::1
# first, and the simulated platform listens on 127.0.0.1 only, so every new connection is refused at
# its first address. The machine's own /etc/hosts is left alone: the runs happen in a private mount
# namespace with a hosts file of this run bound over /etc/hosts there (needs root).
#
# --build DIR  runs the programs of that build tree (its samples/ and sim/), without set-up or build;
#              by default the first run builds build/demo as scripts/demo.sh does.
# --out DIR    where each run's files go (default: build/demo-ipv6-first).
# Prints one line per run and the count of runs that passed; exits 0 only when every run passed, and
# 77 when it cannot run here (not root, no private mount namespace, or a resolver that does not
# answer ::1 first), which the test suite counts as skipped.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=20
build=
out=
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
case $runs in '' | *[!0-9]* | 0) echo "--runs takes a positive number" >&2; exit 2 ;; esac
out=${out:-${ORLIX_BUILD_ROOT:-$root/build}/demo-ipv6-first}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: a private mount namespace needs root"
  exit 77
fi
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped: unshare -m is refused here"
  exit 77
fi

# A fresh Debian 12 root's hosts file.
hosts=$out/hosts
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$hosts"

# Everything below runs inside the namespace. Nothing here may reach another host: no proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ORLIX_IPV6_HOSTS=$hosts ORLIX_IPV6_RUNS=$runs ORLIX_IPV6_BUILD=$build ORLIX_IPV6_OUT=$out ORLIX_IPV6_ROOT=$root
exec unshare -m --propagation private bash -c '
  set -uo pipefail
  mount --bind "$ORLIX_IPV6_HOSTS" /etc/hosts || { echo "skipped: cannot bind a hosts file over /etc/hosts"; exit 77; }
  first=$(getent ahosts localhost | head -1 | cut -d" " -f1)
  if [ "$first" != "::1" ]; then
    echo "skipped: the resolver answers $first first for localhost, not ::1"
    exit 77
  fi
  passed=0
  for i in $(seq "$ORLIX_IPV6_RUNS"); do
    log=$ORLIX_IPV6_OUT/run-$i.log
    if [ -n "$ORLIX_IPV6_BUILD" ]; then
      ORLIX_DEMO_BUILD=$ORLIX_IPV6_BUILD ORLIX_DEMO_RUN=$ORLIX_IPV6_OUT/run-$i bash "$ORLIX_IPV6_ROOT/scripts/demo.sh" >"$log" 2>&1
    else
      # The first run sets up and builds build/demo as scripts/demo.sh does; the others use that build.
      ORLIX_DEMO_RUN=$ORLIX_IPV6_OUT/run-$i bash "$ORLIX_IPV6_ROOT/scripts/demo.sh" >"$log" 2>&1
      ORLIX_IPV6_BUILD=${ORLIX_BUILD_ROOT:-$ORLIX_IPV6_ROOT/build}/demo
    fi
    status=$?
    summaries=$(grep "^=== session [12] " "$log" | sed "s/^=== //" | tr "\n" ";")
    if [ $status -eq 0 ]; then
      passed=$((passed + 1))
      echo "run $i: passed ($summaries)"
    else
      echo "run $i: FAILED ($summaries) - see $log and the SDK logs in $ORLIX_IPV6_OUT/run-$i"
      grep -h "ERROR" "$ORLIX_IPV6_OUT/run-$i"/log-*/OrlixPCSDK.log 2>/dev/null | head -3 | sed "s/^/    /"
    fi
  done
  echo "=== $passed of $ORLIX_IPV6_RUNS runs passed with localhost resolving to ::1 first"
  [ "$passed" -eq "$ORLIX_IPV6_RUNS" ]
'
