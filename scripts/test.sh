#!/usr/bin/env bash
# Fresh machine to a full test run: install, build, start the local pair, run every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/local-pair.sh" start
eval "$("$ROOT/scripts/local-pair.sh" env)"
cd "${BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure --timeout 1800 "$@"
