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
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
trap stop_server EXIT

# A CA for this run and a server certificate for localhost and 127.0.0.1; the session trusts the CA
# through SSL_CERT_FILE, with certificate checks as strict as ever.
pki=$run/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Orlix demo/CN=Orlix demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/O=Orlix demo/CN=localhost" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null

# Made-up billing settings, the same for the platform (which encrypts) and the SDK (which decrypts).
export ORLIX_BILLING_KEY_PREFIX=demo-billing-prefix
export ORLIX_BILLING_IV=demo-billing-iv1

# The simulated platform runs for the length of the sessions and is stopped whatever happens.
ports=$run/platform.out
"$out/sim/platform/orlix_sim_platform_server" --cert "$pki/server.pem" --key "$pki/server.key" >"$ports" &
server=$!
for _ in $(seq 100); do grep -q '^ready' "$ports" && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
grep -q '^ready' "$ports" || { echo "the simulated platform did not start"; cat "$ports"; exit 1; }
api_host=$(sed -n 's/^api_host=//p' "$ports")
echo "=== simulated platform at https://$api_host (test CA $pki/ca.pem)"

# The game's process: the test CA, and the user's folders in the scratch folder.
export SSL_CERT_FILE=$pki/ca.pem
# The SDK honours the usual proxy settings, as a player's machine needs; this run stays on 127.0.0.1.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export HOME=$run/home XDG_DATA_HOME=$run/home/data XDG_CONFIG_HOME=$run/home/config
mkdir -p "$HOME" "$run/log-env" "$run/log-launcher"
game=$out/samples/orlix_sample_game
status=0

echo
echo "=== session 1: launcher data in the environment"
set +e
env OrlixLauncherData=FromEnvironment game_no=7 game_id=orlix-sample \
  access_token=demo-env-access-token-0123456789abcdef refresh_token=demo-env-refresh-token-0123456789abcdef \
  expire_in=3600 ref_session_id=demo-ref-session uuid=demo-device-uuid service_protocol=orlix \
  ref_source_type=launcher \
  "$game" --env "$api_host" --log-dir "$run/log-env" | tee "$run/session-env.txt"
first=${PIPESTATUS[0]}
echo
echo "=== session 2: the launcher library (stand-in), no launcher data"
"$game" --env "$api_host" --log-dir "$run/log-launcher" --launcher | tee "$run/session-launcher.txt"
second=${PIPESTATUS[0]}
set -e

stop_server
echo
echo "=== simulated platform: $(sed -n 's/^stopped //p' "$ports")"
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
