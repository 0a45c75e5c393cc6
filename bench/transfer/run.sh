#!/usr/bin/env bash
# Runs the bulk copy bench in a private network namespace (root needed),
# installing mydumper for the baseline if it is missing. The service itself
# never uses it.
#   bench/transfer/run.sh [rows] [skip-row]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if ! command -v mydumper >/dev/null || ! command -v myloader >/dev/null; then
  apt-get install -y -q mydumper >/dev/null
fi
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j4 --target bulk_bench >/dev/null
exec unshare --net bash -c 'ip link set lo up; exec "$0" "$@"' "$root/build/bench/transfer/bulk_bench" "$@"
