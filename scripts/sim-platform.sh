#!/usr/bin/env bash
# scripts/sim-platform.sh [--build <tree>] [--dir <folder>] [--no-build]
#
# Runs the simulated platform for a game of your own until Ctrl-C (or SIGTERM): HTTPS on 127.0.0.1
# with a certificate authority made for the run, the log service (also for the remote events a game
# sends before it has the server configuration: ORLIX_LOG_HOST), and the sample game's world (the
# game "orlix-sample", its player 1001, stats, achievements, a leaderboard, a popup and a shop).
# Prints the settings a game's shell needs and writes them to <folder>/game-env.sh, to be sourced
# there; the file goes when the platform stops. Nothing leaves 127.0.0.1.
#
#   --build <tree>  the build tree (default build/demo, the one scripts/demo.sh builds); set up,
#                   configured and built when it does not exist yet, else brought up to date
#   --dir <folder>  the run's certificates, settings and the server's output (default <tree>-platform)
#   --no-build      use the tree's programs as they are (the demo and the tests, which built them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${ORLIX_BUILD_ROOT:-$root/build}/demo
dir=
build=1
usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --build) tree=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
tree=$(mkdir -p "$tree" && cd "$tree" && pwd)
dir=${dir:-$tree-platform}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
server_program=$tree/sim/platform/orlix_sim_platform_server

if [ "$build" = 1 ]; then
  if [ ! -f "$tree/build.ninja" ]; then
    bash "$root/scripts/setup.sh"
    echo "=== configuring $tree (the first build takes several minutes)"
    cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_BUILD_BENCH=OFF \
      -DORLIX_BUILD_TESTS=OFF -DORLIX_LOG_HOST=http://127.0.0.1:9 >"$tree.configure.log" 2>&1 \
      || { cat "$tree.configure.log"; exit 1; }
  fi
  echo "=== building the platform, the SDK and the sample games in $tree"
  cmake --build "$tree" --target orlix_sim_platform_server OrlixPCSDK orlix_minimal_game orlix_sample_game \
    >"$tree.platform-build.log" 2>&1 || { tail -50 "$tree.platform-build.log"; exit 1; }
fi
[ -x "$server_program" ] || { echo "no $server_program: build the tree first (or leave out --no-build)" >&2; exit 1; }

settings=$dir/game-env.sh
output=$dir/platform.out
rm -f "$settings" "$output"
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
    echo "=== simulated platform $(grep '^stopped' "$output" || echo 'stopped')"
  fi
  rm -f "$settings"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# A CA for this run and a server certificate for localhost and 127.0.0.1; the game trusts the CA
# through SSL_CERT_FILE, with certificate checks as strict as ever.
pki=$dir/pki
rm -rf "$pki"
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj "/O=Orlix sim/CN=Orlix sim CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/O=Orlix sim/CN=localhost" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 7 \
  -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null

# Made-up billing settings (yours when set), the same for the platform, which encrypts purchase
# status and inventory, and for the game's SDK, which decrypts them.
export ORLIX_BILLING_KEY_PREFIX=${ORLIX_BILLING_KEY_PREFIX:-demo-billing-prefix}
export ORLIX_BILLING_IV=${ORLIX_BILLING_IV:-demo-billing-iv1}

"$server_program" --cert "$pki/server.pem" --key "$pki/server.key" >"$output" &
server=$!
for _ in $(seq 100); do grep -q '^ready' "$output" && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
grep -q '^ready' "$output" || { echo "the simulated platform did not start:" >&2; cat "$output" >&2; exit 1; }
api_host=$(sed -n 's/^api_host=//p' "$output")

# Written whole under another name first: whoever waits for the file never reads half of it.
cat >"$settings.tmp" <<EOF
# The simulated platform at https://$api_host, from scripts/sim-platform.sh; valid while it runs.
# The game's OrlixPCConfig.env: the platform's host and port.
export ORLIX_SIM_ENV=$api_host
# The run's CA, the only one the game then trusts.
export SSL_CERT_FILE=$pki/ca.pem
# The platform's log service for the remote events sent before the server configuration names it
# (those of OrlixPC_Init), instead of the log host the library was built with.
export ORLIX_LOG_HOST=https://$api_host
export ORLIX_BILLING_KEY_PREFIX=$ORLIX_BILLING_KEY_PREFIX ORLIX_BILLING_IV=$ORLIX_BILLING_IV
# A proxy of yours is not used for the platform.
export no_proxy=localhost,127.0.0.1
# Launcher data, as the platform's launcher hands it to the game: player 1001 signed in.
export OrlixLauncherData=FromEnvironment game_no=7 game_id=orlix-sample \\
  access_token=sim-access-token-0123456789abcdef refresh_token=sim-refresh-token-0123456789abcdef \\
  expire_in=3600 ref_session_id=sim-ref-session uuid=sim-device-uuid service_protocol=orlix ref_source_type=launcher
EOF

# Printed before the file takes its name: whoever waits for the file finds these lines already there.
echo "=== simulated platform at https://$api_host (server output: $output)"
echo "=== in the game's shell:  source $settings"
sed -n '/^export/,$p' "$settings.tmp"
echo "=== the sample world (game \"orlix-sample\", shop key \"sample-shop-key\", ...) is described in README.md"
echo "=== Ctrl-C stops it"
mv "$settings.tmp" "$settings"
status=0
wait "$server" || status=$?
server=
echo "=== the simulated platform ended by itself (status $status):" >&2
cat "$output" >&2
exit 1
