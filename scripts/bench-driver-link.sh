#!/usr/bin/env bash
# Driver link benchmarks.
#  (a) Round trips per second on one stream with 1 and 64 requests outstanding, through the
#      blocking Driver::GrpcRun and through GrpcRunAsync, each as a ratio against a bare gRPC
#      callback ping-pong on the same stream kind with the same message sizes (goal >= 0.7); the
#      median of RTT_ROUNDS interleaved rounds.
#  (b) N simulated driver services (driver_sim) with all six streams open against one server
#      process: the server's VmRSS growth per driver service, as a ratio against a bare gRPC
#      server holding the same streams over the same connections (goal <= 1.25), and the health
#      checks per second the service answers while all are connected.
#
#   scripts/bench-driver-link.sh                      N=2000, release build in build/release
#   N=200 RTT_SECONDS=2 BUILD_DIR=build/x scripts/bench-driver-link.sh
set -euo pipefail
cd "$(dirname "$0")/.."

N=${N:-2000}
RTT_SECONDS=${RTT_SECONDS:-5}
RTT_ROUNDS=${RTT_ROUNDS:-3}
HEALTH_SECONDS=${HEALTH_SECONDS:-10}
BUILD_DIR=${BUILD_DIR:-build/release}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" -j "${JOBS:-2}" driver_link_rtt_bench driver_link_bench_server driver_sim >/dev/null
RTT="$BUILD_DIR/bench/driver/driver_link_rtt_bench"
SERVER="$BUILD_DIR/bench/driver/driver_link_bench_server"
SIM="$BUILD_DIR/tools/driver_sim/driver_sim"

# Each side holds one socket per driver service.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((N + 512)) ]; then
  echo "open-file limit $(ulimit -n) is too low for N=$N" >&2
  exit 1
fi

D=$(mktemp -d /tmp/kelvra-bench-driver.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

wait_for_file() {  # wait_for_file PATH SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for $1" >&2
  return 1
}

echo "== (a) round trips on one stream (${RTT_SECONDS}s per measurement)"
"$RTT" "$RTT_SECONDS" "$RTT_ROUNDS"

# measure MODE: prints "<kib grown> <health line>" for one server mode.
measure() {
  local mode=$1 port server sim rss0 rss1
  rm -f "$D/port" "$D/ready" "$D/sim.out"
  "$SERVER" --mode "$mode" --port-file "$D/port" &
  server=$!
  PIDS+=("$server")
  wait_for_file "$D/port" 10
  port=$(cat "$D/port")
  sleep 1
  rss0=$(rss_kib "$server")
  local health=0
  [ "$mode" = provider ] && health=$HEALTH_SECONDS
  "$SIM" --target "127.0.0.1:$port" --project bench --driver modbus --service "bench-$mode" \
    --drivers "$N" --ready-file "$D/ready" --settle-seconds 3 --health-seconds "$health" \
    --hold-seconds $((health > 0 ? 1 : 5)) --open-timeout 120 >"$D/sim.out" 2>&1 &
  sim=$!
  PIDS+=("$sim")
  wait_for_file "$D/ready" 180
  sleep 2
  rss1=$(rss_kib "$server")
  wait "$sim" || { echo "driver_sim ($mode) failed:" >&2; cat "$D/sim.out" >&2; }
  kill "$server"
  wait "$server" 2>/dev/null || true
  echo "$mode: $(grep '^streams' "$D/sim.out")" >&2
  grep '^health' "$D/sim.out" >&2 || true
  echo $((rss1 - rss0))
}

echo "== (b) $N driver services x 6 streams, one connection each"
bare_kib=$(measure bare)
link_kib=$(measure provider)
awk -v n="$N" -v b="$bare_kib" -v l="$link_kib" 'BEGIN {
  printf "server memory per driver service: bare %.1f KiB, driver link %.1f KiB, ratio %.2f\n",
         b / n, l / n, l / b
}'
