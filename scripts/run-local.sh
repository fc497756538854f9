#!/usr/bin/env bash
# Runs the service locally on embedded defaults: installs what is missing, builds, starts a
# throwaway Redis and etcd on loopback, the platform simulator with the example factory, the
# service on SQLite with configs/config.yaml (HTTP on 18080, gRPC on 19090), and a simulated
# Modbus driver connected to it (project "local", service "modbus-local-1", behaviour in
# tools/driver_sim/fixtures/local.json).
# Ctrl-C stops the service and everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

preset=${SVC_PRESET:-release}
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "$(nproc)" --target driver platform_sim driver_sim

D=$(mktemp -d /tmp/kelvra-local.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash scripts/test-servers.sh stop "$D" || true
  rm -rf "$D"
}
trap cleanup EXIT
# In a session of their own, so a Ctrl-C on the terminal reaches only the service and the
# simulators: etcd must outlive the service, which deregisters from it on the way out.
setsid --wait bash scripts/test-servers.sh start "$D" redis etcd
# shellcheck disable=SC1091
source "$D/env"
echo "local run: Redis at $SVC_TEST_REDIS_ADDR, etcd at $SVC_TEST_ETCD_ENDPOINT, data in ./data"

"build/$preset/tools/platform_sim/platform_sim" --fixture tools/platform_sim/fixtures/factory.json \
  --etcd "$SVC_TEST_ETCD_ENDPOINT" --host 127.0.0.1 >"$D/platform_sim.log" 2>&1 &
pids+=($!)

# Configuration keys can be overridden by environment variables named by their key path.
env "App.Redis.Addrs=$SVC_TEST_REDIS_ADDR" "App.Etcd.Endpoints=$SVC_TEST_ETCD_ENDPOINT" \
  "App.API.AK=local-ak" "App.API.SK=local-sk" \
  "build/$preset/cmd/driver/driver" -c configs/config.yaml "$@" &
service=$!
pids+=($service)

for _ in $(seq 100); do
  curl -fsS http://127.0.0.1:18080/driver/debug/build >/dev/null 2>&1 && break
  sleep 0.2
done

# The simulated driver opens every stream but the start stream, which needs the driver instance
# records that this build does not keep yet. It stays until this script ends.
"build/$preset/tools/driver_sim/driver_sim" --target 127.0.0.1:19090 --project local \
  --driver modbus --name Modbus --service modbus-local-1 \
  --streams schema,run,writeTag,batchRun,debug --script tools/driver_sim/fixtures/local.json \
  --ready-file "$D/driver_sim.ready" --hold-seconds 0 --open-timeout 30 \
  >"$D/driver_sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$D/driver_sim.ready" ] && break
  sleep 0.2
done

echo
echo "service build info: $(curl -fsS http://127.0.0.1:18080/driver/debug/build || echo unavailable)"
echo "connected drivers:  $(curl -fsS -H 'x-request-project: local' \
  http://127.0.0.1:18080/driver/driver/list || echo unavailable)"
echo "Swagger UI:         http://127.0.0.1:18080/driver/swagger/index.html"
echo "Ctrl-C stops everything."
trap 'exit 0' INT TERM
wait "$service" || true
