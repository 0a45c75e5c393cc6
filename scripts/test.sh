#!/usr/bin/env bash
# Fresh machine to a full test run: install, build, start the local pair, run
# every test; then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (BINLOG_SYNC_SKIP_SANITIZERS=1 leaves that out).
# Arguments are passed to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/local-pair.sh" start
eval "$("$ROOT/scripts/local-pair.sh" env)"

(cd "${BUILD_DIR:-$ROOT/build}" && ctest --output-on-failure --timeout 1800 "$@")

if [[ "${BINLOG_SYNC_SKIP_SANITIZERS:-0}" != 1 ]]; then
  SANITIZE_DIR="$ROOT/build-sanitize"
  BUILD_DIR="$SANITIZE_DIR" BUILD_TYPE=RelWithDebInfo CMAKE_EXTRA_ARGS="-DBINLOG_SYNC_SANITIZE=ON -DBINLOG_SYNC_BENCH=OFF" \
    "$ROOT/scripts/setup.sh"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
  (cd "$SANITIZE_DIR" && ctest --output-on-failure --timeout 1800 "$@")
fi
