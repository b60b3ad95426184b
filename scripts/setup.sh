#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
set -euo pipefail

packages=(cmake g++ ninja-build pkgconf libcpprest-dev libcurl4-openssl-dev libcrypto++-dev rapidjson-dev libspdlog-dev
          libtbb-dev uuid-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
          openssl tmux locales clang lld libfuzzer-14-dev libclang-rt-14-dev jq python3)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
