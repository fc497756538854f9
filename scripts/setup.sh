#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need. A no-op when all
# are present; run as root (or with sudo available) on Debian 12.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang-format git
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc libabsl-dev
  libboost-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev
  libspdlog-dev libfmt-dev libpq-dev libmariadb-dev libsqlite3-dev libhiredis-dev uuid-dev
  libgmp-dev libcli11-dev zlib1g-dev libgoogle-perftools-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # servers the tests and the local run start (never as system services)
  redis-server redis-tools etcd-server etcd-client postgresql mariadb-server wrk
  # script tooling
  curl ca-certificates procps iproute2 util-linux
  # Swagger UI assets (npm comes with it or from Debian's npm package, see the end)
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Package scripts must not start servers as system services; the project starts its own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Swagger UI files at the versions pinned in third_party/swagger-ui/package-lock.json; the build
# embeds them into the service. Install scripts stay off: the files are used as published.
SWAGGER_UI="$(cd "$(dirname "$0")/.." && pwd)/third_party/swagger-ui"
if [ ! -d "$SWAGGER_UI/node_modules/swagger-ui-dist" ]; then
  if ! command -v npm >/dev/null; then
    # Debian's nodejs comes without npm (a NodeSource nodejs carries its own and conflicts with it).
    $SUDO apt-get install -y -qq --no-install-recommends npm
  fi
  # Without the registry the service still builds; its UI paths then say the assets are missing.
  npm ci --prefix "$SWAGGER_UI" --ignore-scripts --no-audit --no-fund ||
    echo "setup: warning: Swagger UI assets not installed (npm ci failed)" >&2
fi
