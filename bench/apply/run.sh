#!/usr/bin/env bash
# How fast a backlog on the primary reaches a secondary: a native MariaDB
# replica (serial and with 4 parallel workers) against binlog-sync (row mode
# and grouped apply), each from the same binlog position on a secondary with
# the same settings, timed from the applier's start until the secondary's
# applied position is the primary's binlog end.
#
#   bench/apply/run.sh [--modes LIST] [--cases LIST] [--flush LIST] [--rounds N]
#                      [--load-seconds S] [--max-apply-seconds S] [--long] [--binary PATH] [--data-dir DIR]
#
#   --modes   native-serial,native-parallel,row,transaction (all; also a,b,c,d);
#             also file-load (e), case 3 only: the backlog's rows, already in a
#             local file, taken by the secondary in one LOAD DATA LOCAL of one
#             transaction on one session: the secondary's own time for them
#   --cases   1: 20,000 single-row INSERT transactions
#             2: 2,000 transactions of 10 rows
#             3: one transaction of 100,000 rows
#             4: sysbench oltp_write_only (4 tables x 10,000 rows, 8 threads,
#                unlimited rate) for --load-seconds with the applier running;
#                the figure is the lag when the load stops
#             5: the same sysbench load for --load-seconds written while every
#                applier is stopped, then applied as a backlog like 1-3: how
#                fast each applier goes whatever the primary's own speed
#             6: one INSERT of --delete-rows rows, then one DELETE of them all
#                (by key in the binlog), each applied as a backlog; the figure
#                is the DELETE, printed also against its INSERT
#             (1,2,3,4)
#   --flush   innodb_flush_log_at_trx_commit of the secondaries, e.g. 1,2 (1)
#   --rounds  rounds per mode and case; medians are printed (1)
#   --load-seconds  length of the case 4 and 5 loads (30)
#   --max-apply-seconds  a run still applying after S seconds (case 4: S seconds
#             after the load) is stopped there and its rate taken from what it
#             applied by then; its time to the end is estimated from that rate
#             and marked "~". 0: every run to its end (20)
#   --delete-rows N  rows of case 6 (2000000)
#   --long    also the service's resident memory over 1,000,000 applied rows
#             (binlog-sync modes only; --long-rows N for another count, in hundreds)
#
# Every run also prints CPU time per applied row: the service's (utime+stime)
# and the secondary mysqld's over the run; binlog-sync's peak memory (VmHWM)
# in cases 1-3 and its start-up time from its "Loaded position" to its
# "Started streaming from" line. Ratios are against the serial
# native replica and against row mode of the same run.
#
# Runs its three servers (primary 3306, binlog-sync's secondary 3307, the
# native replica 3570) and the service inside a private network namespace,
# so that the service's built-in ports are the bench's own. Needs root.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
MODES="native-serial,native-parallel,row,transaction"
CASES="1,2,3,4"
FLUSHES="1"
ROUNDS=1
LOAD_SECONDS=30
MAX_APPLY=20
# A run that makes no progress at all fails after this long.
HARD_LIMIT=3600
LONG=0
LONG_ROWS=1000000
DELETE_ROWS=2000000
BIN=""
DATA=""
ARGS=("$@")
usage() { sed -n '8,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --modes) MODES="$2"; shift ;;
    --cases) CASES="$2"; shift ;;
    --flush) FLUSHES="$2"; shift ;;
    --rounds) ROUNDS="$2"; shift ;;
    --load-seconds) LOAD_SECONDS="$2"; shift ;;
    --max-apply-seconds) MAX_APPLY="$2"; shift ;;
    --long) LONG=1 ;;
    --long-rows) LONG_ROWS="$2"; shift ;;
    --delete-rows) DELETE_ROWS="$2"; shift ;;
    --binary) BIN="$2"; shift ;;
    --data-dir) DATA="$2"; shift ;;
    *) usage ;;
  esac
  shift
done

expand_modes() {
  local m out=()
  IFS=, read -r -a list <<<"$1"
  for m in "${list[@]}"; do
    case "$m" in
      a|native-serial) out+=(native-serial) ;;
      b|native-parallel) out+=(native-parallel) ;;
      c|row) out+=(row) ;;
      d|transaction) out+=(transaction) ;;
      e|file-load) out+=(file-load) ;;
      *) echo "apply bench: unknown mode $m" >&2; exit 2 ;;
    esac
  done
  echo "${out[*]}"
}
read -r -a MODE_LIST <<<"$(expand_modes "$MODES")"
IFS=, read -r -a CASE_LIST <<<"$CASES"
IFS=, read -r -a FLUSH_LIST <<<"$FLUSHES"
for c in "${CASE_LIST[@]}"; do [[ "$c" =~ ^[1-6]$ ]] || { echo "apply bench: cases are 1..6" >&2; exit 2; }; done
[[ "$DELETE_ROWS" =~ ^[1-9][0-9]*$ ]] || { echo "apply bench: --delete-rows must be a positive number" >&2; exit 2; }
for f in "${FLUSH_LIST[@]}"; do [[ "$f" =~ ^[012]$ ]] || { echo "apply bench: --flush takes 0, 1, 2" >&2; exit 2; }; done
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || { echo "apply bench: --rounds must be a positive number" >&2; exit 2; }
[[ "$LOAD_SECONDS" =~ ^[1-9][0-9]*$ ]] || { echo "apply bench: --load-seconds must be a positive number" >&2; exit 2; }
[[ "$LONG_ROWS" =~ ^[1-9][0-9]*00$ ]] || { echo "apply bench: --long-rows must be a multiple of 100" >&2; exit 2; }
[[ "$MAX_APPLY" =~ ^[0-9]+$ ]] || { echo "apply bench: --max-apply-seconds must be a number" >&2; exit 2; }

if [[ -z "${APPLY_BENCH_IN_NETNS-}" ]]; then
  # Outside the namespace: the network is still there for apt and the build.
  if [[ " ${CASE_LIST[*]} " =~ \ [45]\  ]] && ! command -v sysbench >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q sysbench >/dev/null
  fi
  if [[ -z "$BIN" ]]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$ROOT/build" -j8 --target binlog-sync >/dev/null
  fi
  exec unshare --net env APPLY_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "${ARGS[@]}"
fi

BIN="${BIN:-$ROOT/build/binlog-sync}"
[[ -x "$BIN" ]] || { echo "apply bench: no service binary at $BIN" >&2; exit 2; }
BIN="$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")"
TEMP_DATA=0
if [[ -z "$DATA" ]]; then DATA="$(mktemp -d /tmp/apply-bench.XXXXXX)"; TEMP_DATA=1; fi
mkdir -p "$DATA"
DATA="$(cd "$DATA" && pwd)"
export BINLOG_SYNC_DATA_DIR="$DATA"
INSTANCE="$ROOT/scripts/mariadb-instance.sh"
P=apply-primary
S=apply-secondary
R=apply-replica
REPLICA_PORT=3570
RUN="$DATA/run"
rm -rf "$RUN"
mkdir -p "$RUN/work"
RESULTS="$RUN/results.tsv"
: >"$RESULTS"
HZ="$(getconf CLK_TCK)"
# Both secondaries get exactly these; the replica adds only its server id,
# its relay log and no replication at start, none of which touch applying.
COMMON_ARGS="--innodb-buffer-pool-size=512M --innodb-log-file-size=512M"
SECONDARY_ARGS="$COMMON_ARGS"

SVC_PID=""
cleanup() {
  set +e
  [[ -n "$SVC_PID" ]] && { kill -9 "$SVC_PID" 2>/dev/null; wait "$SVC_PID" 2>/dev/null; }
  poll_close
  "$INSTANCE" destroy "$R" >/dev/null 2>&1
  "$INSTANCE" destroy "$S" >/dev/null 2>&1
  "$INSTANCE" destroy "$P" >/dev/null 2>&1
  if [[ $TEMP_DATA == 1 ]]; then rm -rf "$DATA"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }
die() { log "apply bench: $*"; exit 1; }

# ---- servers and SQL -----------------------------------------------------------

password_of() { cat "$DATA/instances/$1/root.password"; }
sql_on() { # NAME ARGS...: the mariadb client on the instance's socket
  local name="$1"; shift
  MYSQL_PWD="$(password_of "$name")" \
    mariadb --no-defaults --socket="$DATA/instances/$name/mariadbd.sock" -uroot -N -B "$@"
}
psql() { sql_on "$P" -e "$1"; }
mysqld_pid() { cat "$DATA/instances/$1/mariadbd.pid"; }

# utime + stime of a process, in clock ticks.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }

master_end() { psql "SHOW MASTER STATUS" | awk '{print $1, $2}'; }

# Applied position FILE POS is at or past END_FILE END_POS (files by number).
reached() {
  local file="$1" pos="$2" end_file="$3" end_pos="$4"
  [[ -n "$file" && "$file" != NULL ]] || return 1
  local n="${file##*.}" en="${end_file##*.}"
  ((10#$n > 10#$en || (10#$n == 10#$en && pos >= end_pos)))
}

# ---- the native replica -----------------------------------------------------------

native_reset() { # FILE POS THREADS
  local quoted
  quoted="$(password_of "$P")"; quoted="${quoted//\\/\\\\}"; quoted="${quoted//\'/\\\'}"
  sql_on "$R" --force -e "STOP SLAVE" 2>/dev/null || true
  # On standard input: the password stays off every command line.
  sql_on "$R" <<SQL
RESET SLAVE ALL;
SET GLOBAL gtid_slave_pos = '';
SET GLOBAL slave_parallel_threads = $3;
SET GLOBAL slave_parallel_mode = 'optimistic';
CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = 3306, MASTER_USER = 'root',
  MASTER_PASSWORD = '$quoted', MASTER_LOG_FILE = '$1', MASTER_LOG_POS = $2, MASTER_USE_GTID = no;
SQL
  [[ -n "$NATIVE_COLUMNS" ]] || NATIVE_COLUMNS="$(sql_on "$R" --column-names -e "SHOW SLAVE STATUS" | head -1)"
}
NATIVE_COLUMNS=""

native_threads() { [[ "$1" == native-parallel ]] && echo 4 || echo 0; }

# "FILE POS" the replica has executed up to; fails when its SQL thread stopped.
native_position() {
  local line
  line="$(poll "SHOW SLAVE STATUS")" || return 1
  awk -F'\t' -v names="$NATIVE_COLUMNS" '
    BEGIN {n = split(names, h, "\t"); for (i = 1; i <= n; i++) col[h[i]] = i}
    {
      if ($col["Slave_SQL_Running"] == "No") { print "replica SQL thread stopped: " $col["Last_SQL_Error"] > "/dev/stderr"; exit 1 }
      print $col["Relay_Master_Log_File"], $col["Exec_Master_Log_Pos"]
    }' <<<"$line"
}

# ---- polling over one connection --------------------------------------------
# The applied position is read every 20 ms; a connection per read would cost
# the secondary more CPU than the rows of a slow applier.

POLL_PID=""
poll_open() { # NAME
  coproc POLLER { sql_on "$1" -n --force 2>>"$RUN/poll.errors"; }
  POLL_PID=$POLLER_PID
  # Plain descriptors: coprocess ones are not passed to subshells.
  exec {POLL_OUT}>&"${POLLER[1]}" {POLL_IN}<&"${POLLER[0]}"
  eval "exec ${POLLER[1]}>&- ${POLLER[0]}<&-"
}
poll() { # SQL: its one result row
  local line
  printf '%s;\n' "$1" >&"$POLL_OUT"
  IFS= read -r -t 30 line <&"$POLL_IN" || { log "no answer to: $1"; return 1; }
  printf '%s\n' "$line"
}
poll_close() {
  [[ -n "$POLL_PID" ]] || return 0
  exec {POLL_OUT}>&- {POLL_IN}<&-
  wait "$POLL_PID" 2>/dev/null || true
  POLL_PID=""
}

# ---- the service -------------------------------------------------------------

SVC_LOG="$RUN/service.log"
svc_start() { # MODE
  local apply=()
  [[ "$1" == transaction ]] && apply=(BINLOG_SYNC_APPLY=transaction)
  (
    cd "$RUN/work"
    BINLOG_SYNC_PRIMARY_PASSWORD="$(password_of "$P")" BINLOG_SYNC_SECONDARY_PASSWORD="$(password_of "$S")" \
      exec env "${apply[@]}" "$BIN"
  ) >"$SVC_LOG" 2>&1 </dev/null &
  SVC_PID=$!
}

svc_stop() {
  [[ -n "$SVC_PID" ]] || return 0
  kill -TERM "$SVC_PID" 2>/dev/null || true
  local end=$((SECONDS + 20))
  while kill -0 "$SVC_PID" 2>/dev/null && ((SECONDS < end)); do sleep 0.05; done
  kill -9 "$SVC_PID" 2>/dev/null || true
  wait "$SVC_PID" 2>/dev/null || true
  SVC_PID=""
}

svc_wait_line() { # TEXT TIMEOUT
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    grep -qF -- "$1" "$SVC_LOG" 2>/dev/null && return 0
    kill -0 "$SVC_PID" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

svc_position() {
  kill -0 "$SVC_PID" 2>/dev/null || { log "service ended, see $SVC_LOG"; return 1; }
  poll "SELECT IFNULL((SELECT CONCAT(log_file, ' ', log_pos) FROM velmora.binlog_position WHERE id = 1), 'none 0')"
}

# The first start copies the (empty) velmora and saves a position; later
# runs overwrite that position with where their backlog begins.
svc_initial_copy() {
  svc_start row
  svc_wait_line "Started streaming from" 120 || die "the service did not finish its initial copy, see $SVC_LOG"
  svc_stop
}

# ---- appliers ----------------------------------------------------------------

is_native() { [[ "$1" == native-* ]]; }
is_service() { [[ "$1" == row || "$1" == transaction ]]; }
target_of() { if is_native "$1"; then echo "$R"; else echo "$S"; fi; }

# Puts the mode's applier at FILE POS, stopped.
applier_prepare() { # MODE FILE POS
  if is_native "$1"; then
    native_reset "$2" "$3" "$(native_threads "$1")"
  else
    # A GTID state left from the last round would stand for a later position:
    # the service would refuse the binlog from here as going back in history.
    sql_on "$S" -e "UPDATE velmora.binlog_position SET log_file = '$2', log_pos = $3, gtid_state = NULL WHERE id = 1"
  fi
}

applier_start() {
  poll_open "$(target_of "$1")"
  if is_native "$1"; then sql_on "$R" -e "START SLAVE"; else svc_start "$1"; fi
}

applier_stop() {
  if is_native "$1"; then sql_on "$R" -e "STOP SLAVE"; else svc_stop; record_startup "$1"; fi
  poll_close
}

# Milliseconds from the service's "Loaded position" to its "Started streaming
# from" line (log times), per binlog-sync run.
STARTUPS="$RUN/startup.tsv"
# Cases 1-3: the service's peak resident memory (VmHWM, KiB) per run.
PEAKS="$RUN/peaks.tsv"
record_startup() { # MODE
  awk -v m="$1" '
    function secs(line,   t, p) {
      if (!match(line, /"time":"[^"]*"/)) return -1
      t = substr(line, RSTART + 19, RLENGTH - 20); sub(/[Z+-].*$/, "", t); split(t, p, ":")
      return p[1] * 3600 + p[2] * 60 + p[3]
    }
    /Loaded position/ && !l { l = secs($0) }
    /Started streaming from/ && !s { s = secs($0) }
    END { if (l > 0 && s > 0) printf "%s\t%.1f\n", m, (s - l) * 1000 }' "$SVC_LOG" >>"$STARTUPS"
}

applier_position() {
  if is_native "$1"; then native_position; else svc_position; fi
}

# Offset of FILE:POS in the primary's binlog files taken end to end.
binlog_offset() { # FILE POS
  psql "SHOW BINARY LOGS" | awk -v f="$1" -v p="$2" '
    {n = $1; sub(/.*\./, "", n); sizes[n + 0] = $2}
    END {t = f; sub(/.*\./, "", t); o = p; for (k in sizes) if (k + 0 < t + 0) o += sizes[k]; print o}'
}

# Polls until the mode's applied position reaches END_FILE END_POS, or CAP
# seconds (0: no cap) have passed; prints "done|capped TIME FILE POS".
wait_applied() { # MODE END_FILE END_POS CAP
  local limit=$HARD_LIMIT file pos
  (($4 > 0)) && limit=$4
  local deadline
  deadline="$(awk -v t="$EPOCHREALTIME" -v l="$limit" 'BEGIN {printf "%.6f", t + l}')"
  while :; do
    read -r file pos < <(applier_position "$1" || echo "FAILED 0") || true
    [[ "${file-}" == FAILED ]] && return 1
    if reached "${file-}" "${pos:-0}" "$2" "$3"; then echo "done $(now) $file $pos"; return 0; fi
    if awk -v t="$EPOCHREALTIME" -v d="$deadline" 'BEGIN {exit !(t >= d)}'; then
      if (($4 > 0)); then echo "capped $(now) ${file:-none} ${pos:-0}"; return 0; fi
      log "$1 made no progress to $2:$3 within $limit s: at ${file-none}:${pos-none}"
      return 1
    fi
    sleep 0.02
  done
}

# CHECKSUM TABLE of the tables on the primary and on NAME agree.
tables_match() { # NAME TABLES...
  local name="$1"; shift
  local list
  list="$(printf 'velmora.%s,' "$@")"; list="${list%,}"
  [[ "$(psql "CHECKSUM TABLE $list")" == "$(sql_on "$name" -e "CHECKSUM TABLE $list")" ]]
}

# One run of MODE; appends a line to the results:
#   case flush mode seconds rows_applied rows_total service_cpu_s mysqld_cpu_s check
# where check is same, DIFFERS or partial (stopped at --max-apply-seconds).
# Case 4: seconds is the lag after the load (estimated when partial).
record() { # CASE FLUSH MODE SECONDS ROWS_APPLIED ROWS_TOTAL SVC_TICKS MYSQLD_TICKS CHECK
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(awk -v t="$7" -v hz="$HZ" 'BEGIN {if (t == "-") print "-"; else printf "%.3f", t / hz}')" \
    "$(awk -v t="$8" -v hz="$HZ" 'BEGIN {printf "%.3f", t / hz}')" "$9" >>"$RESULTS"
}

# ---- cases 1-3: a backlog written while every applier is stopped -------------

TABLE_DDL="CREATE TABLE velmora.apply_rows (id BIGINT PRIMARY KEY, k INT NOT NULL, c VARCHAR(120) NOT NULL,
  pad VARCHAR(60) NOT NULL, KEY k (k))"

fresh_table_everywhere() {
  local ddl="DROP TABLE IF EXISTS velmora.apply_rows; $TABLE_DDL"
  psql "SET sql_log_bin = 0; $ddl"
  sql_on "$S" -e "$ddl"
  sql_on "$R" -e "$ddl"
}

row_values() { # ID EXPRESSION: the column values for key ID
  echo "$1, $1 % 1000, CONCAT('c-', $1, '-', REPEAT('x', 96)), REPEAT('p', 50)"
}

write_backlog() { # CASE
  case "$1" in
    1) awk -v n=20000 'BEGIN {for (i = 1; i <= n; i++)
         printf "INSERT INTO velmora.apply_rows VALUES (%d, %d, CONCAT(\"c-\", %d, \"-\", REPEAT(\"x\", 96)), REPEAT(\"p\", 50));\n", i, i % 1000, i}' |
         sql_on "$P" ;;
    2) awk -v n=2000 'BEGIN {for (t = 0; t < n; t++) { printf "BEGIN;\n";
         for (j = 1; j <= 10; j++) { i = t * 10 + j
           printf "INSERT INTO velmora.apply_rows VALUES (%d, %d, CONCAT(\"c-\", %d, \"-\", REPEAT(\"x\", 96)), REPEAT(\"p\", 50));\n", i, i % 1000, i }
         printf "COMMIT;\n" }}' | sql_on "$P" ;;
    3) psql "BEGIN; INSERT INTO velmora.apply_rows SELECT $(row_values seq) FROM velmora.seq_1_to_100000; COMMIT" ;;
    long) # transactions of 100 rows
       awk -v n=$((LONG_ROWS / 100)) 'BEGIN {for (t = 0; t < n; t++)
         printf "INSERT INTO velmora.apply_rows SELECT seq, seq %% 1000, CONCAT(\"c-\", seq, \"-\", REPEAT(\"x\", 96)), REPEAT(\"p\", 50) FROM velmora.seq_%d_to_%d;\n", t * 100 + 1, t * 100 + 100}' |
         sql_on "$P" ;;
  esac
}

case_rows() {
  case "$1" in 1|2) echo 20000 ;; 3) echo 100000 ;; 6) echo "$DELETE_ROWS" ;; long) echo "$LONG_ROWS" ;; esac
}

# The backlog's rows from a local file into the emptied table of binlog-sync's
# secondary (the service stopped), in one transaction on one session: the
# secondary's own share of a one-transaction apply, with nothing read or sent.
file_load_once() { # CASE FLUSH
  local file="$RUN/rows.txt" mysqld cpu0 t0 t1 check=same
  psql "SELECT * FROM velmora.apply_rows" >"$file"
  sql_on "$S" -e "TRUNCATE TABLE velmora.apply_rows"
  mysqld="$(mysqld_pid "$S")"
  cpu0="$(cpu_ticks "$mysqld")"
  t0="$(now)"
  sql_on "$S" --local-infile=1 -e "START TRANSACTION; LOAD DATA LOCAL INFILE '$file' INTO TABLE velmora.apply_rows; COMMIT"
  t1="$(now)"
  tables_match "$S" apply_rows || check=DIFFERS
  record "$1" "$2" file-load "$(elapsed "$t0" "$t1")" "$(case_rows "$1")" "$(case_rows "$1")" - \
    $(($(cpu_ticks "$mysqld") - cpu0)) "$check"
}

# Times one replay of the backlog START..END by MODE onto its emptied table.
replay_once() { # CASE FLUSH MODE START_FILE START_POS END_FILE END_POS
  local mode="$3" target
  if [[ "$mode" == file-load ]]; then file_load_once "$1" "$2"; return; fi
  target="$(target_of "$mode")"
  sql_on "$target" -e "TRUNCATE TABLE velmora.apply_rows"
  applier_prepare "$mode" "$4" "$5"
  local mysqld cpu0 t0 state t1 svc_ticks="-" mysqld_ticks
  mysqld="$(mysqld_pid "$target")"
  cpu0="$(cpu_ticks "$mysqld")"
  t0="$(now)"
  applier_start "$mode"
  read -r state t1 _ < <(wait_applied "$mode" "$6" "$7" "$MAX_APPLY" || echo failed) || true
  [[ "${state-}" == done || "${state-}" == capped ]] || { applier_stop "$mode"; die "$mode failed on case $1"; }
  local total applied check=same
  total="$(case_rows "$1")"
  applied=$total
  if [[ "$state" == capped ]]; then
    t1="$(now)"
    applied="$(sql_on "$target" -e "SELECT COUNT(*) FROM velmora.apply_rows")"
    check=partial
  fi
  mysqld_ticks=$(($(cpu_ticks "$mysqld") - cpu0))
  if ! is_native "$mode"; then
    svc_ticks="$(cpu_ticks "$SVC_PID")"
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$mode" "$(awk '/^VmHWM:/ {print $2}' "/proc/$SVC_PID/status")" >>"$PEAKS"
  fi
  applier_stop "$mode"
  [[ "$check" == partial ]] || tables_match "$target" apply_rows || check=DIFFERS
  record "$1" "$2" "$mode" "$(elapsed "$t0" "$t1")" "$applied" "$total" "$svc_ticks" "$mysqld_ticks" "$check"
}

set_flush() { # VALUE: on both secondaries alike
  sql_on "$S" -e "SET GLOBAL innodb_flush_log_at_trx_commit = $1"
  sql_on "$R" -e "SET GLOBAL innodb_flush_log_at_trx_commit = $1"
}

run_backlog_case() { # CASE
  fresh_table_everywhere
  psql "FLUSH BINARY LOGS"
  local sf sp ef ep t0
  read -r sf sp < <(master_end)
  t0="$(now)"
  write_backlog "$1"
  read -r ef ep < <(master_end)
  log "case $1: backlog of $(case_rows "$1") rows written in $(elapsed "$t0" "$(now)") s ($sf:$sp to $ef:$ep)"
  local flush mode round
  for flush in "${FLUSH_LIST[@]}"; do
    set_flush "$flush"
    for round in $(seq 1 "$ROUNDS"); do
      for mode in "${MODE_LIST[@]}"; do
        [[ "$mode" == file-load && "$1" != 3 ]] && continue
        replay_once "$1" "$flush" "$mode" "$sf" "$sp" "$ef" "$ep"
        log "case $1 flush=$flush $mode round $round: $(tail -1 "$RESULTS" | awk -F'\t' '{printf "%s rows in %s s (%s)", $5, $4, $9}')"
      done
    done
  done
}

# ---- case 4: sysbench with the applier running --------------------------------

SB_TABLES=(sbtest1 sbtest2 sbtest3 sbtest4)
SB_CONFIG="$RUN/sysbench.conf"
sysbench_config() {
  (umask 077; cat >"$SB_CONFIG" <<EOF
db-driver=mysql
mysql-socket=$DATA/instances/$P/mariadbd.sock
mysql-user=root
mysql-password=$(password_of "$P")
mysql-db=velmora
EOF
  )
}
# The script's own options are read from the command line only.
sysbench_run() { sysbench --config-file="$SB_CONFIG" /usr/share/sysbench/oltp_write_only.lua --tables=4 --table-size=10000 "$@"; }

dump_sysbench_tables() {
  MYSQL_PWD="$(password_of "$P")" mariadb-dump --no-defaults --socket="$DATA/instances/$P/mariadbd.sock" -uroot \
    --single-transaction velmora "${SB_TABLES[@]}"
}

# The primary's sysbench tables as they are now, onto NAME.
clone_sysbench_tables() { dump_sysbench_tables | sql_on "$1" velmora; }

# Fresh sysbench tables on the primary, outside its binlog.
prepare_sysbench_tables() {
  sysbench_config
  psql "SET sql_log_bin = 0; DROP TABLE IF EXISTS $(printf 'velmora.%s,' "${SB_TABLES[@]}" | sed 's/,$//')"
  sysbench_run --threads=4 prepare >"$RUN/sysbench.prepare" 2>&1 || die "sysbench prepare failed: $(tail -3 "$RUN/sysbench.prepare")"
}

load_once() { # FLUSH MODE
  local mode="$2" target
  target="$(target_of "$mode")"
  clone_sysbench_tables "$target"
  local sf sp ef ep
  read -r sf sp < <(master_end)
  applier_prepare "$mode" "$sf" "$sp"
  local mysqld cpu0 svc_ticks="-" mysqld_ticks
  mysqld="$(mysqld_pid "$target")"
  cpu0="$(cpu_ticks "$mysqld")"
  applier_start "$mode"
  is_native "$mode" || svc_wait_line "Started streaming from" 60 || die "the service did not start streaming, see $SVC_LOG"
  sysbench_run --threads=8 --rate=0 --time="$LOAD_SECONDS" --report-interval=0 run >"$RUN/sysbench.out" 2>&1 ||
    die "sysbench run failed: $(tail -3 "$RUN/sysbench.out")"
  local t_end state t1 file pos lf lp transactions
  t_end="$(now)"
  read -r ef ep < <(master_end)
  read -r lf lp < <(applier_position "$mode") || true
  read -r state t1 file pos < <(wait_applied "$mode" "$ef" "$ep" "$MAX_APPLY" || echo failed) || true
  [[ "${state-}" == done || "${state-}" == capped ]] || { applier_stop "$mode"; die "$mode did not catch up after the load"; }
  [[ "$state" == capped ]] && t1="$(now)"
  mysqld_ticks=$(($(cpu_ticks "$mysqld") - cpu0))
  is_native "$mode" || svc_ticks="$(cpu_ticks "$SVC_PID")"
  applier_stop "$mode"
  transactions="$(awk '/^ *transactions:/ {print $2}' "$RUN/sysbench.out")"
  # oltp_write_only: an index update, a non-index update, a delete and an insert.
  local rows=$((transactions * 4))
  local lag applied=$rows check=same
  lag="$(elapsed "$t_end" "$t1")"
  if [[ "$state" == capped ]]; then
    # Byte offsets: start, at the load's end, when stopped, end.
    local o0 o1 o2 o3
    o0="$(binlog_offset "$sf" "$sp")"; o1="$(binlog_offset "${lf:-$sf}" "${lp:-$sp}")"
    o2="$(binlog_offset "$file" "$pos")"; o3="$(binlog_offset "$ef" "$ep")"
    read -r lag applied < <(awk -v o0="$o0" -v o1="$o1" -v o2="$o2" -v o3="$o3" -v cap="$lag" -v rows="$rows" '
      BEGIN {rate = (o2 - o1) / cap; printf "%.3f %d\n", (rate > 0 ? (o3 - o1) / rate : 1e9), rows * (o2 - o0) / (o3 - o0)}')
    check=partial
  else
    tables_match "$target" "${SB_TABLES[@]}" || check=DIFFERS
  fi
  record 4 "$1" "$mode" "$lag" "$applied" "$rows" "$svc_ticks" "$mysqld_ticks" "$check"
  log "case 4 flush=$1 $mode: $transactions transactions in $LOAD_SECONDS s, lag at load end $lag s ($check)"
}

run_load_case() {
  prepare_sysbench_tables
  local flush mode round
  for flush in "${FLUSH_LIST[@]}"; do
    set_flush "$flush"
    for round in $(seq 1 "$ROUNDS"); do
      for mode in "${MODE_LIST[@]}"; do [[ "$mode" == file-load ]] || load_once "$flush" "$mode"; done
    done
  done
}

# ---- case 5: a sysbench backlog ------------------------------------------------

# Times one replay of the backlog START..END by MODE onto the tables of DUMP.
sysbench_replay_once() { # FLUSH MODE START_FILE START_POS END_FILE END_POS ROWS DUMP
  local mode="$2" target
  target="$(target_of "$mode")"
  sql_on "$target" velmora <"$8"
  applier_prepare "$mode" "$3" "$4"
  local mysqld cpu0 t0 state t1 file pos svc_ticks="-" mysqld_ticks
  mysqld="$(mysqld_pid "$target")"
  cpu0="$(cpu_ticks "$mysqld")"
  t0="$(now)"
  applier_start "$mode"
  read -r state t1 file pos < <(wait_applied "$mode" "$5" "$6" "$MAX_APPLY" || echo failed) || true
  [[ "${state-}" == done || "${state-}" == capped ]] || { applier_stop "$mode"; die "$mode failed on case 5"; }
  local applied="$7" check=same
  if [[ "$state" == capped ]]; then
    t1="$(now)"
    # The share of the backlog's bytes applied stands for its share of rows.
    local o0 o2 o3
    o0="$(binlog_offset "$3" "$4")"; o2="$(binlog_offset "$file" "$pos")"; o3="$(binlog_offset "$5" "$6")"
    applied="$(awk -v a="$o0" -v b="$o2" -v c="$o3" -v rows="$7" 'BEGIN {printf "%d", rows * (b - a) / (c - a)}')"
    check=partial
  fi
  mysqld_ticks=$(($(cpu_ticks "$mysqld") - cpu0))
  is_native "$mode" || svc_ticks="$(cpu_ticks "$SVC_PID")"
  applier_stop "$mode"
  [[ "$check" == partial ]] || tables_match "$target" "${SB_TABLES[@]}" || check=DIFFERS
  record 5 "$1" "$mode" "$(elapsed "$t0" "$t1")" "$applied" "$7" "$svc_ticks" "$mysqld_ticks" "$check"
}

# ---- case 6: one DELETE of every row against the INSERT that made them ----------

# Seconds MODE takes to apply START..END onto its table as it is; runs to the end.
timed_span() { # MODE START_FILE START_POS END_FILE END_POS
  local t0 state t1
  applier_prepare "$1" "$2" "$3"
  t0="$(now)"
  applier_start "$1"
  read -r state t1 _ < <(wait_applied "$1" "$4" "$5" 0 || echo failed) || true
  applier_stop "$1"
  [[ "${state-}" == done ]] || die "$1 failed on case 6"
  elapsed "$t0" "$t1"
}

DELETES="$RUN/deletes.tsv"
run_delete_case() {
  fresh_table_everywhere
  psql "FLUSH BINARY LOGS"
  local sf sp mf mp ef ep
  read -r sf sp < <(master_end)
  psql "INSERT INTO velmora.apply_rows SELECT $(row_values seq) FROM velmora.seq_1_to_$DELETE_ROWS"
  read -r mf mp < <(master_end)
  psql "DELETE FROM velmora.apply_rows"
  read -r ef ep < <(master_end)
  log "case 6: $DELETE_ROWS rows inserted and deleted ($sf:$sp to $mf:$mp to $ef:$ep)"
  local flush mode round target ins del check
  for flush in "${FLUSH_LIST[@]}"; do
    set_flush "$flush"
    for round in $(seq 1 "$ROUNDS"); do
      for mode in "${MODE_LIST[@]}"; do
        [[ "$mode" == file-load ]] && continue
        target="$(target_of "$mode")"
        sql_on "$target" -e "TRUNCATE TABLE velmora.apply_rows"
        ins="$(timed_span "$mode" "$sf" "$sp" "$mf" "$mp")"
        del="$(timed_span "$mode" "$mf" "$mp" "$ef" "$ep")"
        check=same
        [[ "$(sql_on "$target" -e "SELECT COUNT(*) FROM velmora.apply_rows")" == 0 ]] || check=DIFFERS
        record 6 "$flush" "$mode" "$del" "$DELETE_ROWS" "$DELETE_ROWS" - 0 "$check"
        printf '%s\t%s\t%s\t%s\n' "$flush" "$mode" "$ins" "$del" >>"$DELETES"
        log "case 6 flush=$flush $mode round $round: INSERT $ins s, DELETE $del s ($check)"
      done
    done
  done
}

run_sysbench_backlog_case() {
  prepare_sysbench_tables
  psql "FLUSH BINARY LOGS"
  local dump="$RUN/sysbench-start.sql" sf sp ef ep transactions
  dump_sysbench_tables >"$dump"
  read -r sf sp < <(master_end)
  sysbench_run --threads=8 --rate=0 --time="$LOAD_SECONDS" --report-interval=0 run >"$RUN/sysbench.out" 2>&1 ||
    die "sysbench run failed: $(tail -3 "$RUN/sysbench.out")"
  read -r ef ep < <(master_end)
  transactions="$(awk '/^ *transactions:/ {print $2}' "$RUN/sysbench.out")"
  log "case 5: backlog of $transactions sysbench transactions written in $LOAD_SECONDS s ($sf:$sp to $ef:$ep)"
  local flush mode round
  for flush in "${FLUSH_LIST[@]}"; do
    set_flush "$flush"
    for round in $(seq 1 "$ROUNDS"); do
      for mode in "${MODE_LIST[@]}"; do
        [[ "$mode" == file-load ]] && continue
        sysbench_replay_once "$flush" "$mode" "$sf" "$sp" "$ef" "$ep" $((transactions * 4)) "$dump"
        log "case 5 flush=$flush $mode round $round: $(tail -1 "$RESULTS" | awk -F'\t' '{printf "%s rows in %s s (%s)", $5, $4, $9}')"
      done
    done
  done
}

# ---- --long: the service's memory over 1,000,000 applied rows -------------------

run_long() {
  local modes=() m
  for m in "${MODE_LIST[@]}"; do is_service "$m" && modes+=("$m"); done
  ((${#modes[@]})) || { log "--long: no binlog-sync mode chosen"; return; }
  fresh_table_everywhere
  psql "FLUSH BINARY LOGS"
  local sf sp ef ep
  read -r sf sp < <(master_end)
  write_backlog long
  read -r ef ep < <(master_end)
  local o_start o_end
  o_start="$(binlog_offset "$sf" "$sp")"
  o_end="$(binlog_offset "$ef" "$ep")"
  set_flush "${FLUSH_LIST[0]}"
  echo
  echo "== service memory over $LONG_ROWS applied rows ($((LONG_ROWS / 100)) transactions of 100 rows), innodb_flush_log_at_trx_commit=${FLUSH_LIST[0]}"
  for m in "${modes[@]}"; do
    sql_on "$S" -e "TRUNCATE TABLE velmora.apply_rows"
    applier_prepare "$m" "$sf" "$sp"
    local mysqld cpu0 t0 samples="$RUN/rss.$m" file pos
    mysqld="$(mysqld_pid "$S")"
    cpu0="$(cpu_ticks "$mysqld")"
    t0="$(now)"
    applier_start "$m"
    : >"$samples"
    local deadline=$((SECONDS + HARD_LIMIT)) done_at=""
    while ((SECONDS < deadline)); do
      read -r file pos < <(applier_position "$m" || echo "FAILED 0") || true
      [[ "${file-}" == FAILED ]] && die "the service ended during --long, see $SVC_LOG"
      # elapsed s, fraction of the backlog applied, VmRSS KiB
      awk -v t="$(elapsed "$t0" "$(now)")" -v o="$(binlog_offset "${file:-$sf}" "${pos:-$sp}")" -v s="$o_start" \
        -v e="$o_end" -v r="$(rss_kib "$SVC_PID")" 'BEGIN {printf "%s %.3f %s\n", t, (o - s) / (e - s), r}' >>"$samples"
      if reached "${file-}" "${pos:-0}" "$ef" "$ep"; then done_at="$(now)"; break; fi
      sleep 1
    done
    [[ -n "$done_at" ]] || die "--long: $m did not catch up within $HARD_LIMIT s"
    local svc_ticks mysqld_ticks
    svc_ticks="$(cpu_ticks "$SVC_PID")"
    mysqld_ticks=$(($(cpu_ticks "$mysqld") - cpu0))
    applier_stop "$m"
    local secs check=same
    secs="$(elapsed "$t0" "$done_at")"
    tables_match "$S" apply_rows || check=DIFFERS
    awk -v m="$m" -v secs="$secs" -v st="$svc_ticks" -v mt="$mysqld_ticks" -v hz="$HZ" -v rows="$LONG_ROWS" -v check="$check" '
      {f[NR] = $2; r[NR] = $3; if ($3 > max) max = $3}
      END {
        # start: the first sample once rows arrive; middle: half the backlog bytes applied
        first = 1; for (i = 1; i <= NR; i++) if (f[i] > 0) { first = i; break }
        mid = NR; for (i = 1; i <= NR; i++) if (f[i] >= 0.5) { mid = i; break }
        printf "  %-12s %8.1f s %9.0f rows/s   service %.1f us/row, mysqld %.1f us/row   tables %s\n", m, secs, rows / secs,
          st / hz * 1e6 / rows, mt / hz * 1e6 / rows, check
        printf "  %-12s VmRSS start %d KiB (%.0f%% applied), middle %d KiB (%.0f%%), end %d KiB (%.0f%%), max %d KiB over %d samples\n",
          "", r[first], f[first] * 100, r[mid], f[mid] * 100, r[NR], f[NR] * 100, max, NR
      }' "$samples"
  done
}

# ---- report ----------------------------------------------------------------

case_title() {
  case "$1" in
    1) echo "1: 20,000 x 1-row tx" ;;
    2) echo "2: 2,000 x 10-row tx" ;;
    3) echo "3: 1 tx of 100,000 rows" ;;
    4) echo "4: sysbench ${LOAD_SECONDS}s, lag" ;;
    5) echo "5: sysbench backlog" ;;
    6) echo "6: DELETE of all rows" ;;
  esac
}

# Medians per case, flush and mode; ratios of rows/s against native-serial
# and row of the same case and flush.
report() {
  local flush c
  for flush in "${FLUSH_LIST[@]}"; do
    echo
    echo "== innodb_flush_log_at_trx_commit=$flush on both secondaries; median of $ROUNDS round(s)"
    printf '%-25s %-16s %10s %9s %9s %7s %11s %13s  %s\n' case mode seconds rows/s "vs serial" "vs row" "svc us/row" "mysqld us/row" tables
    for c in "${CASE_LIST[@]}"; do
      awk -F'\t' -v c="$c" -v flush="$flush" -v title="$(case_title "$c")" -v loadsecs="$LOAD_SECONDS" -v order="${MODE_LIST[*]}" '
        function median(list,   n, a, i, j, x) {
          n = split(list, a, " ")
          for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > x + 0; j--) a[j + 1] = a[j]; a[j + 1] = x }
          return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        $1 == c && $2 == flush {
          m = $3
          # case 4: row changes over the load and the lag after it
          r = c == 4 ? $6 / (loadsecs + $4) : $5 / $4
          rate[m] = rate[m] " " r
          secs[m] = secs[m] " " (c == 4 ? $4 : $6 / r)
          if ($7 != "-") svc[m] = svc[m] " " $7 * 1e6 / $5
          my[m] = my[m] " " $8 * 1e6 / $5
          if ($9 == "partial") partial[m] = 1
          if ($9 == "DIFFERS") bad[m] = 1
        }
        END {
          n = split(order, modes, " ")
          for (i = 1; i <= n; i++) { m = modes[i]; if (m in rate) med[m] = median(rate[m]) }
          first = 1
          for (i = 1; i <= n; i++) {
            m = modes[i]; if (!(m in rate)) continue
            vs = ("native-serial" in med) ? sprintf("%.2f", med[m] / med["native-serial"]) : "-"
            vr = ("row" in med) ? sprintf("%.2f", med[m] / med["row"]) : "-"
            sv = (m in svc) ? sprintf("%.1f", median(svc[m])) : "-"
            printf "%-25s %-16s %10s %9.0f %9s %7s %11s %13.1f  %s\n", (first ? title : ""), m,
              sprintf("%s%.2f", (m in partial) ? "~" : "", median(secs[m])), med[m], vs, vr, sv, median(my[m]),
              (m in bad) ? "DIFFER" : (m in partial) ? "(partial)" : "same"
            first = 0
          }
        }' "$RESULTS"
    done
  done
  echo
  echo "seconds: from the applier's start until the secondary's applied position is the primary's binlog end."
  if [[ " ${CASE_LIST[*]} " == *" 4 "* ]]; then
    echo "case 4: seconds = lag when the load stops; rows/s = row changes (4 per sysbench transaction) over load + lag."
  fi
  if [[ " ${CASE_LIST[*]} " == *" 5 "* ]]; then
    echo "case 5: the case 4 load written with every applier stopped; rows/s = row changes applied per second."
  fi
  if grep -qP '\tpartial$' "$RESULTS"; then
    echo "~: the run was stopped after --max-apply-seconds=$MAX_APPLY; rows/s is what it applied by then, seconds"
    echo "   the time to the end at that rate. Pass --max-apply-seconds 0 to run every applier to the end."
  fi
  echo "us/row: CPU time (utime+stime) of the service and of the secondary's mysqld over the run, per applied row."
  if [[ -s "$DELETES" ]]; then
    echo
    echo "case 6, the DELETE against its INSERT (seconds, medians):"
    awk -F'\t' '
      function median(list,   n, a, i, j, x) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > x + 0; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      {k = $1 "\t" $2; ins[k] = ins[k] " " $3; del[k] = del[k] " " $4; if (!(k in seen)) {seen[k] = 1; order[++n] = k}}
      END {for (i = 1; i <= n; i++) {k = order[i]; split(k, f, "\t"); a = median(ins[k]); b = median(del[k])
        printf "  flush=%s %-16s INSERT %.2f s, DELETE %.2f s, DELETE/INSERT %.2f\n", f[1], f[2], a, b, b / a}}' "$DELETES"
  fi
  if [[ -s "$PEAKS" ]]; then
    echo
    echo "service peak memory (VmHWM), cases 1-3:"
    sort -t$'\t' -k1,1 -k2,2 -k3,3 -k4,4n "$PEAKS" | awk -F'\t' '
      {k = $1 "\t" $2 "\t" $3; v[k] = v[k] " " $4; if (!(k in seen)) {seen[k] = 1; order[++n] = k}}
      END {for (i = 1; i <= n; i++) {k = order[i]; c = split(substr(v[k], 2), a, " "); split(k, f, "\t")
        printf "  case %s flush=%s %-12s median %.1f MiB, max %.1f MiB over %d runs\n", f[1], f[2], f[3], a[int((c + 1) / 2)] / 1024, a[c] / 1024, c}}'
  fi
  if [[ -s "$STARTUPS" ]]; then
    echo
    echo "start-up, \"Loaded position\" to \"Started streaming from\" (ms):"
    sort -t$'\t' -k1,1 -k2,2n "$STARTUPS" | awk -F'\t' '
      {v[$1] = v[$1] " " $2; n[$1]++}
      END {for (m in v) {k = split(substr(v[m], 2), a, " "); printf "  %-12s median %s, max %s over %d starts\n", m, a[int((k + 1) / 2)], a[k], k}}'
  fi
}

# ---- main -----------------------------------------------------------------

log "apply bench: modes ${MODE_LIST[*]}; cases ${CASE_LIST[*]}; flush ${FLUSH_LIST[*]}; rounds $ROUNDS; data $DATA"
for n in "$P" "$S" "$R"; do "$INSTANCE" destroy "$n" >/dev/null 2>&1 || true; done
MARIADB_EXTRA_ARGS="$COMMON_ARGS --binlog-row-metadata=FULL" "$INSTANCE" start "$P" 3306 primary >/dev/null
MARIADB_EXTRA_ARGS="$SECONDARY_ARGS" "$INSTANCE" start "$S" 3307 secondary >/dev/null
MARIADB_EXTRA_ARGS="$SECONDARY_ARGS --server-id=3 --relay-log=relay-bin --skip-slave-start" \
  "$INSTANCE" start "$R" "$REPLICA_PORT" secondary >/dev/null
for m in "${MODE_LIST[@]}"; do is_service "$m" && { svc_initial_copy; break; }; done

for c in "${CASE_LIST[@]}"; do
  case "$c" in
    4) run_load_case ;;
    5) run_sysbench_backlog_case ;;
    6) run_delete_case ;;
    *) run_backlog_case "$c" ;;
  esac
done
report
[[ $LONG == 1 ]] && run_long
if grep -qP '\tDIFFERS$' "$RESULTS"; then
  echo "some runs ended with tables that differ from the primary's (rows: DIFFER)"
  exit 1
fi
