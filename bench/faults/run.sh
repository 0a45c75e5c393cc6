#!/usr/bin/env bash
# Fault loops for binlog-sync: a mixed workload on the primary while the
# service is killed, the secondary or the primary goes away, the binlog
# rotates, or one huge transaction passes; each loop ends by comparing every
# velmora table of both sides by a digest of its sorted rows.
#
#   bench/faults/run.sh [--quick] [--binary PATH] [--loops 1,2,3,4,5,6,7] [--data-dir DIR]
#
# Runs everything (two servers, the service, the clients) inside a private
# network namespace, so 127.0.0.1:3306/3307 are its own. Needs root.
# --quick: loop 1 with 10 kills on a small workload, and loop 5 (for CTest).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
QUICK=0
BIN="${BINLOG_SYNC_BINARY:-$ROOT/build-faults/binlog-sync}"
LOOPS=""
DATA=""
ARGS=("$@")
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --binary) BIN="$2"; shift ;;
    --loops) LOOPS="$2"; shift ;;
    --data-dir) DATA="$2"; shift ;;
    *) echo "usage: $0 [--quick] [--binary PATH] [--loops 1,2,...] [--data-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
[[ -x "$BIN" ]] || { echo "faults: no binary at $BIN (build the binlog-sync target or pass --binary)" >&2; exit 2; }
BIN="$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")"

if [[ -z "${FAULTS_IN_NAMESPACE-}" ]]; then
  # The namespace ends with its last process: nothing to tear down outside.
  exec unshare --net bash -c 'ip link set lo up && FAULTS_IN_NAMESPACE=1 exec "$0" "$@"' "$0" "${ARGS[@]}"
fi

if [[ -z "$LOOPS" ]]; then
  if [[ $QUICK == 1 ]]; then LOOPS="1,5"; else LOOPS="1,2,3,4,5,6,7"; fi
fi
TEMP_DATA=0
if [[ -z "$DATA" ]]; then
  if [[ $QUICK == 1 ]]; then DATA="$(mktemp -d /tmp/faults.XXXXXX)"; TEMP_DATA=1; else DATA=/work/faults-data; fi
fi
mkdir -p "$DATA"
DATA="$(cd "$DATA" && pwd)"
export BINLOG_SYNC_DATA_DIR="$DATA"
INSTANCE="$ROOT/scripts/mariadb-instance.sh"
P=fault-primary
S=fault-secondary
RUN="$DATA/run"  # service working folder, logs, row dumps
rm -rf "$RUN"
mkdir -p "$RUN/work"
PRIMARY_ARGS="--binlog-row-metadata=FULL"

SVC_PID=""
WL_PID=""
FAILED=0
declare -a SUMMARY=()

log() { printf '%s %s\n' "$(date +%T)" "$*"; }

cleanup() {
  set +e
  [[ -n "$WL_PID" ]] && { touch "$RUN/workload.stop"; kill "$WL_PID" 2>/dev/null; wait "$WL_PID" 2>/dev/null; }
  [[ -n "$SVC_PID" ]] && { kill -9 "$SVC_PID" 2>/dev/null; wait "$SVC_PID" 2>/dev/null; }
  "$INSTANCE" destroy "$P" >/dev/null 2>&1
  "$INSTANCE" destroy "$S" >/dev/null 2>&1
  if [[ $TEMP_DATA == 1 ]]; then rm -rf "$DATA"; fi
}
trap cleanup EXIT

# ---- servers and SQL ---------------------------------------------------------

sql_on() { # NAME ARGS...: the mariadb client on the instance's socket
  local name="$1"; shift
  MYSQL_PWD="$(cat "$DATA/instances/$name/root.password")" \
    mariadb --no-defaults --socket="$DATA/instances/$name/mariadbd.sock" -uroot -N -B "$@"
}
psql() { sql_on "$P" -e "$1"; }
ssql() { sql_on "$S" -e "$1"; }
start_primary() { MARIADB_EXTRA_ARGS="$PRIMARY_ARGS" "$INSTANCE" start "$P" 3306 primary >/dev/null; }
start_secondary() { "$INSTANCE" start "$S" 3307 secondary >/dev/null; }

SCHEMA="CREATE TABLE velmora.accounts (id INT PRIMARY KEY, name VARCHAR(40) CHARACTER SET utf8mb4,
    balance DECIMAL(12,2), seen DATETIME(3) NULL, note TEXT);
  CREATE TABLE velmora.orders (id BIGINT PRIMARY KEY, account_id INT, qty INT UNSIGNED,
    status ENUM('new','paid','sent'), tag VARBINARY(16));
  CREATE TABLE velmora.kv (k VARCHAR(32) PRIMARY KEY, v VARCHAR(64), n BIGINT);
  CREATE TABLE velmora.frozen (id INT PRIMARY KEY, v INT);
  CREATE TABLE velmora.nokey (a INT, b VARCHAR(16));
  CREATE TABLE velmora.big (id BIGINT PRIMARY KEY, v VARCHAR(40), n INT);
  CREATE TABLE velmora.marker (id INT PRIMARY KEY, at VARCHAR(40));
  CREATE TABLE velmora.canary (id INT PRIMARY KEY, at DATETIME(3));
  CREATE TABLE velmora.wide (id INT PRIMARY KEY, pad VARCHAR(3000))"

# Same empty tables on both sides and a fresh binlog. With "position", the
# secondary gets a saved position at the binlog's start (streaming, no copy).
reset_pair() {
  local with_position="$1" big_rows="${2-0}"
  rm -f "$RUN/work"/transfer_progress_*.json
  local side
  for side in "$P" "$S"; do
    sql_on "$side" -e "DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora; $SCHEMA"
  done
  if [[ "$big_rows" -gt 0 ]]; then
    psql "INSERT INTO velmora.big SELECT seq, CONCAT('row ', seq), seq % 97 FROM velmora.seq_1_to_$big_rows"
  fi
  psql "RESET MASTER"
  if [[ "$with_position" == position ]]; then
    local file pos
    read -r file pos _ < <(psql "SHOW MASTER STATUS")
    ssql "CREATE TABLE velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT,
            updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);
          INSERT INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, '$file', $pos)"
  fi
}

# ---- the service ---------------------------------------------------------------

SVC_RUNS=0
SVC_LOG=""
svc_start() {
  SVC_RUNS=$((SVC_RUNS + 1))
  SVC_LOG="$RUN/$LOOP_NAME.service.$SVC_RUNS.log"
  (
    cd "$RUN/work"
    BINLOG_SYNC_PRIMARY_PASSWORD="$(cat "$DATA/instances/$P/root.password")" \
      BINLOG_SYNC_SECONDARY_PASSWORD="$(cat "$DATA/instances/$S/root.password")" exec "$BIN"
  ) >"$SVC_LOG" 2>&1 &
  SVC_PID=$!
}

# Rows the current run has applied: a "[SUCCESS]" line per row, or the rows of
# the "[APPLIED] T transactions, R rows" lines of BINLOG_SYNC_APPLY=transaction.
applied_rows() {
  grep -o '\[SUCCESS\]\|\[APPLIED\] [0-9]* transactions, [0-9]* rows' "$SVC_LOG" 2>/dev/null |
    awk '/SUCCESS/ { n++ } /APPLIED/ { n += $4 } END { print n + 0 }'
}

# Waits for a log line of the current run containing TEXT; 1 on timeout, 2 if
# the process ended.
svc_wait_line() {
  local text="$1" timeout="$2" end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    grep -qF -- "$text" "$SVC_LOG" 2>/dev/null && return 0
    kill -0 "$SVC_PID" 2>/dev/null || { grep -qF -- "$text" "$SVC_LOG" && return 0; return 2; }
    sleep 0.05
  done
  return 1
}

CRASHES=0
# SIGKILL; a process that was already gone is a crash of the service.
svc_kill() {
  if ! kill -0 "$SVC_PID" 2>/dev/null; then
    CRASHES=$((CRASHES + 1))
    log "service ended by itself before the kill, see $SVC_LOG"
  fi
  kill -9 "$SVC_PID" 2>/dev/null || true
  wait "$SVC_PID" 2>/dev/null || true
  SVC_PID=""
}

# SIGTERM and a clean exit within 20 s, else a hang.
svc_stop() {
  local end=$((SECONDS + 20)) status=0
  if ! kill -0 "$SVC_PID" 2>/dev/null; then CRASHES=$((CRASHES + 1)); log "service ended by itself, see $SVC_LOG"; fi
  kill -TERM "$SVC_PID" 2>/dev/null || true
  while kill -0 "$SVC_PID" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  if kill -0 "$SVC_PID" 2>/dev/null; then
    log "service did not stop within 20 s of SIGTERM (hang), killing it"
    HANGS=$((HANGS + 1))
    kill -9 "$SVC_PID"
  fi
  wait "$SVC_PID" || status=$?
  [[ $status == 0 ]] || log "service exit status $status"
  SVC_PID=""
}

svc_start_streaming() {
  svc_start
  local rc=0
  svc_wait_line "Started streaming from" 120 || rc=$?
  if [[ $rc != 0 ]]; then log "service did not start streaming (rc $rc), see $SVC_LOG"; return 1; fi
}

# ---- workload -----------------------------------------------------------------

# Runs workload.py batches one after another against the primary until
# workload_stop; each batch has keys of its own. A batch cut off by a primary
# restart is followed by the next one.
workload_start() {
  local ops="$1"; shift
  local first=("$@") later=() a
  # The ALTER runs in the first batch only: the altered table gets no writes after it.
  for a in "$@"; do [[ "$a" == --alter ]] || later+=("$a"); done
  rm -f "$RUN/workload.stop"
  touch "$RUN/$LOOP_NAME.workload.issued"
  (
    batch=0
    while [[ ! -f "$RUN/workload.stop" ]]; do
      batch=$((batch + 1))
      if ((batch == 1)); then args=("${first[@]}"); else args=("${later[@]}"); fi
      python3 "$HERE/workload.py" --seed "$((RANDOM_SEED + batch))" --ops "$ops" --pace-ms 2 \
        --key-base "$((batch * 1000000))" "${args[@]}" 2>>"$RUN/$LOOP_NAME.workload.issued" |
        sql_on "$P" --force >/dev/null 2>>"$RUN/$LOOP_NAME.workload.errors" || sleep 0.3
    done
  ) &
  WL_PID=$!
}

workload_stop() {
  touch "$RUN/workload.stop"
  wait "$WL_PID" 2>/dev/null || true
  WL_PID=""
}

# "I inserted, U updated, D deleted rows" summed over the loop's batches.
workload_issued() {
  awk '/^issued:/ {i += $2; u += $4; d += $6} END {printf "%d inserted, %d updated, %d deleted", i, u, d}' \
    "$RUN/$LOOP_NAME.workload.issued"
}

# ---- comparison ---------------------------------------------------------------

# Waits until the secondary's saved position is the primary's binlog end.
wait_caught_up() {
  local timeout="$1" end=$((SECONDS + $1)) pf pp sf sp
  while ((SECONDS < end)); do
    read -r pf pp _ < <(psql "SHOW MASTER STATUS")
    read -r sf sp < <(ssql "SELECT log_file, log_pos FROM velmora.binlog_position WHERE id = 1" 2>/dev/null || true)
    [[ "$pf" == "${sf-}" && "$pp" == "${sp-}" ]] && return 0
    sleep 0.5
  done
  log "secondary not caught up after ${timeout}s: primary at $pf:$pp, secondary saved ${sf-none}:${sp-none}"
  return 1
}

# Sorted rows of one table, one line per row: hex of every column, N for NULL.
dump_rows() {
  local name="$1" table="$2" cols
  cols="$(sql_on "$name" -e "SELECT GROUP_CONCAT(CONCAT('IFNULL(HEX(\`', COLUMN_NAME, '\`), ''N'')')
            ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS
            WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = '$table'")"
  if [[ -z "$cols" || "$cols" == NULL ]]; then echo "<missing table>"; return; fi
  sql_on "$name" -q -e "SELECT CONCAT_WS('|', $cols) FROM velmora.\`$table\`" | LC_ALL=C sort
}

has_first_column_key() {
  local n
  n="$(psql "SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE k JOIN information_schema.COLUMNS c
        ON c.TABLE_SCHEMA = k.TABLE_SCHEMA AND c.TABLE_NAME = k.TABLE_NAME AND c.COLUMN_NAME = k.COLUMN_NAME
        WHERE k.TABLE_SCHEMA = 'velmora' AND k.TABLE_NAME = '$1' AND k.CONSTRAINT_NAME = 'PRIMARY'
        AND c.ORDINAL_POSITION = 1")"
  [[ "$n" == 1 ]]
}

# Compares every velmora table of the primary with the secondary's; prints
# one line per table and sets KEYED_DIFFS / UNKEYED_DIFFS.
compare_tables() {
  KEYED_DIFFS=0
  UNKEYED_DIFFS=0
  local t a b
  for t in $(psql "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora'
                   AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME"); do
    a="$RUN/rows.primary"; b="$RUN/rows.secondary"
    dump_rows "$P" "$t" >"$a"
    dump_rows "$S" "$t" >"$b"
    local na nb da db keyed=0
    na=$(wc -l <"$a"); nb=$(wc -l <"$b")
    da=$(md5sum <"$a" | cut -c1-12); db=$(md5sum <"$b" | cut -c1-12)
    has_first_column_key "$t" && keyed=1
    local kind="key"; [[ $keyed == 1 ]] || kind="no key"
    if [[ "$da" == "$db" ]]; then
      printf '    %-10s (%s) equal: %d rows, digest %s\n' "$t" "$kind" "$na" "$da"
      continue
    fi
    local only_p only_s
    only_p=$(LC_ALL=C comm -23 "$a" "$b" | wc -l); only_s=$(LC_ALL=C comm -13 "$a" "$b" | wc -l)
    if [[ $keyed == 1 ]]; then
      KEYED_DIFFS=$((KEYED_DIFFS + 1))
      # By key: lost (only on the primary), extra (only on the secondary), stale (both, other values).
      local counts
      counts=$(awk -F'|' 'NR == FNR {p[$1] = $0; next} {s[$1] = $0}
        END {for (k in p) { if (!(k in s)) lost++; else if (s[k] != p[k]) stale++ }
             for (k in s) if (!(k in p)) extra++
             printf "%d lost, %d extra, %d stale", lost, extra, stale}' "$a" "$b")
      printf '    %-10s (%s) DIFFERS: primary %d rows (%s), secondary %d rows (%s); %s\n' \
        "$t" "$kind" "$na" "$da" "$nb" "$db" "$counts"
    else
      UNKEYED_DIFFS=$((UNKEYED_DIFFS + 1))
      printf '    %-10s (%s) differs: primary %d rows, secondary %d rows; %d rows only on the primary, %d only on the secondary\n' \
        "$t" "$kind" "$na" "$nb" "$only_p" "$only_s"
    fi
  done
}

# Waits for the secondary, then compares; retries the comparison a few times
# while keyed tables still differ (the last events may still be applying).
settle_and_compare() {
  local timeout="$1"
  # A last commit: the saved position only moves at commits.
  psql "INSERT INTO velmora.marker VALUES (2, 'settle') ON DUPLICATE KEY UPDATE at = CONCAT('settle ', NOW(6))"
  CAUGHT_UP=1
  wait_caught_up "$timeout" || CAUGHT_UP=0
  local tries=0
  while :; do
    compare_tables >"$RUN/compare.out"
    tries=$((tries + 1))
    [[ $KEYED_DIFFS == 0 || $tries -ge 3 ]] && break
    sleep 2
  done
  cat "$RUN/compare.out"
}

service_log_counts() {
  local f=("$RUN/$LOOP_NAME".service.*.log)
  local e c r d s
  e=$(cat "${f[@]}" | grep -c '"\[ERROR\]' || true)
  c=$(cat "${f[@]}" | grep -c '\[CONNECTION ERROR\]' || true)
  d=$(cat "${f[@]}" | grep -c 'failed after retries' || true)
  r=$(cat "${f[@]}" | grep -c '\[RECONNECT\] Successfully' || true)
  s=$(cat "${f[@]}" | grep -c '\[SKIPPED\]' || true)
  echo "service log: $e [ERROR] lines, $d row statements failed after retries, $c connection errors, $r secondary reconnects, $s [SKIPPED] lines"
}

# ---- loops ------------------------------------------------------------------

HANGS=0
loop_begin() {
  LOOP_NAME="$1"
  LOOP_START=$SECONDS
  CRASHES=0
  HANGS=0
  SVC_RUNS=0
  echo
  echo "=== loop $1: $2"
}

# Verdict: keyed tables equal, caught up, no crash, no hang. EXPECT_LOSS
# marks a run past the design's limit: differences are reported, not failed.
loop_end() {
  local what="$1" expect_loss="${2-0}" verdict
  echo "  done: $what"
  echo "  $(service_log_counts)"
  if [[ $CRASHES -gt 0 || $HANGS -gt 0 ]]; then
    verdict="FAIL (crashes $CRASHES, hangs $HANGS)"
  elif [[ $expect_loss == 1 ]]; then
    verdict="DOCUMENTED (past the design's limit: $KEYED_DIFFS keyed tables differ)"
  elif [[ $KEYED_DIFFS -gt 0 || $CAUGHT_UP == 0 ]]; then
    verdict="FAIL ($KEYED_DIFFS keyed tables differ, caught up: $CAUGHT_UP)"
  else
    verdict="PASS"
  fi
  [[ $verdict == FAIL* ]] && FAILED=1
  local took=$((SECONDS - LOOP_START))
  echo "  loop $LOOP_NAME: $verdict in ${took}s"
  SUMMARY+=("loop $LOOP_NAME: $verdict in ${took}s")
}

rand_ms() { echo $((($1) + RANDOM % (($2) - ($1) + 1))); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

loop_streaming_kills() {
  local kills ops lo hi
  if [[ $QUICK == 1 ]]; then kills=10; ops=300; lo=300; hi=1200; else kills=20; ops=1500; lo=300; hi=3000; fi
  loop_begin 1 "SIGKILL at random moments while streaming ($kills kills)"
  reset_pair position
  svc_start_streaming
  workload_start "$ops" --late --alter
  local i
  for ((i = 1; i <= kills; i++)); do
    sleep_ms "$(rand_ms $lo $hi)"
    svc_kill
    svc_start_streaming || break
  done
  workload_stop
  settle_and_compare 180
  svc_stop
  loop_end "$kills kills, $SVC_RUNS service starts; workload $(workload_issued)"
}

loop_transfer_kills() {
  local rows=200000 copy_kills=10 stream_kills=5
  loop_begin 2 "SIGKILL during an initial transfer of $rows rows ($copy_kills kills), then while streaming ($stream_kills)"
  reset_pair none "$rows"
  # No DDL while the copy runs: the copy creates no tables on the secondary.
  workload_start 1000 --big "$rows"
  svc_start
  local in_copy=0 streaming=0 i
  while ((in_copy < copy_kills)); do
    # Somewhere after the copy's first chunk; restarts resume from the checkpoint.
    svc_wait_line "Inserted" 120 || true
    sleep_ms "$(rand_ms 1000 9000)"
    grep -qF "Initial transfer completed successfully" "$SVC_LOG" && break
    svc_kill
    in_copy=$((in_copy + 1))
    svc_start
  done
  local copy_start=$SECONDS
  svc_wait_line "Initial transfer completed successfully" 900 || log "copy did not complete, see $SVC_LOG"
  svc_wait_line "Started streaming from" 60 || log "no streaming after the copy, see $SVC_LOG"
  log "copy completed $((SECONDS - copy_start))s after the last kill"
  workload_stop
  workload_start 1000 --big "$rows" --late --alter
  for ((i = 1; i <= stream_kills; i++)); do
    sleep_ms "$(rand_ms 300 2500)"
    svc_kill
    streaming=$((streaming + 1))
    svc_start_streaming || break
  done
  local progress_left="no"
  [[ -e "$RUN/work/transfer_progress_mariadb-primary.json" ]] && progress_left="yes"
  workload_stop
  settle_and_compare 300
  svc_stop
  loop_end "$in_copy kills inside the copy, $streaming while streaming, $SVC_RUNS service starts; checkpoint file left: $progress_left; workload $(workload_issued)"
}

# Stops the secondary for SECONDS, restarts it; prints the measured outage.
secondary_outage() {
  local t0 t1
  t0=$(date +%s.%N)
  "$INSTANCE" stop "$S"
  sleep "$1"
  start_secondary
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}'
}

loop_secondary_outages() {
  loop_begin 3 "secondary stopped for 5 s and for 30 s while streaming"
  reset_pair position
  svc_start_streaming
  workload_start 1000 --late --alter
  sleep 3
  local o5 o30
  o5=$(secondary_outage 5)
  log "secondary was away ${o5}s"
  sleep 5
  o30=$(secondary_outage 30)
  log "secondary was away ${o30}s"
  sleep 5
  workload_stop
  settle_and_compare 240
  svc_stop
  loop_end "outages of ${o5}s and ${o30}s; workload $(workload_issued)"
  [[ $QUICK == 1 ]] && return
  local outage
  for outage in ${FAULTS_LONG_OUTAGES:-75}; do secondary_outage_past_limit "$outage"; done
}

# Past the limit: a statement's 4 tries, each failure followed by 5 reconnect
# attempts (pauses 1..5 s), end about 61 s after its first failure, and its
# last try starts about 46 s after it. Only canary rows are written during
# the outage, one a second, so the loss shows as lost canary keys.
secondary_outage_past_limit() {
  local seconds="$1"
  loop_begin "3-${seconds}s" "secondary stopped for $seconds s while streaming (one canary row a second)"
  svc_start_streaming
  workload_start 1000 --late
  sleep 3
  workload_stop
  wait_caught_up 120 || true
  rm -f "$RUN/canary.stop"
  (
    i=0
    while [[ ! -f "$RUN/canary.stop" ]]; do
      i=$((i + 1))
      psql "INSERT INTO velmora.canary VALUES ($((seconds * 1000 + i)), NOW(3))" || true
      sleep 1
    done
    echo "$i" >"$RUN/canary.count"
  ) &
  local canary_pid=$! away
  sleep 0.5
  away=$(secondary_outage "$seconds")
  log "secondary was away ${away}s"
  sleep 5
  touch "$RUN/canary.stop"
  wait "$canary_pid"
  settle_and_compare 240
  svc_stop
  local dropped
  dropped=$(cat "$RUN/$LOOP_NAME".service.*.log | grep -c 'failed after retries' || true)
  loop_end "outage of ${away}s, $(cat "$RUN/canary.count") canary rows, $dropped dropped after retries" 1
}

loop_primary_restarts() {
  loop_begin 4 "primary restarted twice while streaming"
  reset_pair position
  svc_start_streaming
  workload_start 1000 --late --alter
  local i t0 t1 outages=""
  for i in 1 2; do
    sleep 4
    t0=$(date +%s.%N)
    "$INSTANCE" stop "$P"
    sleep 2
    start_primary
    t1=$(date +%s.%N)
    outages+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1fs ", b - a}')"
  done
  sleep 4
  workload_stop
  settle_and_compare 180
  local reconnects
  reconnects=$(grep -c 'binlog reconnected' "$RUN"/4.service.*.log || true)
  svc_stop
  loop_end "2 primary restarts (away ${outages% }), $reconnects binlog reconnects; workload $(workload_issued)"
}

loop_rotation() {
  local flushes ops
  if [[ $QUICK == 1 ]]; then flushes=10; ops=300; else flushes=30; ops=1000; fi
  loop_begin 5 "FLUSH BINARY LOGS under load ($flushes times)"
  reset_pair position
  svc_start_streaming
  workload_start "$ops" --late --alter
  local i
  for ((i = 1; i <= flushes; i++)); do
    sleep_ms "$(rand_ms 100 800)"
    psql "FLUSH BINARY LOGS"
  done
  sleep 1
  workload_stop
  settle_and_compare 180
  local rotations files
  rotations=$(grep -c '"\[mariadb-primary\] Rotated to' "$SVC_LOG" || true)
  files=$(psql "SHOW BINARY LOGS" | wc -l)
  svc_stop
  loop_end "$flushes flushes, $files binlog files, $rotations rotations logged; workload $(workload_issued)"
}

loop_huge_transaction() {
  loop_begin 6 "transactions of 100,000 rows (an insert, then an update killed midway)"
  reset_pair position
  svc_start_streaming
  workload_start 500 --late --alter
  sleep 3
  workload_stop
  local t0=$SECONDS
  psql "BEGIN; INSERT INTO velmora.big SELECT seq, CONCAT('t ', seq), seq % 13 FROM velmora.seq_1_to_100000; COMMIT"
  settle_and_compare 600 >"$RUN/6.first"
  local insert_took=$((SECONDS - t0))
  echo "  after the insert:"
  cat "$RUN/6.first"
  workload_start 500 --late
  sleep 2
  workload_stop
  local base end=$((SECONDS + 300)) applied=0
  base=$(applied_rows)
  psql "BEGIN; UPDATE velmora.big SET n = n + 1000, v = CONCAT(v, '!'); COMMIT"
  # Kill once about a fifth of the update's rows are applied.
  while ((SECONDS < end)); do
    applied=$(($(applied_rows) - base))
    ((applied >= 20000)) && break
    sleep 0.2
  done
  svc_kill
  svc_start_streaming
  echo "  after the update:"
  settle_and_compare 600
  svc_stop
  loop_end "100,000-row insert applied in ${insert_took}s; 100,000-row update killed after $applied rows applied and resumed; workload $(workload_issued)"
}

# The binlog client reconnects where its reader stopped, which may lie inside
# a statement of many rows events (the reader runs ahead of the applier). A
# stop before that statement's end must still save a position the next start
# can resume from.
loop_primary_restart_inside_a_statement() {
  loop_begin 7 "primary restarted while the reader is inside a statement of many rows events, then a service restart"
  reset_pair position
  svc_start_streaming
  workload_start 300 --late --alter
  sleep 2
  workload_stop
  local base applied=0 end=$((SECONDS + 120))
  base=$(applied_rows)
  # About 4 rows per rows event: far more events than the reader queues ahead.
  psql "INSERT INTO velmora.wide SELECT seq, REPEAT(CHAR(65 + seq % 26), 2000) FROM velmora.seq_1_to_40000"
  while ((SECONDS < end)); do
    applied=$(($(applied_rows) - base))
    ((applied >= 2000)) && break
    sleep 0.1
  done
  "$INSTANCE" stop "$P"
  start_primary
  svc_wait_line "binlog reconnected" 60 || log "no binlog reconnect, see $SVC_LOG"
  # Until the applier has passed the rotate that the reconnect delivers.
  end=$((SECONDS + 120))
  while (($(grep -c 'Rotated to mysql-bin.000001' "$SVC_LOG" || true) < 2)) && ((SECONDS < end)); do sleep 0.05; done
  applied=$(($(applied_rows) - base))
  log "stopping the service after $applied of the statement's 40000 rows"
  svc_stop
  svc_start_streaming || true
  settle_and_compare 300
  local service_errors
  service_errors=$(grep -c 'Service error' "$SVC_LOG" || true)
  ((service_errors == 0)) || { log "after the restart: $(grep -o 'Service error[^"]*' "$SVC_LOG" | head -1)"; CRASHES=$((CRASHES + 1)); }
  svc_stop
  loop_end "primary restarted after $applied rows of a 40,000-row statement, service stopped and started again"
}

# ---- main -----------------------------------------------------------------

RANDOM_SEED=${FAULTS_SEED:-$$}
RANDOM=$RANDOM_SEED
log "fault loops $LOOPS; apply mode ${BINLOG_SYNC_APPLY:-row}; binary $BIN; data $DATA; seed $RANDOM_SEED"
"$INSTANCE" destroy "$P" >/dev/null 2>&1 || true
"$INSTANCE" destroy "$S" >/dev/null 2>&1 || true
start_primary
start_secondary
IFS=, read -r -a selected <<<"$LOOPS"
for l in "${selected[@]}"; do
  case "$l" in
    1) loop_streaming_kills ;;
    2) loop_transfer_kills ;;
    3) loop_secondary_outages ;;
    4) loop_primary_restarts ;;
    5) loop_rotation ;;
    6) loop_huge_transaction ;;
    7) loop_primary_restart_inside_a_statement ;;
    *) echo "unknown loop $l" >&2; exit 2 ;;
  esac
done
echo
echo "=== summary"
printf '  %s\n' "${SUMMARY[@]}"
if [[ $FAILED == 1 ]]; then
  echo "FAIL"
  [[ $TEMP_DATA == 1 ]] && echo "(logs were in $RUN; run with --data-dir to keep them)"
  exit 1
fi
echo "PASS"
