#!/usr/bin/env bash
# Runs the service locally on embedded defaults: installs what is missing, builds, starts a
# throwaway Redis and etcd on loopback, then the service on SQLite with configs/config.yaml.
# Ctrl-C stops the service and everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

preset=${SVC_PRESET:-release}
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "$(nproc)" --target driver

D=$(mktemp -d /tmp/kelvra-local.XXXXXX)
cleanup() { bash scripts/test-servers.sh stop "$D" || true; rm -rf "$D"; }
trap cleanup EXIT
bash scripts/test-servers.sh start "$D" redis etcd
# shellcheck disable=SC1091
source "$D/env"
echo "local run: Redis at $SVC_TEST_REDIS_ADDR, etcd at $SVC_TEST_ETCD_ENDPOINT, data in ./data"

# Configuration keys can be overridden by environment variables named by their key path.
env "App.Redis.Addrs=$SVC_TEST_REDIS_ADDR" "App.Etcd.Endpoints=$SVC_TEST_ETCD_ENDPOINT" \
  "build/$preset/cmd/driver/driver" -c configs/config.yaml "$@" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || true
wait $pid 2>/dev/null || true
