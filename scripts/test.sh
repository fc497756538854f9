#!/usr/bin/env bash
# The test command: installs what is missing, starts the test servers, builds and runs every
# test (unit and integration) in the warnings-as-errors build, then the unit and integration
# tests under ASan+UBSan and the concurrency tests under TSan, and stops everything it started.
#
#   scripts/test.sh            everything
#   SVC_TEST_SANITIZERS=0 scripts/test.sh   only the main build
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

D=$(mktemp -d /tmp/kelvra-test.XXXXXX)
cleanup() { bash scripts/test-servers.sh stop "$D" || true; rm -rf "$D"; }
trap cleanup EXIT
bash scripts/test-servers.sh start "$D"
# shellcheck disable=SC1091
source "$D/env"

# Compiles are cached by content, not by folder, so a fresh clone reuses an earlier build's work.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
jobs=$(nproc)
run_preset() {  # run_preset PRESET [ctest args...]
  local preset=$1
  shift
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  echo "== test $preset"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@"
}

run_preset ci
if [ "${SVC_TEST_SANITIZERS:-1}" != 0 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_preset asan
  TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" run_preset tsan -L concurrent
fi
