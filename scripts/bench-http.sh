#!/usr/bin/env bash
# Compares the project's HTTP server (router, worker pool and the host's middleware chain) with a
# bare Boost.Beast server answering the same small GET, both on loopback under wrk with the same
# thread counts. Prints both request rates and ours/bare; the goal is >= 0.6.
#
#   scripts/bench-http.sh                     wrk -t2 -c32 -d10s, 2 I/O threads, 2 workers
#   DURATION=5s CONNECTIONS=64 IO_THREADS=2 WORKERS=4 scripts/bench-http.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
WRK_THREADS=${WRK_THREADS:-2}
IO_THREADS=${IO_THREADS:-2}
WORKERS=${WORKERS:-2}
BUILD_DIR=build/release
SERVER="$BUILD_DIR/bench/service/http/http_bench_server"
URL_PATH=/driver/bench/ping

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake --preset release >/dev/null
fi
if ! build_log=$(ninja -C "$BUILD_DIR" -j "${JOBS:-2}" http_bench_server 2>&1); then
  echo "$build_log" >&2
  exit 1
fi

D=$(mktemp -d /tmp/kelvra-bench-http.XXXXXX)
PID=""
stop_server() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID"
    wait "$PID" 2>/dev/null || true
  fi
  PID=""
}
cleanup() { stop_server; rm -rf "$D"; }
trap cleanup EXIT

# run MODE -> requests/s of wrk against that server
run() {
  local mode=$1 out="$D/$1.out" port=""
  "$SERVER" --mode "$mode" --io-threads "$IO_THREADS" --workers "$WORKERS" >"$out" 2>&1 &
  PID=$!
  for _ in $(seq 1 100); do
    port=$(awk '/^listening on/ {print $3}' "$out")
    [ -n "$port" ] && break
    kill -0 "$PID" 2>/dev/null || { cat "$out" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$port" ] || { echo "bench-http: $mode server did not start" >&2; exit 1; }
  # A short warm-up, then the measured run.
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d1s "http://127.0.0.1:$port$URL_PATH" >/dev/null
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$port$URL_PATH" \
    >"$D/$mode.wrk"
  stop_server
  if grep -q "Non-2xx" "$D/$mode.wrk"; then
    echo "bench-http: $mode server answered errors:" >&2
    cat "$D/$mode.wrk" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$D/$mode.wrk"
}

bare=$(run beast)
ours=$(run router)
printf 'HTTP GET %s, wrk -t%s -c%s -d%s, %s I/O threads, %s workers (requests/s)\n' \
  "$URL_PATH" "$WRK_THREADS" "$CONNECTIONS" "$DURATION" "$IO_THREADS" "$WORKERS"
awk -v b="$bare" -v o="$ours" 'BEGIN {
  printf "%-28s %12.0f\n", "bare Beast", b
  printf "%-28s %12.0f\n", "server + middleware chain", o
  printf "%-28s %12.2f  (goal >= 0.60)\n", "ratio", (b > 0 ? o / b : 0)
}'
