#!/usr/bin/env bash
# The test command: installs what is missing, starts the test servers, builds with warnings as
# errors under ASan+UBSan and runs every test (unit and integration), then builds and runs the
# tests labelled `concurrent` under ThreadSanitizer, and stops everything it started.
#
#   scripts/test.sh            both passes (what CI runs)
#   scripts/test.sh --no-tsan  the ASan+UBSan pass only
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

# The main build: warnings as errors, AddressSanitizer and UndefinedBehaviorSanitizer on, every
# unit and integration test.
echo "== build ci (ASan+UBSan, -Werror)"
cmake --preset ci >/dev/null
cmake --build build/ci -j "$jobs"
echo "== test ci"
# Leak checks stay off: Debian's gRPC keeps process-wide allocations until exit.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/ci --output-on-failure -j "$jobs"

# ThreadSanitizer over the concurrent parts: only the test binaries labelled `concurrent`.
if [ "${1:-}" != --no-tsan ]; then
  echo "== build tsan (concurrent tests)"
  cmake --preset tsan >/dev/null
  mapfile -t targets < <(ctest --test-dir build/tsan -N -L concurrent | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build build/tsan -j "$jobs" --target "${targets[@]}"
    echo "== test tsan"
    TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
      ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent
  fi
fi
