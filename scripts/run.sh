#!/usr/bin/env bash
# Fresh machine to a running service: install, build, start the local pair, run in the foreground.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/local-pair.sh" start
eval "$("$ROOT/scripts/local-pair.sh" env)"
cd "$ROOT"
exec "$ROOT/build/binlog-sync"
