#!/usr/bin/env bash
# Compares the project's Redis client with redis-benchmark on a throwaway Redis server: the same
# number of operations (N) and the same concurrency (C callers), single GET/SET and pipelined
# batches of P. Prints both throughputs and ours/theirs; the goal for single commands is >= 0.8.
#
#   scripts/bench-redis.sh                 N=100000 C=50 P=16, release build in build/release
#   N=20000 C=10 BUILD_DIR=build/x scripts/bench-redis.sh
set -euo pipefail
cd "$(dirname "$0")/.."

N=${N:-100000}
C=${C:-50}
P=${P:-16}
BUILD_DIR=${BUILD_DIR:-build/release}
BENCH="$BUILD_DIR/bench/service/redis/redis_bench"

if [ ! -x "$BENCH" ] || [ "${REBUILD:-1}" = 1 ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$BUILD_DIR" -j "${JOBS:-2}" redis_bench >/dev/null
fi

D=$(mktemp -d /tmp/kelvra-bench-redis.XXXXXX)
cleanup() { bash scripts/test-servers.sh stop "$D" || true; rm -rf "$D"; }
trap cleanup EXIT
bash scripts/test-servers.sh start "$D" redis
# shellcheck disable=SC1091
source "$D/env"
PORT=${SVC_TEST_REDIS_ADDR##*:}

# "SET: 97087.38 requests per second, p50=..." -> "SET 97087.38"
theirs() {  # theirs EXTRA_ARGS...
  timeout 300 redis-benchmark -h 127.0.0.1 -p "$PORT" -t get,set -n "$N" -c "$C" -q "$@" |
    tr '\r' '\n' | awk -F'[: ]+' '/requests per second/ {print $1, $2}'
}
theirs >"$D/theirs-single"
theirs -P "$P" >"$D/theirs-pipelined"

SVC_BENCH_REDIS_ADDR="$SVC_TEST_REDIS_ADDR" SVC_BENCH_CLIENTS="$C" SVC_BENCH_REQUESTS="$N" \
  SVC_BENCH_PIPELINE="$P" timeout 300 "$BENCH" --benchmark_format=json >"$D/ours.json"

ours() {  # ours BENCHMARK_PREFIX -> items per second
  jq -r --arg p "$1" \
    '[.benchmarks[] | select(.name | startswith($p + "/")) | .items_per_second][0]' "$D/ours.json"
}
rate() { awk -v op="$1" '$1 == op {print $2}' "$2"; }

printf 'Redis throughput, N=%s operations, C=%s callers, pipeline P=%s (requests/s)\n' "$N" "$C" "$P"
printf '%-14s %16s %16s %8s\n' case redis-benchmark ours ratio
row() {  # row LABEL THEIRS OURS
  awk -v l="$1" -v t="$2" -v o="$3" 'BEGIN { printf "%-14s %16.0f %16.0f %8.2f\n", l, t, o, (t > 0 ? o / t : 0) }'
}
row "SET" "$(rate SET "$D/theirs-single")" "$(ours BM_Set)"
row "GET" "$(rate GET "$D/theirs-single")" "$(ours BM_Get)"
row "SET -P $P" "$(rate SET "$D/theirs-pipelined")" "$(ours BM_SetPipelined)"
row "GET -P $P" "$(rate GET "$D/theirs-pipelined")" "$(ours BM_GetPipelined)"
