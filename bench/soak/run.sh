#!/usr/bin/env bash
# Soak run of binlog-sync: a private primary and secondary, the service
# streaming between them under steady mixed load for SOAK_MINUTES, then the
# figures (apply lag, VmRSS and open fds per minute, digest check).
#
#   bench/soak/run.sh                    # 30 minutes
#   SOAK_MINUTES=2 bench/soak/run.sh     # quick check of the script
#
# Apply lag is the primary's clock at a probe row's insert (one a second) to
# the secondary's clock when the service applies it; the first minute also
# holds the 1200 seed rows streamed at start. Exit status 0 only when the
# digests match, every probe arrived and every row change was applied once.
#
# Settings (environment):
#   SOAK_MINUTES    length of the load, 1..240 (30)
#   SOAK_RATE       row changes per second on the primary (200)
#   SOAK_BINARY     service binary (built in build-soak when unset)
#   SOAK_DATA_DIR   server data folders and results (/work/soak-data)
#   SOAK_OUT        results folder (SOAK_DATA_DIR/results-<time>)
#
# Runs inside a network namespace of its own (needs root) so that its servers
# can use the service's built-in ports 3306/3307 next to other servers.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

if [[ -z "${SOAK_IN_NETNS-}" ]]; then
  exec unshare --net env SOAK_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

MINUTES="${SOAK_MINUTES:-30}"
RATE="${SOAK_RATE:-200}"
[[ "$MINUTES" =~ ^[0-9]+$ ]] && ((MINUTES >= 1 && MINUTES <= 240)) || { echo "SOAK_MINUTES must be 1..240" >&2; exit 2; }
[[ "$RATE" =~ ^[0-9]+$ ]] && ((RATE >= 1 && RATE <= 2000)) || { echo "SOAK_RATE must be 1..2000" >&2; exit 2; }
export BINLOG_SYNC_DATA_DIR="${SOAK_DATA_DIR:-/work/soak-data}"
OUT="${SOAK_OUT:-$BINLOG_SYNC_DATA_DIR/results-$(date +%Y%m%d-%H%M%S)}"
INSTANCES="$BINLOG_SYNC_DATA_DIR/instances"
INSTANCE="$ROOT/scripts/mariadb-instance.sh"

if [[ -z "${SOAK_BINARY-}" ]]; then
  cmake -S "$ROOT" -B "$ROOT/build-soak" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build-soak" -j8 --target binlog-sync >/dev/null
  SOAK_BINARY="$ROOT/build-soak/binlog-sync"
fi
[[ -x "$SOAK_BINARY" ]] || { echo "no service binary at $SOAK_BINARY" >&2; exit 2; }

SERVICE_PID=""
cleanup() {
  local rc=$?
  if [[ -n "$SERVICE_PID" ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -TERM "$SERVICE_PID"
    for _ in $(seq 1 200); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$SERVICE_PID" 2>/dev/null && kill -KILL "$SERVICE_PID"
  fi
  "$INSTANCE" destroy soak-primary || true
  "$INSTANCE" destroy soak-secondary || true
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$OUT/work"
# A fresh pair every run: the figures must not depend on earlier runs.
"$INSTANCE" destroy soak-primary
"$INSTANCE" destroy soak-secondary
MARIADB_EXTRA_ARGS="--binlog-row-metadata=FULL" "$INSTANCE" start soak-primary 3306 primary
"$INSTANCE" start soak-secondary 3307 secondary

python3 "$HERE/soak.py" setup --primary "$INSTANCES/soak-primary" --secondary "$INSTANCES/soak-secondary"

(
  cd "$OUT/work"
  BINLOG_SYNC_PRIMARY_PASSWORD="$(cat "$INSTANCES/soak-primary/root.password")" \
  BINLOG_SYNC_SECONDARY_PASSWORD="$(cat "$INSTANCES/soak-secondary/root.password")" \
    exec "$SOAK_BINARY" >"$OUT/service.log" 2>"$OUT/service.stderr" </dev/null
) &
SERVICE_PID=$!

for _ in $(seq 1 600); do
  grep -q 'Started streaming from' "$OUT/service.log" 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { echo "service ended at start, see $OUT/service.log" >&2; exit 1; }
  sleep 0.1
done
grep -q 'Started streaming from' "$OUT/service.log" || { echo "service did not start streaming" >&2; exit 1; }
echo "soak: service pid $SERVICE_PID streaming; $MINUTES min at $RATE rows/s; results in $OUT"

status=0
python3 "$HERE/soak.py" run --primary "$INSTANCES/soak-primary" --secondary "$INSTANCES/soak-secondary" \
  --pid "$SERVICE_PID" --minutes "$MINUTES" --rate "$RATE" --out "$OUT" --service-log "$OUT/service.log" \
  | tee "$OUT/summary.txt" || status=$?

kill -TERM "$SERVICE_PID"
exit_code=0
wait "$SERVICE_PID" || exit_code=$?
SERVICE_PID=""
echo "service exit status after SIGTERM: $exit_code" | tee -a "$OUT/summary.txt"
((exit_code == 0)) || status=1
# The per-row log is large and only needed when something went wrong.
((status == 0)) && gzip -f "$OUT/service.log"
exit "$status"
