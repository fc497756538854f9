#!/usr/bin/env bash
# Storage benchmarks on throwaway PostgreSQL and MariaDB servers (and SQLite in a temporary
# folder), all measured in one run:
#  (a) Storage::Save of instruct rows per second against a raw prepared INSERT of the same row
#      through the SQL layer (goal: ratio >= 0.8 on each database);
#  (b) a list query (filter, sort, limit 100, withCount) over ROWS rows: the share of the whole
#      call spent in our translation and decoding, timed on their own (goal: < 10 %).
#
#   scripts/bench-storage.sh                 ROWS=100000, release build in build/release
#   ROWS=20000 BUILD_DIR=build/x scripts/bench-storage.sh
set -euo pipefail
cd "$(dirname "$0")/.."

ROWS=${ROWS:-100000}
BUILD_DIR=${BUILD_DIR:-build/release}
BENCH="$BUILD_DIR/bench/service/storage/storage_bench"

if [ ! -x "$BENCH" ] || [ "${REBUILD:-1}" = 1 ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$BUILD_DIR" -j "${JOBS:-2}" storage_bench >/dev/null
fi

D=$(mktemp -d /tmp/kelvra-bench-storage.XXXXXX)
cleanup() { bash scripts/test-servers.sh stop "$D" || true; rm -rf "$D"; }
trap cleanup EXIT
bash scripts/test-servers.sh start "$D" postgres mariadb >"$D/servers.log" 2>&1
# shellcheck disable=SC1091
source "$D/env"

SVC_BENCH_ROWS="$ROWS" timeout 1200 "$BENCH" --benchmark_format=json \
  --benchmark_min_time="${MIN_TIME:-1}" >"$D/out.json" 2>"$D/bench.log"

# value BENCHMARK FIELD -> the field of the named benchmark (a "/real_time" suffix allowed)
value() { jq -r --arg n "$1" --arg f "$2" '[.benchmarks[] | select(.name == $n or (.name | startswith($n + "/"))) | .[$f]][0]' "$D/out.json"; }

printf 'Save against a raw prepared INSERT (rows/s, same run)\n'
printf '%-10s %12s %12s %8s\n' database Save raw ratio
for db in sqlite3 postgres mysql; do
  ours=$(value "BM_Save/$db" items_per_second)
  raw=$(value "BM_RawInsert/$db" items_per_second)
  [ "$ours" = null ] && continue
  awk -v d="$db" -v o="$ours" -v r="$raw" 'BEGIN { printf "%-10s %12.0f %12.0f %8.2f\n", d, o, r, (r > 0 ? o / r : 0) }'
done

printf '\nList query over %s rows: translation and decoding as a share of the whole call (us)\n' "$ROWS"
printf '%-10s %12s %12s %12s %8s\n' database list translate decode share
for db in sqlite3 postgres mysql; do
  list=$(value "BM_List/$db" real_time)
  [ "$list" = null ] && continue
  tr=$(value "BM_Translate/$db" real_time)
  de=$(value "BM_Decode/$db" real_time)
  awk -v d="$db" -v l="$list" -v t="$tr" -v c="$de" 'BEGIN { printf "%-10s %12.1f %12.2f %12.2f %7.2f%%\n", d, l, t, c, (l > 0 ? 100 * (t + c) / l : 0) }'
done
